#include "signing/token.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fault.h"
#include "signing/api_key.h"
#include "signing/held_renewal.h"
#include "signing/sign_keys.h"
#include "support/files.h"
#include "support/run_task.h"

namespace {

using proxy::Clock;
using proxy::Sign;
using proxy::Token;
using proxy::TokenHolder;
using zrstest::readFile;
using zrstest::writeFile;

int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<int64_t>(timegm(&t));
}

// 2025-03-03 at the given time of day, UTC.
int64_t at(int h, int mi, int s) { return utc(2025, 3, 3, h, mi, s); }

// A clock the test moves by hand; copies share the instant.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(0);
  explicit ManualClock(int64_t t) { now->store(t); }
  void set(int64_t t) { now->store(t); }
  Clock clock() const {
    auto n = now;
    return [n] { return n->load(); };
  }
};

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zrs-token-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/token_exp";
    sign_.TokenValidityMin = 60;
    sign_.TokenDateFile = path_;
    sign_.UseTokenHeader = true;
    config_.Sign = sign_;
  }
  void TearDown() override {
    chmod(dir_.c_str(), 0700);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void setValidity(int64_t v) {
    sign_.TokenValidityMin = v;
    config_.Sign.TokenValidityMin = v;
  }

  std::string dir_, path_;
  Sign sign_;
  proxy::ReverseProxyConfig config_;
  // Only its access key id matters to the holder.
  proxy::Signer signer_{"AK-1", proxy::SignAlgorithm::Ed25519, ""};
};

// The grid: expiry = start of the minute + (V - minute mod V) minutes.
TEST_F(TokenFile, NewExpiryLiesOnTheGridAndIsWritten) {
  struct Case {
    int64_t v;
    int64_t now;
    int64_t want;
  } cases[] = {
      {60, at(10, 0, 0), at(11, 0, 0)},    {60, at(10, 59, 59), at(11, 0, 0)},
      {60, at(10, 17, 42), at(11, 0, 0)},  {60, at(23, 30, 0), utc(2025, 3, 4, 0, 0, 0)},
      {15, at(10, 17, 42), at(10, 30, 0)}, {15, at(10, 45, 10), at(11, 0, 0)},
      {15, at(10, 45, 0), at(11, 0, 0)},   {15, at(10, 59, 59), at(11, 0, 0)},
      {15, at(10, 44, 59), at(10, 45, 0)}, {7, at(10, 56, 30), at(11, 3, 0)},
      {7, at(10, 55, 0), at(10, 56, 0)},   {7, at(10, 0, 0), at(10, 7, 0)},
      {1, at(10, 17, 42), at(10, 18, 0)},  {1, at(10, 17, 0), at(10, 18, 0)},
  };
  mode_t mask = umask(022);
  umask(mask);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "V=" << c.v << " now=" << c.now);
    setValidity(c.v);
    unlink(path_.c_str());
    ManualClock clock(c.now);
    auto r = proxy::createNewTokenDateFile(sign_, clock.clock());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->expireAt, c.want);
    EXPECT_EQ(r->text, std::to_string(c.want));
    EXPECT_EQ(readFile(path_), std::to_string(c.want));  // digits only, no line break
    EXPECT_GT(r->expireAt, c.now - c.now % 60);
    EXPECT_LE(r->expireAt, c.now - c.now % 60 + 60 * c.v);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"token_exp"});  // no temporary file left behind
}

TEST_F(TokenFile, NonPositiveValidityIsAnErrorAndWritesNothing) {
  for (int64_t v : {0, -5}) {
    setValidity(v);
    auto r = proxy::createNewTokenDateFile(sign_, ManualClock(at(10, 0, 0)).clock());
    EXPECT_FALSE(r.ok());
  }
  EXPECT_TRUE(listDir(dir_).empty());
}

