#include "app/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace proxy {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::optional<std::pair<std::string, bool>> action;  // what the action got, if it ran
  std::optional<std::string> checked;                  // what the check got, if it ran
};

Outcome run(std::vector<std::string> args, std::string_view version = "1.3.16_b2",
            const std::string& start = "/opt/zrs/bin/zel-request-signer") {
  args.insert(args.begin(), start);
  Outcome o;
  std::ostringstream out;
  o.status = runCli(
      args, out, version, [&](const std::string& path, bool ping) { o.action.emplace(path, ping); },
      [&](const std::string& path) {
        o.checked = path;
        return 7;
      });
  o.out = out.str();
  return o;
}

std::string helpPage() { return run({"--help"}).out; }

struct ActionCase {
  std::vector<std::string> args;
  std::string path;
  bool ping;
};

TEST(CliTest, OptionFormsReachTheAction) {
  const ActionCase cases[] = {
      {{}, "", false},
      {{"-p", "-c", "conf.yaml"}, "conf.yaml", true},
      {{"--ping", "--config=conf.yaml"}, "conf.yaml", true},
      {{"-config", "conf.yaml", "-ping"}, "conf.yaml", true},
      {{"--c", "conf.yaml", "--p"}, "conf.yaml", true},
      {{"-p=false", "-c=x.yaml"}, "x.yaml", false},
      {{"--ping=T"}, "", true},
      {{"--ping=0"}, "", false},
      {{"-c", "a", "-c", "b"}, "b", false},  // the same form twice: the last one counts
      {{"-c", "-p"}, "-p", false},           // a value is the next word, whatever it looks like
      {{"--config="}, "", false},
      // Options end at the first positional word or at "--"; the rest is ignored.
      {{"serve", "--config", "x"}, "", false},
      {{"-p", "extra", "-c", "x"}, "", true},
      {{"--", "-c", "x"}, "", false},
      {{"-", "-c", "x"}, "", false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    ASSERT_TRUE(o.action.has_value());
    EXPECT_EQ(o.action->first, c.path);
    EXPECT_EQ(o.action->second, c.ping);
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(CliTest, MalformedCommandLinesPrintUsageAndTheErrorAgain) {
  const std::string help = helpPage();
  const ErrorCase cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-c", "x", "-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-p=maybe"}, "invalid boolean value \"maybe\" for -p: parse error"},
      {{"---ping"}, "bad flag syntax: ---ping"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(o.action.has_value());
    EXPECT_EQ(o.out, "Incorrect Usage. " + c.message + "\n\n" + help + c.message + "\n");
  }
}

TEST(CliTest, BothFormsOfOneOptionAreRefused) {
  const std::string help = helpPage();
  const ErrorCase cases[] = {
      {{"-c", "a", "--config", "b"}, "Cannot use two forms of the same flag: c config"},
      {{"--ping", "-p"}, "Cannot use two forms of the same flag: p ping"},
      {{"-h", "--help"}, "Cannot use two forms of the same flag: h help"},
      // The check runs before the parse error is looked at.
      {{"-p", "--ping", "--bogus"}, "Cannot use two forms of the same flag: p ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(o.action.has_value());
    EXPECT_EQ(o.out, c.message + "\n" + help + c.message + "\n");
  }
}

TEST(CliTest, VersionLine) {
  for (const std::string arg : {"--version", "-v", "-version", "--v=true"}) {
    Outcome o = run({arg, "-c", "never-read.yaml"});
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(o.action.has_value());
    EXPECT_EQ(o.out, "zel-request-signer version 1.3.16_b2\n");
  }
  EXPECT_EQ(run({"--version"}, "").out, "zel-request-signer version 0.1.0-SNAPSHOT\n");
  EXPECT_EQ(effectiveVersion(""), "0.1.0-SNAPSHOT");
  EXPECT_EQ(effectiveVersion("2.0"), "2.0");
  // --version=false is no request for the version.
  EXPECT_TRUE(run({"--version=false"}).action.has_value());
}

TEST(CliTest, HelpPageLayout) {
  Outcome o = run({"-h", "--version"}, "1.3.16_b2", "/usr/local/bin/signer-renamed");
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(o.action.has_value());
  const std::string& page = o.out;
  // Sections in order; the title uses the fixed name, USAGE the start name.
  size_t name = page.find("NAME:\n   zel-request-signer - ZEL reverse proxy for signing http requests.\n");
  size_t usage = page.find("USAGE:\n   signer-renamed [global options] command [command options] [arguments...]\n");
  size_t version = page.find("VERSION:\n   1.3.16_b2\n");
  size_t commands = page.find("COMMANDS:\n   help, h  Shows a list of commands or help for one command\n");
  size_t options = page.find("GLOBAL OPTIONS:\n");
  ASSERT_EQ(name, 0u) << page;
  ASSERT_NE(usage, std::string::npos) << page;
  ASSERT_NE(version, std::string::npos) << page;
  ASSERT_NE(commands, std::string::npos) << page;
  ASSERT_NE(options, std::string::npos) << page;
  EXPECT_LT(usage, version);
  EXPECT_LT(version, commands);
  EXPECT_LT(commands, options);
  EXPECT_EQ(page.substr(options),
            "GLOBAL OPTIONS:\n"
            "   --config value, -c value  YAML configuration file\n"
            "   --ping, -p                Set if you want to fire a test request to the configured target\n"
            "   --check-config            Check the configuration, credential, endpoint and token file, then exit\n"
            "   --help, -h                show help\n"
            "   --version, -v             print the version\n");
}

// --check-config runs the check instead of the service, with the same
// configuration path, and its status is the program's.
TEST(CliTest, CheckConfigRunsTheCheckInsteadOfTheAction) {
  const ActionCase cases[] = {
      {{"--check-config", "-c", "conf.yaml"}, "conf.yaml", false},
      {{"-config=conf.yaml", "-check-config", "-p"}, "conf.yaml", true},
      {{"--check-config=true"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 7);
    EXPECT_FALSE(o.action.has_value());
    ASSERT_TRUE(o.checked.has_value());
    EXPECT_EQ(*o.checked, c.path);
  }
  EXPECT_TRUE(run({"--check-config=false"}).action.has_value());
  // Help and version still win; a misspelt switch is still a usage error.
  EXPECT_FALSE(run({"--check-config", "-v"}).checked.has_value());
  Outcome misspelt = run({"--check-conifg"});
  EXPECT_EQ(misspelt.status, 1);
  EXPECT_FALSE(misspelt.checked.has_value());
}

TEST(CliTest, HelpCommand) {
  const std::string help = helpPage();
  for (const std::string word : {"help", "h"}) {
    Outcome o = run({"-p", word});
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(o.action.has_value());
    EXPECT_EQ(o.out, help);
  }
  Outcome self = run({"help", "h"});
  EXPECT_EQ(self.status, 0);
  EXPECT_NE(self.out.find("zel-request-signer help [command]"), std::string::npos) << self.out;

  Outcome unknown = run({"help", "nothing"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_FALSE(unknown.action.has_value());
  EXPECT_EQ(unknown.out, "No help topic for 'nothing'\n");
}

// The real binary: version and usage errors end it before any configuration
// or start-up work.
TEST(CliTest, BinaryExitStatuses) {
  auto runBinary = [](const std::string& args, std::string& out) {
    std::string cmd = std::string("timeout 20 ") + ZRS_BINARY + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  EXPECT_EQ(runBinary("--version", out), 0);
  EXPECT_EQ(out, "zel-request-signer version 1.3.16_b2\n");
  out.clear();
  EXPECT_EQ(runBinary("--bogus", out), 1);
  EXPECT_EQ(out.rfind("Incorrect Usage. flag provided but not defined: -bogus\n\nNAME:", 0), 0u) << out;
}

}  // namespace
}  // namespace proxy
