/*
 * Checks a log file that moves itself aside under a time-stamped name once the next line would
 * pass its size limit, and that deletes old backups. The fixture gives each test its own directory
 * and a clock that moves only when told to, which makes backup names predictable. Pruning runs on
 * another thread, so tests that look at its result call waitPruned after the write and before
 * reading the directory. The remaining tests cover refused lines, many writers at once, and a
 * directory or disk that cannot take the data.
 */
#include "log/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace proxy {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using SysTime = std::chrono::system_clock::time_point;
using zrstest::readFile;
using zrstest::writeFile;

// 2025-03-07T08:05:41.123Z
const SysTime kT0 = std::chrono::system_clock::from_time_t(1741334741) + milliseconds(123);

// The mask drops the file type bits and keeps the permissions. A failed stat is recorded as a test
// failure and yields 0; ASSERT_EQ cannot be used in a function that returns a value.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A clock tests can set and advance; read from the pruning thread too.
class FakeClock {
 public:
  // Time is held as whole milliseconds, the precision of backup names, in an atomic so that two
  // threads can use it.
  explicit FakeClock(SysTime t) : ms_(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count()) {}
  SysTime now() const { return SysTime(milliseconds(ms_.load())); }
  void advance(milliseconds d) { ms_ += d.count(); }
  // The returned function points back to this clock, which must outlive any file using it. As a
  // fixture member it outlives files local to a test body.
  RotatingFileOptions::Clock fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<int64_t> ms_;
};

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rotating-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Limits not set here keep their defaults, and the pruning tests rely on those for the number
  // and age of backups.
  RotatingFileOptions options(int64_t maxBytes, const fs::path& name = "app.log") {
    RotatingFileOptions o;
    o.filename = (dir_ / name).string();
    o.maxSizeBytes = maxBytes;
    o.clock = clock_.fn();
    return o;
  }

  // Rotated files in the directory, sorted by name.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n != "app.log" && n.starts_with("app-")) out.push_back(n);
    }
    // Directory order is unspecified. The stamps have a fixed width with the largest unit first,
    // so sorting by name also sorts by time.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  FakeClock clock_{kT0};
};

