/*
 * Checks level parsing and filtering, time and JSON formatting, and where log lines end up:
 * standard error, a file, or standard error as the fallback when the file cannot be written. The
 * fixture clears the global logger state and redirects standard error into a vector, so a test
 * sets up the logger, logs, and then inspects the captured writes. File tests add a temporary
 * directory on top of that. Lines stamped with the real time are compared by shape, while lines
 * built from a fixed time are compared byte for byte. Logger, environment and working directory
 * are shared by the whole process, so each test has to put back what it changes.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/models.h"
#include "log/rotating_file.h"
#include "support/files.h"

namespace proxy {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using zrstest::readFile;

// 2025-03-07T08:05:41Z
const system_clock::time_point kT0 = system_clock::from_time_t(1741334741);

// Sets TZ for the test's lifetime.
class ScopedTimeZone {
 public:
  // The change is process-wide. tzset makes the C library take up the new TZ value, which
  // localtime_r is not required to do by itself.
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied because a later setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Restores the old value, or removes TZ if there was none, then calls tzset again so that later
  // tests do not keep using this zone.
  ~ScopedTimeZone() {
    if (hadOld_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  // Tells an unset TZ from one set to an empty string, since old_ is empty in both cases.
  bool hadOld_ = false;
};

// Shape match: '9' a digit, 'A' an upper-case and 'a' a lower-case letter,
// anything else itself.
bool shaped(std::string_view s, std::string_view shape) {
  // Equal lengths make shape[i] valid for each index of s.
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (shape[i]) {
      case '9':
        if (c < '0' || c > '9') return false;
        break;
      case 'A':
        if (c < 'A' || c > 'Z') return false;
        break;
      case 'a':
        if (c < 'a' || c > 'z') return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

// "07 Mar 25 09:05 CET"
bool isRfc822(std::string_view t) {
  // The first 16 bytes are the fixed part, "07 Mar 25 09:05 ". The rest is the zone name, which
  // must not be empty and may hold neither a quote nor a space. Its length is left open because
  // names differ, as with CET and CEST.
  return t.size() > 16 && shaped(t.substr(0, 16), "99 Aaa 99 99:99 ") && t.substr(16).find_first_of("\" ") == t.npos;
}

// "2025-03-07T09:05:41+01:00" or "...Z"
bool isRfc3339(std::string_view t) {
  // The 19 bytes up to the seconds have a fixed shape. Only the kind of each character is checked,
  // so an hour of 99 would pass.
  if (t.size() < 20 || !shaped(t.substr(0, 19), "9999-99-99T99:99:99")) return false;
  std::string_view zone = t.substr(19);
  return zone == "Z" || shaped(zone, "+99:99") || shaped(zone, "-99:99");
}

// The line is head, a time stamp that passes timeOk, and the closing bytes.
bool isLine(std::string_view line, std::string_view head, bool (*timeOk)(std::string_view)) {
  // The head runs up to the closing quote of the message; the time member is added here, so
  // callers leave it out.
  const std::string_view tail = "\"}\n";
  std::string prefix = std::string(head) + ",\"time\":\"";
  // The size test keeps prefix and tail from sharing bytes. A line made of the prefix plus "}\n"
  // passes both earlier tests, because the prefix's last quote also serves as the tail's first,
  // and the length computed below would then wrap around.
  if (!line.starts_with(prefix) || !line.ends_with(tail) || line.size() < prefix.size() + tail.size()) return false;
  return timeOk(line.substr(prefix.size(), line.size() - prefix.size() - tail.size()));
}

// Without the second argument the configuration asks for logging to standard error.
ReverseProxyConfig loggerConfig(const std::string& level, bool file = false) {
  ReverseProxyConfig c;
  c.LoggerConfig.Level = level;
  c.LoggerConfig.File = file;
  return c;
}

// Captures what the logger writes to standard error, one element per write.
class LoggerTest : public ::testing::Test {
 protected:
  // The reset comes first so that no level or hook from an earlier test remains when the sink
  // starts to capture.
  void SetUp() override {
    log::resetForTest();
    log::setStderrSinkForTest([this](std::string_view s) {
      // The sink can be called from several logging threads at once, so the vector needs the lock.
      std::lock_guard<std::mutex> lock(mu_);
      writes_.emplace_back(s);
    });
  }
  // The sink's lambda holds this, so it has to be removed before the fixture is destroyed.
  void TearDown() override {
    log::resetForTest();
    log::setStderrSinkForTest(nullptr);
  }
  // Returns a copy taken under the lock, so a result does not grow with later writes; tests call
  // it again to see them.
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

  std::mutex mu_;
  std::vector<std::string> writes_;
};

// Both "warn" and "warning" give Level::Warning, which is written back as "warning". Near misses,
// including words with a space before or after, must be refused.
TEST(LoggerLevels, WordsParseWithoutRegardToCase) {
  struct Case {
    const char* word;
    Level want;
  } good[] = {
      {"panic", Level::Panic},  {"FATAL", Level::Fatal},     {"Error", Level::Error},     {"warn", Level::Warning},
      {"WARN", Level::Warning}, {"warning", Level::Warning}, {"WaRnInG", Level::Warning}, {"info", Level::Info},
      {"DEBUG", Level::Debug},  {"trace", Level::Trace},
  };
  for (const auto& c : good) {
    Level got = Level::Panic;
    EXPECT_TRUE(parseLevel(c.word, got)) << c.word;
    EXPECT_EQ(got, c.want) << c.word;
  }
  for (const char* bad : {"verbose", "", " info", "info ", "warnings", "information", "err", "5"}) {
    Level got = Level::Info;
    EXPECT_FALSE(parseLevel(bad, got)) << '"' << bad << '"';
  }
  const char* words[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // The cast relies on the enum running from Panic at 0 to Trace at 6, in the order of the word
  // list.
  for (int l = 0; l < 7; ++l) EXPECT_EQ(levelWord(static_cast<Level>(l)), words[l]);
}

// In POSIX zone strings the sign is reversed: CET-1 lies one hour east of UTC, so 08:05 UTC
// becomes 09:05 with offset +01:00. Adding 120 days to 7 March gives 5 July, when the summer rule
// applies and the same UTC time reads 10:05 CEST. The angle brackets allow a zone name made of
// digits and a sign.
TEST(LoggerTime, BothLayoutsInTheLocalZone) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* rfc822;
    const char* rfc3339;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", kT0, "07 Mar 25 09:05 CET", "2025-03-07T09:05:41+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kT0 + std::chrono::hours(24 * 120), "05 Jul 25 10:05 CEST",
       "2025-07-05T10:05:41+02:00"},
      {"UTC0", kT0, "07 Mar 25 08:05 UTC", "2025-03-07T08:05:41Z"},
      {"EST5", kT0, "07 Mar 25 03:05 EST", "2025-03-07T03:05:41-05:00"},
      {"<+0530>-5:30", kT0, "07 Mar 25 13:35 +0530", "2025-03-07T13:35:41+05:30"},
      {"UTC0", system_clock::from_time_t(946684799), "31 Dec 99 23:59 UTC", "1999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    // Must be in place before localtime_r, which converts by the current zone.
    ScopedTimeZone zone(c.tz);
    std::time_t tt = system_clock::to_time_t(c.t);
    std::tm local{};
    ASSERT_NE(localtime_r(&tt, &local), nullptr);
    EXPECT_EQ(formatTime(local, TimeLayout::Rfc822), c.rfc822) << c.tz;
    EXPECT_EQ(formatTime(local, TimeLayout::Rfc3339), c.rfc3339) << c.tz;
  }
}

TEST(LoggerFormat, LineIsByteExactWithMembersInOrder) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  LogEntry e{Level::Info, "a<b \"q\"\n\xff", kT0 + std::chrono::milliseconds(999)};
  auto terminal = JsonFormatter(TimeLayout::Rfc822).format(e);
  ASSERT_TRUE(terminal.ok());
  EXPECT_EQ(*terminal,
            "{\"level\":\"info\",\"message\":\"a\\u003cb \\\"q\\\"\\n\\ufffd\",\"time\":\"07 Mar 25 09:05 CET\"}\n");
  auto file = JsonFormatter(TimeLayout::Rfc3339).format(LogEntry{Level::Warning, "x&y", kT0});
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, R"({"level":"warning","message":"x\u0026y","time":"2025-03-07T09:05:41+01:00"})"
                   "\n");
}

TEST_F(LoggerTest, StandardErrorGetsOneJsonLinePerWrite) {
  InitLogger(loggerConfig("info").LoggerConfig);
  log::infof("user %s sent a<b, %d bytes", "bob", 42);
  auto w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(isLine(w[0], R"({"level":"info","message":"user bob sent a\u003cb, 42 bytes")", isRfc822)) << w[0];
}

// A level lets through its own lines and the more severe ones. At "fatal" none of the five calls
// gets through, as even error is less severe.
TEST_F(LoggerTest, LevelFiltersLines) {
  struct Case {
    const char* level;
    std::vector<std::string> want;  // words of the lines that appear
  } cases[] = {
      {"error", {"error"}},
      {"WARN", {"error", "warning"}},
      {"info", {"error", "warning", "info"}},
      {"debug", {"error", "warning", "info", "debug"}},
      {"trace", {"error", "warning", "info", "debug", "trace"}},
      {"fatal", {}},
  };
  for (const auto& c : cases) {
    // The fixture is set up once for the whole test, so lines from the previous level have to be
    // dropped here.
    writes_.clear();
    InitLogger(loggerConfig(c.level).LoggerConfig);
    log::errorf("e");
    log::warnf("w");
    log::infof("i");
    log::debugf("d");
    log::logf(Level::Trace, "t");
    std::vector<std::string> got;
    for (const auto& line : writes()) {
      const std::string_view head = R"({"level":")";
      ASSERT_TRUE(line.starts_with(head)) << line;
      // Takes the text between the end of the head and the next quote, which is the level word:
      // for {"level":"error", that is the five characters from index 10.
      got.push_back(line.substr(head.size(), line.find('"', head.size()) - head.size()));
    }
    EXPECT_EQ(got, c.want) << c.level;
    // Debug is enabled at debug and at trace, the one level more verbose than it.
    EXPECT_EQ(log::enabled(Level::Debug), std::string(c.level) == "debug" || std::string(c.level) == "trace");
  }
}

// Six threads log 300 lines each, so 1800 separate writes are expected. Their order across threads
// is free, but within a thread the numbers must rise by one.
TEST_F(LoggerTest, ConcurrentLinesArriveWhole) {
  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The varying tail of 50 to 89 letters gives lines of different lengths, so mixed or cut
      // lines show up in the comparison below.
      for (int i = 0; i < kLines; ++i) log::infof("thread %d line %d %s", t, i, std::string(50 + i % 40, 'x').c_str());
    });
  }
  for (auto& th : threads) th.join();
  auto w = writes();
  ASSERT_EQ(w.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);  // each thread's lines arrive in its order
  for (const auto& line : w) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), R"({"level":"info","message":"thread %d line %d)", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
    // The message is rebuilt from the two numbers read, so the whole line is checked and not just
    // its start.
    std::string head = R"({"level":"info","message":"thread )" + std::to_string(t) + " line " + std::to_string(i) +
                       " " + std::string(static_cast<size_t>(50 + i % 40), 'x') + "\"";
    ASSERT_TRUE(isLine(line, head, isRfc822)) << line;
  }
}

// Fails for each entry, to drive the hook's error path.
class FailingFormatter : public Formatter {
 public:
  Result<std::string> format(const LogEntry&) const override { return Error{"boom"}; }
};

TEST_F(LoggerTest, HookFormattingFailureIsReportedAndLoggingGoesOn) {
  RotateFileConfig config;
  config.Level = Level::Info;
  config.Formatter = std::make_shared<FailingFormatter>();
  // The writer can be null here, because a failed format leaves no line to write.
  log::addHook(std::make_shared<RotateFileHook>(config, nullptr));
  log::infof("first");
  log::debugf("not enabled, so no hook either");
  auto w = writes();
  // One notice and one normal line: the failing hook does not keep the entry from standard error,
  // and the debug call adds neither.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "Failed to fire hook: boom\n");
  EXPECT_NE(w[1].find(R"("message":"first")"), std::string::npos) << w[1];
}

// The list is inclusive at both ends and ordered from most to least severe, so a hook set to Panic
// still has one level.
TEST(RotateFileHookTest, LevelsRunFromPanicToTheConfiguredLevel) {
  RotateFileConfig config;
  config.Level = Level::Warning;
  EXPECT_EQ(RotateFileHook(config, nullptr).levels(),
            (std::vector<Level>{Level::Panic, Level::Fatal, Level::Error, Level::Warning}));
  config.Level = Level::Panic;
  EXPECT_EQ(RotateFileHook(config, nullptr).levels(), std::vector<Level>{Level::Panic});
}

// Adds a temporary directory for each test to the captured standard error.
class LoggerFileTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "logger-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // tmpl holds the real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    LoggerTest::TearDown();  // drops the hooks and with them the writers
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LoggerFileTest, LogFilePathFollowsTheDirectory) {
  // A missing directory gives the bare file name, which is relative to the working directory.
  EXPECT_EQ(logFilePath((dir_ / "missing").string()), "zel-request-signer.log");
  EXPECT_EQ(logFilePath(dir_.string()), (dir_ / "zel-request-signer.log").string());
  // A failure other than absence keeps the full path.
  std::ofstream(dir_ / "plain-file") << "x";
  // Looking below a regular file fails with "not a directory" rather than "no such file", so this
  // is not the fallback case.
  EXPECT_EQ(logFilePath((dir_ / "plain-file" / "sub").string()),
            (dir_ / "plain-file" / "sub" / "zel-request-signer.log").string());
}

TEST_F(LoggerFileTest, FileLoggingWritesRfc3339LinesAndSilencesStandardError) {
  // The file lands in the working directory only if the log directory is missing, so on a machine
  // that has one the test would write there.
  if (fs::exists(kLogDirectory)) GTEST_SKIP() << kLogDirectory << " exists on this machine";
  const fs::path before = fs::current_path();
  // Makes the relative log file name point into the temporary directory.
  fs::current_path(dir_);
  InitLogger(loggerConfig("Debug", true).LoggerConfig);
  log::infof("hello a<b");
  log::debugf("detail %d", 7);
  log::logf(Level::Trace, "too verbose");
  log::resetForTest();  // stops the pruner, whose paths are relative, before leaving
  fs::current_path(before);

  EXPECT_TRUE(writes().empty());
  const fs::path file = dir_ / "zel-request-signer.log";
  std::string content = readFile(file);
  // If there is no newline, npos + 1 wraps to 0, which the next assertion catches.
  const size_t firstEnd = content.find('\n') + 1;
  ASSERT_GT(firstEnd, 0u) << content;
  EXPECT_TRUE(isLine(content.substr(0, firstEnd), R"({"level":"info","message":"hello a\u003cb")", isRfc3339))
      << content;
  // The rest has to be exactly one line. Another line after it would fall into the part checked as
  // a time stamp and fail, so this also proves that the trace line was filtered.
  EXPECT_TRUE(isLine(content.substr(firstEnd), R"({"level":"debug","message":"detail 7")", isRfc3339)) << content;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LoggerFileTest, HookRotatesThroughItsWriter) {
  // With UTC0 the time stamp ends in Z, on which both the expected text and the 66 bytes per line
  // depend.
  ScopedTimeZone zone("UTC0");
  RotatingFileOptions options;
  options.filename = (dir_ / "app.log").string();
  // Two lines take 132 bytes and fit; a third would make 198.
  options.maxSizeBytes = 150;
  auto writer = std::make_shared<RotatingFile>(options);
  RotateFileConfig config;
  config.Filename = options.filename;
  config.Level = Level::Info;
  config.Formatter = std::make_shared<JsonFormatter>(TimeLayout::Rfc3339);
  RotateFileHook hook(config, writer);
  // 66 bytes per line: the third line starts a new file.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hook.fire(LogEntry{Level::Info, "line " + std::to_string(i), kT0}).ok());
  const std::string want = R"({"level":"info","message":"line 2","time":"2025-03-07T08:05:41Z"})"
                           "\n";
  EXPECT_EQ(readFile(dir_ / "app.log"), want);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  // The current file and one backup. The options set no clock, so the backup's name is not known
  // in advance and files are counted instead.
  EXPECT_EQ(files, 2u);
}

// A file that cannot be written sends the lines to standard error, with one
// notice saying why, until it can be written again (said once too).
TEST_F(LoggerFileTest, UnwritableFileFallsBackToStandardErrorUntilItRecovers) {
  std::ofstream(dir_ / "blocker") << "a file where the directory should be";
  RotatingFileOptions options;
  options.filename = (dir_ / "blocker" / "app.log").string();
  RotateFileConfig config;
  config.Filename = options.filename;
  config.Level = Level::Info;
  config.Formatter = std::make_shared<JsonFormatter>(TimeLayout::Rfc3339);
  RotateFileHook hook(config, std::make_shared<RotatingFile>(options));
  // fire must report success even while the file cannot be written, since the line still reaches
  // standard error.
  auto fire = [&](const std::string& message) { ASSERT_TRUE(hook.fire(LogEntry{Level::Info, message, kT0}).ok()); };

  fire("one");
  fire("two");
  auto lines = writes();
  // One notice followed by the two lines. The second failure adds no notice of its own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(options.filename), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Not a directory"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].starts_with(R"({"level":"error","message":")")) << lines[0];
  EXPECT_TRUE(isLine(lines[1], R"({"level":"info","message":"one")", isRfc3339)) << lines[1];
  EXPECT_TRUE(isLine(lines[2], R"({"level":"info","message":"two")", isRfc3339)) << lines[2];

  // With the blocking file gone, the writer can create the directory and open the log on the next
  // line.
  fs::remove(dir_ / "blocker");
  fire("three");
  fire("four");
  lines = writes();
  // The captured writes add up over the test: the three from before plus one notice of recovery,
  // this time at info level. The lines "three" and "four" went to the file.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find(options.filename), std::string::npos) << lines[3];
  EXPECT_TRUE(lines[3].starts_with(R"({"level":"info","message":")")) << lines[3];
  std::string content = readFile(options.filename);
  const size_t firstEnd = content.find('\n') + 1;
  EXPECT_TRUE(isLine(content.substr(0, firstEnd), R"({"level":"info","message":"three")", isRfc3339)) << content;
  EXPECT_TRUE(isLine(content.substr(firstEnd), R"({"level":"info","message":"four")", isRfc3339)) << content;
}

// A line longer than the file's size limit is lost, as always, without
// turning to standard error.
TEST_F(LoggerFileTest, OverlongLineIsLostWithoutFallingBack) {
  RotatingFileOptions options;
  options.filename = (dir_ / "app.log").string();
  options.maxSizeBytes = 100;
  RotateFileConfig config;
  config.Filename = options.filename;
  config.Level = Level::Info;
  config.Formatter = std::make_shared<JsonFormatter>(TimeLayout::Rfc3339);
  RotateFileHook hook(config, std::make_shared<RotatingFile>(options));
  ASSERT_TRUE(hook.fire(LogEntry{Level::Info, std::string(200, 'x'), kT0}).ok());
  EXPECT_TRUE(writes().empty());
  // The line is refused before the file is opened, so not even an empty file appears.
  EXPECT_FALSE(fs::exists(options.filename));
}

TEST_F(LoggerTest, UnknownLevelWordIsAnErrorAndChangesNothing) {
  // Gives the logger a known level, so that the check after the failed call can show it was kept.
  log::setLevel(Level::Debug);
  auto init = InitLogger(loggerConfig("verbose").LoggerConfig);
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.error(), "not a valid log level: \"verbose\"");
  EXPECT_EQ(log::level(), Level::Debug);
  EXPECT_TRUE(writes().empty());
}

// Ending the process is the entry point's business: a fatal or panic line is
// only written, and filtered like any other.
TEST_F(LoggerTest, FatalAndPanicLinesOnlyLog) {
  ASSERT_TRUE(InitLogger(loggerConfig("info").LoggerConfig).ok());
  log::logf(Level::Fatal, "cannot listen on %s", "127.0.0.1:1");
  log::logf(Level::Panic, "panicked");
  auto w = writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(isLine(w[0], R"({"level":"fatal","message":"cannot listen on 127.0.0.1:1")", isRfc822)) << w[0];
  EXPECT_TRUE(isLine(w[1], R"({"level":"panic","message":"panicked")", isRfc822)) << w[1];
  writes_.clear();
  // Panic is the most severe level, so even a fatal line is now filtered out.
  log::setLevel(Level::Panic);
  log::logf(Level::Fatal, "quiet");
  EXPECT_TRUE(writes().empty());
}

}  // namespace
}  // namespace proxy