TEST(TokenValidity, StrictOnBothEnds) {
  const int64_t now = at(10, 0, 0);
  Clock clock = [now] { return now; };
  struct Case {
    int64_t ts, v;
    bool want;
  } cases[] = {
      {now - 1, 60, false},    {now, 60, false},        {now + 1, 60, true},    {now + 3599, 60, true},
      {now + 3600, 60, false}, {now + 3601, 60, false}, {now + 899, 15, true},  {now + 900, 15, false},
      {now + 1, 0, false},     {now + 1, -5, false},    {INT64_MAX, 60, false}, {INT64_MIN, 60, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy::IsTokenStillValid(c.ts, c.v, clock), c.want) << "ts-now=" << c.ts - now << " V=" << c.v;
  EXPECT_TRUE(proxy::IsTokenStillValid(INT64_MAX, INT64_MAX, [] { return int64_t{INT64_MAX - 10}; }));
}

TEST_F(TokenFile, NoHolderAndNoFileWhenTheTokenHeaderIsOff) {
  config_.Sign.UseTokenHeader = false;
  config_.Sign.TokenValidityMin = 0;
  EXPECT_EQ(proxy::InitTokenHolder(config_, signer_, ManualClock(at(10, 0, 0)).clock()).value(), nullptr);
  EXPECT_TRUE(listDir(dir_).empty());
}

TEST_F(TokenFile, MissingFileIsCreated) {
  testing::internal::CaptureStderr();
  auto holder = proxy::InitTokenHolder(config_, signer_, ManualClock(at(10, 0, 30)).clock()).value();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(holder, nullptr);
  const std::string want = std::to_string(at(11, 0, 0));
  EXPECT_EQ(readFile(path_), want);
  EXPECT_NE(log.find("Token validity file does not exist. Creating it ..."), std::string::npos) << log;
  EXPECT_NE(log.find("Generated new token validity file with timestamp: " + want + " (validity: 60 min)"),
            std::string::npos)
      << log;
  Token t = holder->GetToken();  // still in range: no renewal
  EXPECT_EQ(t.AccessKeyId, "AK-1");
  EXPECT_EQ(t.ExpireAt, at(11, 0, 0));
}

TEST_F(TokenFile, StoredValueInRangeIsKeptAsWritten) {
  const int64_t stored = at(10, 30, 0);
  struct Case {
    std::string content;
  } cases[] = {{std::to_string(stored)}, {"000" + std::to_string(stored)}, {"+" + std::to_string(stored)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(path_, c.content);
    testing::internal::CaptureStderr();
    auto holder = proxy::InitTokenHolder(config_, signer_, ManualClock(at(10, 0, 0)).clock()).value();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(holder, nullptr);
    EXPECT_NE(log.find("Token validity timestamp (" + c.content + ") is in the right range (+60 min), keep using it."),
              std::string::npos)
        << log;
    EXPECT_EQ(holder->GetToken().ExpireAt, stored);
    EXPECT_EQ(readFile(path_), c.content);  // not rewritten
  }
}

TEST_F(TokenFile, StoredValueOutOfRangeIsRegenerated) {
  const int64_t now = at(10, 0, 0);
  for (int64_t stored : {now - 7200, now - 1, now, now + 3600, now + 90000, int64_t{-5}}) {
    const std::string content = std::to_string(stored);
    SCOPED_TRACE(content);
    writeFile(path_, content);
    testing::internal::CaptureStderr();
    auto holder = proxy::InitTokenHolder(config_, signer_, ManualClock(now).clock()).value();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(holder, nullptr);
    EXPECT_NE(
        log.find("Token validity timestamp (" + content + ") is not in the right range (+60 min), regenerating it..."),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Generated new token validity file with timestamp: " + std::to_string(at(11, 0, 0))),
              std::string::npos);
    EXPECT_EQ(readFile(path_), std::to_string(at(11, 0, 0)));
  }
}

// The holder keeps the Sign settings it needs: it renews after the
// configuration it was built from is gone (ASan tells a dangling one).
TEST_F(TokenFile, HolderRenewsAfterItsConfigurationIsGone) {
  ManualClock clock(at(10, 0, 0));
  std::unique_ptr<TokenHolder> holder;
  {
    auto config = std::make_unique<proxy::ReverseProxyConfig>(config_);
    holder = proxy::InitTokenHolder(*config, signer_, clock.clock()).value();
  }
  ASSERT_NE(holder, nullptr);
  clock.set(at(11, 0, 0));
  EXPECT_EQ(holder->GetToken().ExpireAt, at(12, 0, 0));
  EXPECT_EQ(readFile(path_), std::to_string(at(12, 0, 0)));
}

// A start-up fault is an error naming what went wrong.
class TokenFileFault : public TokenFile {
 protected:
  void expectStartUpFault(const std::string& part) {
    auto holder = proxy::InitTokenHolder(config_, signer_, ManualClock(at(10, 0, 0)).clock());
    ASSERT_FALSE(holder.ok());
    EXPECT_NE(holder.error().find(part), std::string::npos) << holder.error();
  }
};

TEST_F(TokenFileFault, UnreadableContentStopsStartUp) {
  for (std::string content :
       {std::to_string(at(10, 30, 0)) + "\n", std::string(), std::string("soon"), std::string(" 1741000000"),
        std::string("+"), std::string("+-5"), std::string("99999999999999999999")}) {
    SCOPED_TRACE(content);
    writeFile(path_, content);
    expectStartUpFault("token validity timestamp");
    EXPECT_EQ(readFile(path_), content);  // left as it was
  }
}

TEST_F(TokenFileFault, StartUpFaultsAreErrors) {
  // The path names a directory: it exists but cannot be read as a file.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  expectStartUpFault("token_exp");
  // Its status cannot be read: a path component is a regular file.
  writeFile(dir_ + "/plain", "x");
  config_.Sign.TokenDateFile = dir_ + "/plain/token_exp";
  expectStartUpFault("plain/token_exp");
  // A new file is needed but its directory does not exist.
  config_.Sign.TokenDateFile = dir_ + "/missing/token_exp";
  expectStartUpFault("missing/token_exp");
  // No grid without at least one minute.
  config_.Sign.TokenDateFile = path_ + "2";
  for (int64_t v : {0, -5}) {
    config_.Sign.TokenValidityMin = v;
    expectStartUpFault("at least 1 minute");
  }
  EXPECT_NE(access((path_ + "2").c_str(), F_OK), 0);
}

TEST_F(TokenFile, RenewsOnDemandWhenOutOfRange) {
  ManualClock clock(at(10, 0, 0));
  TokenHolder holder(Token{"AK-1", at(11, 0, 0)}, sign_, clock.clock());
  // On the full hour a fresh token is exactly now + 60 V: outside the strict
  // range, so that same second renews to the same value.
  EXPECT_EQ(holder.GetToken().ExpireAt, at(11, 0, 0));
  EXPECT_EQ(readFile(path_), std::to_string(at(11, 0, 0)));

  unlink(path_.c_str());
  clock.set(at(10, 59, 59));
  EXPECT_EQ(holder.GetToken().ExpireAt, at(11, 0, 0));  // valid for one more second; no write
  EXPECT_NE(access(path_.c_str(), F_OK), 0);

  clock.set(at(11, 0, 0));
  testing::internal::CaptureStderr();
  Token t = holder.GetToken();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(t.AccessKeyId, "AK-1");
  EXPECT_EQ(t.ExpireAt, at(12, 0, 0));
  EXPECT_EQ(readFile(path_), std::to_string(at(12, 0, 0)));
  EXPECT_NE(log.find("Generated new token validity file with timestamp: " + std::to_string(at(12, 0, 0)) +
                     " (validity: 60 min)"),
            std::string::npos)
      << log;
}

// A path that cannot be written at renewal is a fault of that one request,
// taken on the calling thread or awaited on a loop alike: the token in force
// stays, and the next request tries again.
TEST_F(TokenFile, UnwritableFileAtRenewalFaultsAndKeepsTheToken) {
  for (bool awaited : {false, true}) {
    SCOPED_TRACE(awaited ? "awaited" : "on the calling thread");
    ManualClock clock(at(10, 30, 0));
    TokenHolder holder(Token{"AK-1", at(11, 0, 0)}, sign_, clock.clock());
    boost::asio::io_context io;
    auto take = [&] { return awaited ? zrstest::runTask(io, holder.awaitToken()) : holder.GetToken(); };
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);  // a directory where the file should be
    clock.set(at(11, 0, 5));
    for (int i = 0; i < 2; ++i) {
      try {
        take();
        ADD_FAILURE() << "no fault";
      } catch (const proxy::InternalFault& f) {
        EXPECT_NE(std::string(f.what()).find("token_exp"), std::string::npos) << f.what();
      }
    }
    EXPECT_EQ(holder.expiresAt(), at(11, 0, 0));
    ASSERT_EQ(rmdir(path_.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(take().ExpireAt, at(12, 0, 0));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(path_), std::to_string(at(12, 0, 0)));
    unlink(path_.c_str());
  }
}

// An event loop on a thread of its own, kept running until the object goes.
class LoopThread {
 public:
  LoopThread() : thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }
  // Returns once everything posted to the loop before has run.
  void drain() {
    std::promise<void> done;
    boost::asio::post(io_, [&done] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread thread_;
};

// The file work of a renewal never runs on the loop that needs it: the loop
// goes on with its other work until the renewal is done, and a valid token
// is handed out without one.
TEST_F(TokenFile, AwaitedRenewalRunsOffTheLoop) {
  ManualClock clock(at(10, 30, 0));
  signtest::HeldRenewal held;
  TokenHolder holder(Token{"AK-1", at(11, 0, 0)}, sign_, clock.clock(), held.renewal());
  boost::asio::io_context io;
  EXPECT_EQ(zrstest::runTask(io, holder.awaitToken()).ExpireAt, at(11, 0, 0));
  EXPECT_EQ(held.started(), 0);

  clock.set(at(11, 0, 0));
  std::optional<Token> got;
  boost::asio::co_spawn(io, holder.awaitToken(), [&](const std::exception_ptr& e, Token t) {
    EXPECT_FALSE(e);
    got = std::move(t);
  });
  io.restart();
  io.poll();  // the exchange runs until it waits for the renewal
  ASSERT_TRUE(held.waitStarted());
  EXPECT_NE(held.renewingThread(), std::this_thread::get_id());
  bool otherWork = false;
  boost::asio::post(io, [&] { otherWork = true; });
  io.poll();
  EXPECT_TRUE(otherWork);
  EXPECT_FALSE(got);

  testing::internal::CaptureStderr();
  held.release();
  io.run_for(std::chrono::seconds(10));
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AccessKeyId, "AK-1");
  EXPECT_EQ(got->ExpireAt, at(12, 0, 0));
  EXPECT_EQ(readFile(path_), std::to_string(at(12, 0, 0)));
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"token_exp"});
  EXPECT_EQ(held.started(), 1);
}