// The stamp goes before the last extension, so app.tar.gz is split at .gz, and a name without an
// extension gets it at the end.
TEST(RotatingFileName, BackupNameCarriesUtcTimeWithMilliseconds) {
  struct Case {
    std::string filename;
    std::string want;
  } cases[] = {
      {"/var/log/zrs/zel-request-signer.log", "/var/log/zrs/zel-request-signer-2025-03-07T08-05-41.123.log"},
      {"zel-request-signer.log", "zel-request-signer-2025-03-07T08-05-41.123.log"},
      {"logs/app", "logs/app-2025-03-07T08-05-41.123"},
      {"logs/app.tar.gz", "logs/app.tar-2025-03-07T08-05-41.123.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(RotatingFile::backupName(c.filename, kT0), c.want);
  // 123 + 877 milliseconds make a full second, which must carry over to 42.000.
  EXPECT_EQ(RotatingFile::backupName("a.log", kT0 + milliseconds(877)), "a-2025-03-07T08-05-42.000.log");
}

TEST_F(RotatingFileTest, CreatesFileWith0600AndMissingDirectoriesWith0755) {
  RotatingFile f(options(1024, "sub/deeper/app.log"));
  EXPECT_FALSE(fs::exists(dir_ / "sub")) << "nothing opens before the first line";
  ASSERT_TRUE(f.write("one\n"));
  ASSERT_TRUE(f.write("two\n"));
  EXPECT_EQ(readFile(dir_ / "sub/deeper/app.log"), "one\ntwo\n");
  EXPECT_EQ(modeOf(dir_ / "sub/deeper/app.log"), 0600);
  EXPECT_EQ(modeOf(dir_ / "sub"), 0755);
  EXPECT_EQ(modeOf(dir_ / "sub/deeper"), 0755);
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndKeepsItsMode) {
  writeFile(dir_ / "app.log", "old\n");
  // Differs from the 0600 of a newly created file, so a reset of the mode would be noticed.
  fs::permissions(dir_ / "app.log", fs::perms(0640));
  RotatingFile f(options(1024));
  ASSERT_TRUE(f.write("new\n"));
  EXPECT_EQ(readFile(dir_ / "app.log"), "old\nnew\n");
  EXPECT_EQ(modeOf(dir_ / "app.log"), 0640);
  EXPECT_TRUE(backups().empty());
}

TEST_F(RotatingFileTest, RotatesBeforeTheLineThatWouldPassTheLimit) {
  RotatingFile f(options(100));
  const std::string first(90, 'a'), exact(8, 'b');  // 91 + 9 bytes
  ASSERT_TRUE(f.write(first + "\n"));
  ASSERT_TRUE(f.write(exact + "\n"));  // exactly at the limit: no rotation
  EXPECT_TRUE(backups().empty());
  // A mode unlike the default shows that the new file copies it from the old one.
  fs::permissions(dir_ / "app.log", fs::perms(0640));
  // Changing a file's owner normally needs root, so ownership is checked only then.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir_ / "app.log").c_str(), 4242, 4343), 0);
  }

  // The file is full at 100 bytes, so these two bytes force the rotation.
  ASSERT_TRUE(f.write("c\n"));
  const std::string backup = "app-2025-03-07T08-05-41.123.log";
  ASSERT_EQ(backups(), std::vector<std::string>{backup});
  EXPECT_EQ(readFile(dir_ / backup), first + "\n" + exact + "\n");
  EXPECT_EQ(readFile(dir_ / "app.log"), "c\n");
  // The new file takes over the moved file's permissions, owner and group.
  EXPECT_EQ(modeOf(dir_ / "app.log"), 0640);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
}

// The bytes already in the file count towards the limit: 95 + 11 is more than 100, so the old
// content moves to a backup before the first write.
TEST_F(RotatingFileTest, ExistingFileNearTheLimitIsRotatedAtFirstOpen) {
  writeFile(dir_ / "app.log", std::string(95, 'x'));
  RotatingFile f(options(100));
  ASSERT_TRUE(f.write("0123456789\n"));
  EXPECT_EQ(readFile(dir_ / "app.log"), "0123456789\n");
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(readFile(dir_ / backups()[0]), std::string(95, 'x'));
}

// Eleven bytes are refused before a file is created, while exactly ten are accepted. A refused
// line must not rotate the full file either, since a new file could not hold it.
TEST_F(RotatingFileTest, RefusesALineLongerThanTheLimit) {
  RotatingFile f(options(10));
  EXPECT_FALSE(f.write("0123456789X"));
  EXPECT_FALSE(fs::exists(dir_ / "app.log"));
  EXPECT_TRUE(f.write("0123456789"));
  EXPECT_FALSE(f.write(std::string(11, 'y')));
  EXPECT_EQ(readFile(dir_ / "app.log"), "0123456789");
  EXPECT_TRUE(backups().empty());
}

// Each line fills the file, so the second and third both rotate at the same clock time. The later
// backup takes the next millisecond, .124, instead of replacing the one that holds "aaa".
TEST_F(RotatingFileTest, RotationsInTheSameMillisecondLoseNothing) {
  RotatingFile f(options(4));  // the clock never moves
  for (std::string line : {"aaa\n", "bbb\n", "ccc\n"}) ASSERT_TRUE(f.write(line));
  EXPECT_EQ(backups(),
            (std::vector<std::string>{"app-2025-03-07T08-05-41.123.log", "app-2025-03-07T08-05-41.124.log"}));
  EXPECT_EQ(readFile(dir_ / "app-2025-03-07T08-05-41.123.log"), "aaa\n");
  EXPECT_EQ(readFile(dir_ / "app-2025-03-07T08-05-41.124.log"), "bbb\n");
  EXPECT_EQ(readFile(dir_ / "app.log"), "ccc\n");
}

TEST_F(RotatingFileTest, SixRotationsKeepTheFiveNewestBackups) {
  RotatingFile f(options(4));
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i) {
    // Every write after the first rotates, and the clock stands still until the end of the round,
    // so the backup's name can be worked out beforehand.
    if (i > 0) names.push_back(RotatingFile::backupName("app.log", clock_.now()));
    ASSERT_TRUE(f.write(std::to_string(i) + "..\n"));
    // Lets pruning finish before the clock moves on and the next rotation starts.
    ASSERT_TRUE(f.waitPruned(milliseconds(5000)));
    clock_.advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(names.size(), 6u);
  // names[0], the backup holding "0..", is the oldest of six and is gone; names[1] to names[5]
  // hold "1.." to "5..".
  EXPECT_EQ(backups(), std::vector<std::string>(names.begin() + 1, names.end()));
  EXPECT_EQ(readFile(dir_ / names[1]), "1..\n");
  EXPECT_EQ(readFile(dir_ / "app.log"), "6..\n");
}

// Opening the file is enough to start pruning; no rotation takes place. The backup of 29 days goes
// and the one of 27 days stays. Files that do not match the backup pattern exactly must survive,
// even if their names carry an old date.
TEST_F(RotatingFileTest, FirstOpenPrunesBackupsOlderThanTheAgeLimit) {
  const std::string old29 = RotatingFile::backupName("app.log", kT0 - std::chrono::hours(24 * 29));
  const std::string young27 = RotatingFile::backupName("app.log", kT0 - std::chrono::hours(24 * 27));
  const std::vector<std::string> strangers = {
      "app-2024-01-01T00-00-00.000.txt",  // other extension
      "other-2024-01-01T00-00-00.000.log",
      "app-2024-13-01T00-00-00.000.log",  // no such month
      "app-2024-01-01 00-00-00.000.log",   "app-notatime.log",
  };
  for (const auto& n : strangers) writeFile(dir_ / n, "keep");
  writeFile(dir_ / old29, "old");
  writeFile(dir_ / young27, "young");

  RotatingFile f(options(1024));
  ASSERT_TRUE(f.write("line\n"));
  ASSERT_TRUE(f.waitPruned(milliseconds(5000)));
  EXPECT_FALSE(fs::exists(dir_ / old29));
  EXPECT_TRUE(fs::exists(dir_ / young27));
  for (const auto& n : strangers) EXPECT_TRUE(fs::exists(dir_ / n)) << n;
}

TEST_F(RotatingFileTest, LinesFromConcurrentWritersNeverInterleave) {
  RotatingFileOptions o = options(4096);
  o.clock = nullptr;  // real time, so rotations crowd into the same milliseconds
  // Zero turns off the limits on number and age. A pruned backup would take its lines with it and
  // spoil the count at the end.
  o.maxBackups = 0;
  o.maxAgeDays = 0;
  RotatingFile f(o);
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths vary so that rotation points fall at different places.
        std::string line = "t" + std::to_string(t) + " i" + std::to_string(i) + " " +
                           std::string(static_cast<size_t>(10 + (i * 7 + t) % 90), static_cast<char>('a' + t)) + "\n";
        if (!f.write(line)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::map<int, std::set<int>> seen;
  size_t files = 0;
  // Goes through the current file and the backups alike, since together they must hold each line
  // once.
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    std::string content = readFile(e.path());
    EXPECT_LE(content.size(), 4096u) << e.path();
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
      int t = -1, i = -1;
      char rest[128] = {};
      // The width of 127 leaves room in rest for the terminating zero.
      ASSERT_EQ(std::sscanf(line.c_str(), "t%d i%d %127s", &t, &i, rest), 3) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      // Length and letter follow from the two numbers, and each thread has its own letter, so
      // foreign or missing bytes show up.
      EXPECT_EQ(std::string(rest), std::string(static_cast<size_t>(10 + (i * 7 + t) % 90), static_cast<char>('a' + t)))
          << line;
      EXPECT_TRUE(seen[t].insert(i).second) << "duplicate " << line;
    }
  }
  // Proves that rotation really took place: 3200 lines of at least 17 bytes make 54400 bytes, more
  // than thirteen files of 4096.
  EXPECT_GT(files, 10u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t].size(), static_cast<size_t>(kLines)) << "thread " << t;
}

