/*
 * Runs the start-up steps in order and writes each outcome to a report whose status becomes the
 * exit code. A configuration that does not load ends the run, since every later check reads from
 * it. After that the checks are independent, so one run can show several failures. The exception
 * is the credential chain, where key, signature and verification each need the step before.
 */
#include "app/check_config.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "config/endpoint.h"
#include "config/models.h"
#include "log/logger.h"
#include "signing/credentials.h"
#include "signing/signer.h"
#include "signing/token.h"

namespace proxy {
namespace {

constexpr std::string_view kTestMessage = "zel-request-signer configuration check";

// Holds the stream by reference, so the stream must outlive the report. One failure settles the
// status for good, because no later success clears the flag.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  void ok(const std::string& what, const std::string& detail = "") {
    out_ << what << ": ok";
    if (!detail.empty()) out_ << " (" << detail << ")";
    out_ << "\n";
  }
  void fail(const std::string& what, const std::string& why) {
    out_ << what << ": FAIL: " << why << "\n";
    failed_ = true;
  }
  int status() const { return failed_ ? 1 : 0; }

 private:
  std::ostream& out_;
  bool failed_ = false;
};

// The credentials file reader quotes the line it could not read; in a broken
// file that line may well be part of the key, so the report leaves it out.
std::string withoutQuotedLine(const std::string& error) {
  // These texts must match the start of the reader's messages exactly, including the colon and
  // blank. A message that starts with none of them is printed unchanged, so a new message that
  // quotes a line needs an entry here.
  static constexpr std::array<std::string_view, 5> kQuotingLine = {
      "unclosed section: ", "missing closing key quote: ",   "key-value delimiter not found: ",
      "empty key name: ",   "missing closing value quote: ",
  };
  for (std::string_view prefix : kQuotingLine) {
    if (error.rfind(prefix, 0) == 0)
      return std::string(prefix.substr(0, prefix.size() - 2)) + " in the credentials file (the line is not shown)";
  }
  return error;
}

// A variable that is set but empty counts as not set.
bool setInEnvironment(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// "port: why" -> ("value port", "why").
void reportFinding(Report& report, const std::string& finding) {
  size_t colon = finding.find(": ");
  // Findings about environment variables are whole sentences, so they are kept in one piece even
  // when they contain a colon and a blank.
  if (colon == std::string::npos || finding.rfind("the environment variable", 0) == 0) {
    report.fail("value", finding);
    return;
  }
  report.fail("value " + finding.substr(0, colon), finding.substr(colon + 2));
}

}  // namespace

int checkConfig(const std::string& configPath, std::ostream& out) {
  // The loaders' info lines (the algorithm picked and the like) would only
  // repeat the report on standard error.
  log::setLevel(Level::Warning);
  Report report(out);

  const std::string where = configPath.empty() ? "configuration (environment and defaults only)"
                                               : "configuration " + configFilePath(configPath);
  settings::Findings findings;
  auto built = CreateReverseProxyConfig(configPath, settings::processEnvironment(), &findings);
  if (!built) {
    report.fail(where, built.error());
    return report.status();
  }
  const ReverseProxyConfig& config = built.value();
  report.ok(where);

  // The ok line and the loop exclude each other: an empty list gives one ok line, otherwise each
  // entry gives its own failure.
  if (findings.unknownKeys.empty()) report.ok("keys", "all known");
  for (const std::string& key : findings.unknownKeys) report.fail("key " + key, "unknown key");
  if (findings.values.empty()) report.ok("values", "all read as written");
  for (const std::string& finding : findings.values) reportFinding(report, finding);

  // Only the success of the parse matters here; the parsed level is not applied.
  Level level{};
  if (parseLevel(config.LoggerConfig.Level, level))
    report.ok("log level");
  else
    report.fail("log level", formatString("%s is no log level", config.LoggerConfig.Level.c_str()));

  const Credential& c = config.Credential;
  auto credential = GetZelCredential(c.File, c.Profile, c.AccessKeyName, c.SecretKeyName, c.SignAlgorithmName);
  if (!credential) {
    report.fail("credential", withoutQuotedLine(credential.error()));
  } else {
    // This affects only the wording of the report, as the credential is already loaded. Both
    // variables must be non-empty for the environment to be named as the source.
    const bool fromEnvironment = setInEnvironment("ZEL_ACCESS_KEY_ID") && setInEnvironment("ZEL_PRIVATE_KEY");
    const char* algorithm = algorithmName(credential->Algorithm);
    report.ok("credential", fromEnvironment ? formatString("%s, from ZEL_ACCESS_KEY_ID and ZEL_PRIVATE_KEY", algorithm)
                                            : formatString("%s, from profile %s of %s", algorithm, c.Profile.c_str(),
                                                           c.File.c_str()));
    const Signer signer = Signer::fromCredential(*credential);
    // A signer can exist without a usable key, and keyError() then holds the reason. Signing is
    // tried only once the key is there.
    if (signer.key() == nullptr) {
      report.fail("private key", signer.keyError());
    } else {
      report.ok("private key");
      // The signature is verified against the same message with the same signer, so this shows
      // that the key can sign and check its own output, not that the endpoint accepts it.
      auto signature = signer.sign(kTestMessage);
      if (!signature) {
        report.fail("test signature", signature.error());
      } else if (auto verified = signer.verify(kTestMessage, *signature); !verified) {
        report.fail("test signature", verified.error());
      } else {
        report.ok("test signature", "signed and verified");
      }
    }
  }

  // On success the endpoint is printed through maskUrlPassword, because a URL can carry a password
  // in its user part.
  if (auto endpoint = parseEndpoint(config.Endpoint); !endpoint)
    report.fail("endpoint", endpoint.error());
  else
    report.ok("endpoint", maskUrlPassword(config.Endpoint));

  // The success value is itself text and becomes the detail of the ok line.
  if (auto token = checkTokenDateFile(config.Sign); !token)
    report.fail("token file", token.error());
  else
    report.ok("token file", *token);

  return report.status();
}

}  // namespace proxy