// Exchanges on two loops and a caller on a thread of its own all need the
// token while one renewal is under way: they all wait for that one.
TEST_F(TokenFile, LoopsAndThreadsShareOneRenewal) {
  ManualClock clock(at(11, 0, 1));
  signtest::HeldRenewal held;
  TokenHolder holder(Token{"AK-1", at(11, 0, 0)}, sign_, clock.clock(), held.renewal());
  constexpr int kEach = 8;
  std::mutex mu;
  std::condition_variable allDone;
  std::vector<int64_t> seen;
  {
    LoopThread loops[2];
    for (auto& loop : loops) {
      for (int i = 0; i < kEach; ++i) {
        boost::asio::co_spawn(loop.io(), holder.awaitToken(), [&](const std::exception_ptr& e, Token t) {
          std::lock_guard<std::mutex> lock(mu);
          seen.push_back(e ? -1 : t.ExpireAt);
          allDone.notify_all();
        });
      }
    }
    ASSERT_TRUE(held.waitStarted());
    // Every exchange has run up to its wait for the renewal.
    for (auto& loop : loops) loop.drain();
    std::thread caller([&] {
      const int64_t expiry = holder.GetToken().ExpireAt;
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(expiry);
      allDone.notify_all();
    });
    testing::internal::CaptureStderr();
    held.release();
    caller.join();
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(allDone.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2 * kEach + 1; }));
    lock.unlock();
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(seen, std::vector<int64_t>(2 * kEach + 1, at(12, 0, 0)));
  EXPECT_EQ(held.started(), 1);
  EXPECT_EQ(readFile(path_), std::to_string(at(12, 0, 0)));
}