// A failed open is not final. Each write tries again, so the file and its directory appear as soon
// as the obstacle is gone.
TEST_F(RotatingFileTest, UnusableDirectoryLosesLinesQuietly) {
  writeFile(dir_ / "blocker", "a file where a directory should be");
  RotatingFile f(options(1024, "blocker/app.log"));
  EXPECT_FALSE(f.write("lost\n"));
  EXPECT_FALSE(f.write("lost too\n"));
  fs::remove(dir_ / "blocker");
  EXPECT_TRUE(f.write("back\n"));
  EXPECT_EQ(readFile(dir_ / "blocker/app.log"), "back\n");
}

// A full disk takes a line part way: the part is taken back, so the file
// holds only whole lines, and the failure says why. The file size limit of a
// child process stands in for the full disk.
TEST_F(RotatingFileTest, FullDiskNeverLeavesAPartialLine) {
  const std::string first(59, 'a'), second(59, 'b'), third(29, 'c');
  // The limit applies to a whole process, so a child takes it and the test runner stays
  // unaffected. The child reports by exit code, a different one for each failed step, because its
  // assertions would not reach the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    // By default this signal ends the process when the limit is passed; ignored, it lets the write
    // fail with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Lowers only the soft limit; the hard limit stays as read.
    limit.rlim_cur = 100;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
    // A size limit far above 100 bytes keeps rotation out of this test.
    RotatingFile f(options(1 << 20));
    if (!f.write(first + "\n")) _exit(1);
    auto cut = f.write(second + "\n");  // 60 + 60 > 100: 40 bytes fit
    if (cut) _exit(2);
    if (cut.error().find("File too large") == std::string::npos) _exit(3);
    if (readFile(dir_ / "app.log") != first + "\n") _exit(4);
    // Fits only if the 40 bytes of the cut line were removed; otherwise the file would already
    // stand at 100.
    if (!f.write(third + "\n")) _exit(5);  // 60 + 30 fits
    if (readFile(dir_ / "app.log") != first + "\n" + third + "\n") _exit(6);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False if a signal ended the child, as the alarm does after 20 seconds if it hangs.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace proxy
