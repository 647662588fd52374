// Many exchanges at once through the real program, with one and with two
// event loops: distinct paths, bodies, methods, sizes and framings, on fresh
// and on pooled outbound connections. Each request must reach the endpoint
// exactly once, on its own path, with its own body and signatures made over
// its own message, and each client must get its own answer. The exchanges of
// a loop share that loop's outbound state (caches, pools, buffers), so a
// reference into it held across an await shows up here as a request on
// another request's path.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/encoding.h"
#include "support/http_client.h"
#include "support/keys.h"
#include "support/program.h"
#include "support/receiver.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;

constexpr int kClients = 16;
constexpr int kPerClient = 20;
constexpr auto kSendBudget = 25s;  // no request starts later; keeps a broken build bounded
const char* const kEndpointPath = "/e";

enum class Framing { Length, Chunked, NoLength };  // NoLength: an empty body without Content-Length

struct Planned {
  int tag = 0;
  std::string method{};
  std::string target{};  // as the client sends it
  std::string wire{};    // as the endpoint must see it
  std::string body{};
  std::string bodySha{};
  Framing framing = Framing::Length;
  bool closeAfter = false;  // the endpoint answers with Connection: close
};

// Request `tag` of the run. Tags index methods, sizes and framings so that
// every combination turns up, and each path carries its tag and has its own
// length.
Planned plan(int tag) {
  static const char* const kMethods[] = {"POST", "PUT", "GET", "DELETE", "PATCH"};
  const size_t sizes[] = {0, 40 + static_cast<size_t>(tag % 50), 16 * 1024 + static_cast<size_t>(tag),
                          100 * 1024 + 7 * static_cast<size_t>(tag)};
  Planned p;
  p.tag = tag;
  p.method = kMethods[tag % 5];
  p.target = "/r" + std::to_string(tag);
  for (int i = 0; i < tag % 4; ++i)
    p.target += "/" + std::string(static_cast<size_t>(i) + 1, static_cast<char>('a' + i));
  p.wire = kEndpointPath + p.target;
  size_t size = sizes[(tag / 5) % 4];
  std::string prefix = "body of " + std::to_string(tag) + ":";
  for (size_t i = 0; i < size; ++i)
    p.body += i < prefix.size() ? prefix[i] : static_cast<char>('a' + (i * 31 + static_cast<size_t>(tag) * 7) % 26);
  p.bodySha = zrstest::sha256Hex(p.body);
  int framing = (tag / 20) % 3;
  p.framing = framing == 0 ? Framing::Chunked : (framing == 2 && size == 0 ? Framing::NoLength : Framing::Length);
  p.closeAfter = tag % 3 == 0;
  return p;
}

zrstest::ClientRequest requestFor(const Planned& p) {
  zrstest::ClientRequest r{
      .method = p.method,
      .target = p.target,
      .headers = {{"X-Test-Tag", std::to_string(p.tag)}, {"X-Test-Close", p.closeAfter ? "1" : "0"}},
      .body = p.body};
  r.chunked = p.framing == Framing::Chunked;
  r.chunkSize = p.tag % 2 == 0 ? 8 * 1024 : 1000;
  r.sendContentLengthZero = p.framing == Framing::Length && p.body.empty();
  return r;
}

std::string describe(const Planned& p) { return "tag " + std::to_string(p.tag) + " (" + p.method + " " + p.wire + ")"; }

// The endpoint echoes what identifies the request it got, so the client can
// tell its own answer from another's.
zrstest::Reply echo(const zrstest::RecordedRequest& r) {
  return zrstest::Reply{.headers = {{"X-Echo-Tag", r.header("X-Test-Tag")}},
                        .body = r.target + " " + r.bodySha256,
                        .closeConnection = r.header("X-Test-Close") == "1"};
}

// The program's standard error for a failure message: a sanitizer's report
// when there is one, else the last lines.
std::string errorExcerpt(const std::string& err) {
  size_t report = err.find("ERROR: AddressSanitizer");
  if (report == std::string::npos) report = err.find("runtime error:");
  if (report != std::string::npos) return err.substr(err.rfind('\n', report) + 1, 12000);
  return err.size() > 4000 ? err.substr(err.size() - 4000) : err;
}