// Runs fn in a child process without root's right to write read-only files,
// and returns its exit status.
int runUnprivileged(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    _exit(fn());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(TokenFile, ReadOnlyFileAtRenewalFaultsAndKeepsTheToken) {
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  writeFile(path_, std::to_string(at(11, 0, 0)));
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  int rc = runUnprivileged([&] {
    ManualClock clock(at(10, 30, 0));
    TokenHolder holder(Token{"AK-1", at(11, 0, 0)}, sign_, clock.clock());
    if (holder.GetToken().ExpireAt != at(11, 0, 0)) return 1;  // signs normally until renewal
    clock.set(at(11, 0, 0));
    for (int i = 0; i < 2; ++i) {
      try {
        holder.GetToken();
        return 2;
      } catch (const proxy::InternalFault& f) {
        if (std::string(f.what()).find("token_exp") == std::string::npos) return 3;
      }
    }
    if (readFile(path_) != std::to_string(at(11, 0, 0))) return 4;
    if (listDir(dir_).size() != 1) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A writable file that may not be replaced (a directory we may not add to, or
// a sticky directory and another owner's file) is rewritten in place.
TEST_F(TokenFile, WritableFileThatCannotBeReplacedIsStillRenewed) {
  for (mode_t dirMode : {0555, 01777}) {
    SCOPED_TRACE(dirMode);
    writeFile(path_, std::to_string(at(11, 0, 0)));
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir_.c_str(), dirMode), 0);
    int rc = runUnprivileged([&] {
      ManualClock clock(at(11, 0, 0));
      TokenHolder holder(Token{"AK-1", at(11, 0, 0)}, sign_, clock.clock());
      try {
        if (holder.GetToken().ExpireAt != at(12, 0, 0)) return 1;
      } catch (const proxy::InternalFault&) {
        return 2;
      }
      if (listDir(dir_).size() != 1) return 3;
      return readFile(path_) == std::to_string(at(12, 0, 0)) ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  }
}

TEST_F(TokenFile, RewriteKeepsModeAndSymbolicLink) {
  const std::string real = dir_ + "/real_exp";
  writeFile(real, "1");
  ASSERT_EQ(chmod(real.c_str(), 0600), 0);
  ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
  auto r = proxy::createNewTokenDateFile(sign_, ManualClock(at(10, 0, 0)).clock());
  ASSERT_TRUE(r.ok()) << r.error();
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(real), std::to_string(at(11, 0, 0)));
  EXPECT_EQ(listDir(dir_).size(), 2u);
}

// Many requests just after the expiry: one renewal, one file write, and all
// see the new token.
TEST_F(TokenFile, ConcurrentRequestsRenewOnce) {
  ManualClock clock(at(10, 30, 0));
  writeFile(path_, std::to_string(at(11, 0, 0)));
  TokenHolder holder(Token{"AK-1", at(11, 0, 0)}, sign_, clock.clock());

  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, dir_.c_str(), IN_MOVED_TO | IN_CREATE), 0);

  clock.set(at(11, 0, 1));
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<int64_t> seen(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      seen[i] = holder.GetToken().ExpireAt;
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();

  for (int64_t s : seen) EXPECT_EQ(s, at(12, 0, 0));
  EXPECT_EQ(readFile(path_), std::to_string(at(12, 0, 0)));

  int renames = 0, creates = 0;
  alignas(inotify_event) char buf[8192];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && std::string(ev->name) == "token_exp") ++renames;
      if (ev->mask & IN_CREATE) ++creates;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  close(in);
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(creates, 1);  // one temporary file
}

struct HeaderFields {
  std::string accessKeyId, expiredAt, signedStr;
};

// The header is padded base64url of exactly one compact object with three
// string members in a fixed order.
bool parseTokenHeader(const std::string& header, HeaderFields& out) {
  static const std::regex shape(
      R"re(\{"access_key_id":"((?:[^"\\]|\\.)*)","expiredAt":"([0-9]+)","signedStr":"([A-Za-z0-9_=-]+)"\})re");
  std::smatch m;
  std::string json = signtest::decodeUrlText(header);
  if (!std::regex_match(json, m, shape)) return false;
  out = {m[1], m[2], m[3]};
  return true;
}

TEST_F(TokenFile, TokenHeaderSignsTheExpiryDigits) {
  for (const auto& key : {signtest::makeEd25519Key(), signtest::makeEcdsaKey()}) {
    SCOPED_TRACE(key.algorithm);
    ASSERT_TRUE(key.publicKey);
    ManualClock clock(at(10, 30, 0));
    TokenHolder holder(Token{"AK<&>1", at(11, 0, 0)}, sign_, clock.clock());
    const proxy::Signer signer = signtest::signerFor(key, "AK<&>1");
    auto first = proxy::tokenHeader(signer, holder);
    auto second = proxy::tokenHeader(signer, holder);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    HeaderFields f;
    ASSERT_TRUE(parseTokenHeader(*first, f)) << signtest::decodeUrlText(*first);
    EXPECT_EQ(f.accessKeyId, "AK\\u003c\\u0026\\u003e1");
    EXPECT_EQ(f.expiredAt, std::to_string(at(11, 0, 0)));
    EXPECT_TRUE(signtest::verify(key, f.expiredAt, signtest::decodeUrl(f.signedStr)));
    EXPECT_FALSE(signtest::verify(key, f.expiredAt + "\n", signtest::decodeUrl(f.signedStr)));
    // Kept for the token's life with either algorithm: it signs only the expiry.
    EXPECT_EQ(*first, *second);
    HeaderFields g;
    ASSERT_TRUE(parseTokenHeader(*second, g));
    EXPECT_TRUE(signtest::verify(key, g.expiredAt, signtest::decodeUrl(g.signedStr)));
  }
}

// The token header is kept between requests: it must still follow a renewed
// token and never be handed out for another key, with either algorithm.
TEST_F(TokenFile, KeptTokenHeaderFollowsTokenAndKey) {
  for (bool ecdsa : {false, true}) {
    SCOPED_TRACE(ecdsa ? "ecdsa" : "ed25519");
    const auto k1 = ecdsa ? signtest::makeEcdsaKey() : signtest::makeEd25519Key();
    const auto k2 = ecdsa ? signtest::makeEcdsaKey() : signtest::makeEd25519Key();
    const proxy::Signer s1 = signtest::signerFor(k1);
    const proxy::Signer s2 = signtest::signerFor(k2);
    ManualClock clock(at(10, 30, 0));
    TokenHolder holder(Token{"AK-1", at(11, 0, 0)}, sign_, clock.clock());
    auto checked = [&](const signtest::TestKey& key, int64_t expiry) {
      auto header = proxy::tokenHeader(&key == &k1 ? s1 : s2, holder);
      EXPECT_TRUE(header.ok()) << header.error();
      HeaderFields f;
      EXPECT_TRUE(header.ok() && parseTokenHeader(*header, f));
      EXPECT_EQ(f.expiredAt, std::to_string(expiry));
      EXPECT_TRUE(signtest::verify(key, f.expiredAt, signtest::decodeUrl(f.signedStr)));
      return header.ok() ? *header : std::string();
    };
    const std::string first = checked(k1, at(11, 0, 0));
    EXPECT_EQ(checked(k1, at(11, 0, 0)), first);
    EXPECT_NE(checked(k2, at(11, 0, 0)), first);
    // One header is kept: back to the first key, it is signed (and kept) anew.
    const std::string again = checked(k1, at(11, 0, 0));
    EXPECT_EQ(checked(k1, at(11, 0, 0)), again);

    clock.set(at(11, 0, 0));
    testing::internal::CaptureStderr();
    const std::string renewed = checked(k1, at(12, 0, 0));
    testing::internal::GetCapturedStderr();
    EXPECT_NE(renewed, first);
    EXPECT_EQ(checked(k1, at(12, 0, 0)), renewed);
  }
}

// After a credential reload the token is signed with the new key, so it must
// also name the new key's access key id, not the one the holder started with.
TEST_F(TokenFile, TokenHeaderNamesTheSigningKeysAccessKeyId) {
  ManualClock clock(at(10, 30, 0));
  TokenHolder holder(Token{"AK-1", at(11, 0, 0)}, sign_, clock.clock());
  const auto k1 = signtest::makeEd25519Key();
  const auto k2 = signtest::makeEd25519Key();
  for (const auto& [key, id] : {std::pair{&k1, "AK-1"}, std::pair{&k2, "AK-2"}, std::pair{&k1, "AK-1"}}) {
    SCOPED_TRACE(id);
    auto header = proxy::tokenHeader(signtest::signerFor(*key, id), holder);
    ASSERT_TRUE(header.ok()) << header.error();
    HeaderFields f;
    ASSERT_TRUE(parseTokenHeader(*header, f));
    EXPECT_EQ(f.accessKeyId, id);
    EXPECT_TRUE(signtest::verify(*key, f.expiredAt, signtest::decodeUrl(f.signedStr)));
  }
}

TEST_F(TokenFile, TokenHeaderWritesCanonicalDigits) {
  auto key = signtest::makeEd25519Key();
  const std::string digits = std::to_string(at(10, 30, 0));
  writeFile(path_, "00" + digits);
  testing::internal::CaptureStderr();
  auto holder = proxy::InitTokenHolder(config_, signer_, ManualClock(at(10, 0, 0)).clock()).value();
  testing::internal::GetCapturedStderr();
  ASSERT_NE(holder, nullptr);
  auto header = proxy::tokenHeader(signtest::signerFor(key), *holder);
  ASSERT_TRUE(header.ok()) << header.error();
  HeaderFields f;
  ASSERT_TRUE(parseTokenHeader(*header, f));
  EXPECT_EQ(f.accessKeyId, "AK-1");
  EXPECT_EQ(f.expiredAt, digits);
  EXPECT_TRUE(signtest::verify(key, digits, signtest::decodeUrl(f.signedStr)));
}

TEST_F(TokenFile, TokenHeaderPassesSigningErrorsOn) {
  ManualClock clock(at(10, 30, 0));
  TokenHolder holder(Token{"AK-1", at(11, 0, 0)}, sign_, clock.clock());
  auto header = proxy::tokenHeader(proxy::Signer("AK-1", proxy::SignAlgorithm::Ed25519, "not base64!"), holder);
  EXPECT_FALSE(header.ok());
  auto record = proxy::newTokenString(Token{"AK-1", at(11, 0, 0)},
                                      proxy::Signer("AK-1", proxy::SignAlgorithm::Ecdsa, "no pem here"));
  EXPECT_FALSE(record.ok());
}

}  // namespace