// The first `count` CPUs this process may run on, or fewer when it has fewer.
std::vector<int> allowedCpus(size_t count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < count; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Faults by kind, with a line on each.
struct Tally {
  std::map<std::string, int> counts{};
  std::vector<std::string> details{};
  void add(const std::string& kind, const std::string& detail) {
    ++counts[kind];
    details.push_back(kind + ": " + detail);
  }
  void merge(const Tally& other) {
    for (const auto& [kind, n] : other.counts) counts[kind] += n;
    details.insert(details.end(), other.details.begin(), other.details.end());
  }
};

class Interleaving : public ::testing::TestWithParam<size_t> {
 protected:
  void run(size_t loops) {
    auto cpus = allowedCpus(loops);
    if (cpus.size() < loops)
      GTEST_SKIP() << loops << " event loops need " << loops << " CPUs; this process may run on " << cpus.size();

    // One loop signs with Ed25519, two with ECDSA: both signers go through it.
    zrstest::Program program;
    zrstest::ReceiverOptions ro{.handler = echo};
    zrstest::EcdsaKey ecdsa;
    if (loops == 1) {
      ro.verifyKey = program.key().publicKey;
    } else {
      ecdsa = zrstest::makeEcdsaKey();
      ro.verifyKey = ecdsa.publicKey;
      program.setEnv("ZEL_PRIVATE_KEY", ecdsa.pkcs8Pem);
      program.setEnv("ZEL_SIGN_ALGORITHM", "ecdsa");
    }
    zrstest::Receiver rx(ro);
    program.setEnv("ENDPOINT", rx.url(kEndpointPath));
    program.options().cpus = cpus;
    program.start();
    if (HasFatalFailure()) return;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(::sched_getaffinity(program.pid(), sizeof mask, &mask), 0);
    ASSERT_EQ(static_cast<size_t>(CPU_COUNT(&mask)), loops) << "the program's event loops follow its CPU mask";

    std::vector<Planned> planned;
    for (int tag = 0; tag < kClients * kPerClient; ++tag) planned.push_back(plan(tag));

    // Client c sends tags c, c + kClients, ...; even clients keep one inbound
    // connection, odd ones open one per request.
    std::vector<Tally> clientTallies(kClients);
    std::vector<std::thread> clients;
    auto started = std::chrono::steady_clock::now();
    auto deadline = started + kSendBudget;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Tally& tally = clientTallies[static_cast<size_t>(c)];
        zrstest::ClientOptions co{.timeout = 5s};
        zrstest::HttpClient kept(program.port(), co);
        for (int i = 0; i < kPerClient; ++i) {
          const Planned& p = planned[static_cast<size_t>(c + i * kClients)];
          if (std::chrono::steady_clock::now() > deadline) {
            tally.add("not sent, time ran out", describe(p));
            continue;
          }
          auto r = c % 2 == 0 ? kept.send(requestFor(p)) : zrstest::httpRequest(program.port(), requestFor(p), co);
          std::string want = p.wire + " " + p.bodySha;
          if (!r.ok() || r.status != 200) {
            tally.add("failed at the client",
                      describe(p) + ": " + (r.ok() ? "status " + std::to_string(r.status) + " " + r.body : r.error));
          } else if (r.header("X-Echo-Tag") != std::to_string(p.tag) || r.body != want) {
            tally.add("answer not its own", describe(p) + " was answered for tag " + r.header("X-Echo-Tag") + ": \"" +
                                                r.body.substr(0, 200) + "\"");
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    rx.waitForRequests(planned.size(), 3s);

    Tally tally;
    for (const auto& t : clientTallies) tally.merge(t);
    std::string connections = checkArrivals(planned, rx.requests(), ro.verifyKey.get(), tally);

    std::string summary;
    for (const auto& [kind, n] : tally.counts) summary += "\n  " + std::to_string(n) + " " + kind;
    std::cout << "[ interleaving ] " << loops << " loop(s), " << planned.size() << " requests in " << elapsed.count()
              << " ms, " << connections << (summary.empty() ? "" : ":" + summary) << "\n";
    std::string shown;
    for (size_t i = 0; i < std::min<size_t>(tally.details.size(), 25); ++i) shown += "\n  " + tally.details[i];
    EXPECT_TRUE(tally.counts.empty()) << "faults:" << summary << "\nfirst ones:" << shown;
    ASSERT_TRUE(program.running()) << "the program ended:\n" << errorExcerpt(program.stderrText());
    // A clean stop: the sanitizer build reports leaks and late faults here.
    auto ended = program.process().stop(10s);
    EXPECT_TRUE(ended.exited && ended.code == 0) << ended.describe() << "\n" << errorExcerpt(program.stderrText());
  }

  // At the endpoint: each tag once, on its own path, with its own method,
  // body and signatures; and both fresh and pooled outbound connections used.
  // Returns how many of each there were.
  static std::string checkArrivals(const std::vector<Planned>& planned,
                                   const std::vector<zrstest::RecordedRequest>& got, EVP_PKEY* key, Tally& tally) {
    std::map<int, int> arrivals;
    std::map<int, int> perConnection;
    for (const auto& r : got) {
      ++perConnection[r.connection];
      std::string tagText = r.header("X-Test-Tag");
      int tag = -1;
      if (!tagText.empty() && tagText.size() < 6 &&
          std::all_of(tagText.begin(), tagText.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        tag = std::stoi(tagText);
      if (tag < 0 || tag >= static_cast<int>(planned.size())) {
        tally.add("arrived without a known tag", r.method + " " + r.target + " tag \"" + tagText + "\"");
        continue;
      }
      const Planned& p = planned[static_cast<size_t>(tag)];
      ++arrivals[tag];
      if (r.target != p.wire) tally.add("on another path", describe(p) + " went out on " + r.target);
      if (r.method != p.method) tally.add("with another method", describe(p) + " went out as " + r.method);
      if (r.bodySha256 != p.bodySha || r.bodySize != p.body.size())
        tally.add("with another body", describe(p) + ": " + std::to_string(r.bodySize) + " bytes, sha256 " +
                                           r.bodySha256 + " instead of " + std::to_string(p.body.size()) + ", " +
                                           p.bodySha);
      // As it arrived (the signature covers the path it went out on) and as
      // it was meant (the signature was made for this request).
      if (!r.signature.ok())
        tally.add("signature fails on the path it came on",
                  describe(p) + " on " + r.target + ": " + r.signature.describe());
      auto own = zrstest::checkSignature(r.headers, p.method, p.wire, key);
      if (!own.ok()) tally.add("signature not made for its own request", describe(p) + ": " + own.describe());
    }
    for (const auto& p : planned) {
      int n = arrivals.count(p.tag) ? arrivals[p.tag] : 0;
      if (n != 1)
        tally.add(n == 0 ? "never arrived" : "arrived more than once", describe(p) + ": " + std::to_string(n));
    }
    size_t pooled = 0;
    for (const auto& [connection, n] : perConnection)
      if (n > 1) pooled += static_cast<size_t>(n - 1);
    // More connections than clients: some were opened while others were in
    // use, after the endpoint had closed earlier ones.
    EXPECT_GT(pooled, 0u) << "no request went out on a pooled connection";
    EXPECT_GT(perConnection.size(), static_cast<size_t>(kClients)) << "too few fresh outbound connections";
    return std::to_string(perConnection.size()) + " outbound connections, " + std::to_string(pooled) +
           " requests on pooled ones";
  }
};

TEST_P(Interleaving, EachRequestOnItsOwnPathWithItsOwnSignatureAndAnswer) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(EventLoops, Interleaving, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return info.param == 1 ? std::string("OneLoop") : std::string("TwoLoops");
                         });

}  // namespace
