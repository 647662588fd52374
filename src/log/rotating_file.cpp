/*
 * Appends whole lines to one log file and, when the next line would exceed the size limit, renames
 * the file to a time-stamped backup and starts a new one. write runs under writeMu_, opens the
 * file on first use, rotates if needed and then appends. Opening and rotating also wake a
 * background thread, which deletes backups beyond the count or age limit. That thread shares only
 * counters and a stop flag with the writers, under pruneMu_, so a slow directory scan does not
 * hold up logging.
 */
#include "log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

namespace proxy {
namespace {

using SysTime = std::chrono::system_clock::time_point;

constexpr size_t kStampLength = 23;  // YYYY-MM-DDTHH-MM-SS.mmm

struct NameParts {
  std::string dir;   // empty when the name has no directory part
  std::string stem;  // base name without its extension
  std::string ext;   // from the last dot of the base name, or empty
};

// The extension is sought after the last slash, so a dot in a directory name does not count:
// "/var/log/app.log" gives "/var/log", "app" and ".log". A file directly under the root keeps "/"
// as its directory.
NameParts splitName(const std::string& filename) {
  NameParts p;
  std::string base = filename;
  if (size_t slash = filename.rfind('/'); slash != std::string::npos) {
    p.dir = slash == 0 ? "/" : filename.substr(0, slash);
    base = filename.substr(slash + 1);
  }
  if (size_t dot = base.rfind('.'); dot != std::string::npos) {
    p.stem = base.substr(0, dot);
    p.ext = base.substr(dot);
  } else {
    p.stem = base;
  }
  return p;
}

std::string joinDir(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Written in UTC, so a change of local time cannot put backups out of order. Rounding down, not
// toward zero, keeps the milliseconds from 0 to 999 even before 1970.
std::string formatStamp(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm utc{};
  gmtime_r(&tt, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
  return buf;
}

// The caller must have checked that pos + n lies within s; parseStamp does so by its length test.
bool parseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Parses the stamp written by formatStamp; false for anything else.
bool parseStamp(std::string_view s, SysTime& out) {
  if (s.size() != kStampLength) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.') return false;
  int year, mon, day, hour, min, sec, ms;
  if (!parseDigits(s, 0, 4, year) || !parseDigits(s, 5, 2, mon) || !parseDigits(s, 8, 2, day) ||
      !parseDigits(s, 11, 2, hour) || !parseDigits(s, 14, 2, min) || !parseDigits(s, 17, 2, sec) ||
      !parseDigits(s, 20, 3, ms)) {
    return false;
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  std::time_t tt = timegm(&tm);
  if (tm.tm_mday != day) return false;  // 31 April and the like were normalised
  out = std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(ms);
  return true;
}

// "<what> <path>: <the reason errno gives>".
Error failure(const char* what, const std::string& path, int err) {
  return Error{std::string(what) + " " + path + ": " + std::strerror(err)};
}

// Appends all of data, or nothing: when the file takes only part of it (a full
// disk), the part is cut off again so that no broken line stays behind.
Result<void> writeWhole(int fd, const std::string& path, std::string_view data, int64_t& size) {
  const char* p = data.data();
  size_t left = data.size();
  size_t done = 0;
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns zero sets no errno, so it is reported as a full disk. The code is
      // saved here because the clean-up below may overwrite errno.
      int err = w < 0 ? errno : ENOSPC;
      if (done > 0) {
        // After an append the offset is at the end of what was written. If 30 of 50 bytes went
        // into a file of 100, the end is 130 and the cut goes back to 100.
        off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(fd, end - static_cast<off_t>(done)) != 0) {
          // The part stays; end it so that at least the lines after it read
          // on their own.
          [[maybe_unused]] ssize_t ended = ::write(fd, "\n", 1);
        }
      }
      return failure("write", path, err);
    }
    p += w;
    left -= static_cast<size_t>(w);
    done += static_cast<size_t>(w);
  }
  size += static_cast<int64_t>(done);
  return {};
}

// Creates the directory and any missing parents with mode 0755.
bool makeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  // Starts at 1 to skip a leading slash, then makes each prefix in turn: "/var", "/var/log",
  // "/var/log/app". One that exists already, perhaps made by another process just now, is no
  // failure.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) == 0) {
      ::chmod(part.c_str(), 0755);  // whatever the umask took away
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The dash is part of stem_, so prune can match the fixed text around a stamp directly: "app.log"
// gives "app-" and ".log".
RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {
  NameParts parts = splitName(options_.filename);
  dir_ = parts.dir;
  stem_ = parts.stem + "-";
  ext_ = parts.ext;
}

// The flag is set under the mutex so that the pruner cannot miss it between its test and its
// sleep. Joining waits for a pass in progress, which still uses the members.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard<std::mutex> lock(pruneMu_);
    stopping_ = true;
  }
  pruneWake_.notify_all();
  pruneDone_.notify_all();
  if (pruner_.joinable()) pruner_.join();
  closeFile();
}

std::string RotatingFile::backupName(const std::string& filename, SysTime t) {
  NameParts parts = splitName(filename);
  return joinDir(parts.dir, parts.stem + "-" + formatStamp(t) + parts.ext);
}

// Called from writing threads and from the pruner, so a supplied clock must allow calls from both.
SysTime RotatingFile::now() const { return options_.clock ? options_.clock() : std::chrono::system_clock::now(); }

// A line over the limit is refused before any file is touched, since rotating could not make it
// fit. A failed open or rotation leaves fd_ negative, so the next call starts again from opening.
Result<void> RotatingFile::write(std::string_view line) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (static_cast<int64_t>(line.size()) > options_.maxSizeBytes)
    return Error{"a line of " + std::to_string(line.size()) + " bytes is longer than the size limit of " +
                 options_.filename};
  if (fd_ < 0) {
    auto opened = openExistingOrNew(line.size());
    if (!opened) return opened;
  }
  // The limit itself is allowed: with a limit of 100 and 90 bytes in the file, a line of 10 is
  // appended and one of 11 rotates first.
  if (size_ + static_cast<int64_t>(line.size()) > options_.maxSizeBytes) {
    auto rotated = rotate();
    if (!rotated) return rotated;
  }
  return writeWhole(fd_, options_.filename, line, size_);
}

// The pruner is woken here as well, so old backups are cleared after a start even if no rotation
// follows.
Result<void> RotatingFile::openExistingOrNew(size_t lineSize) {
  wakePruner();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return failure("stat", options_.filename, errno);
  }
  if (st.st_size + static_cast<int64_t>(lineSize) > options_.maxSizeBytes) return rotate();
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return failure("open", options_.filename, errno);
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Moves an existing file aside and creates an empty one with the same mode and owner; with no old
// file the mode is 0600. fd_ and size_ are set at the end, so a failure on the way leaves no file
// open.
Result<void> RotatingFile::openNew() {
  if (!makeDirs(dir_)) return failure("create directory", dir_, errno);
  mode_t mode = 0600;
  bool moved = false;
  struct stat old {};
  if (::stat(options_.filename.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite a backup.
    SysTime t = now();
    std::string backup = backupName(options_.filename, t);
    struct stat taken {};
    // Steps the stamp forward a millisecond at a time until the name is free, for at most 1000
    // steps. lstat also counts a dangling symbolic link as taken.
    for (int i = 0; i < 1000 && ::lstat(backup.c_str(), &taken) == 0; ++i) {
      t += std::chrono::milliseconds(1);
      backup = backupName(options_.filename, t);
    }
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) return failure("rename", options_.filename, errno);
    moved = true;
  } else if (errno != ENOENT) {
    return failure("stat", options_.filename, errno);
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failure("open", options_.filename, errno);
  ::fchmod(fd, mode);  // the umask must not change what the old file had
  if (moved && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // The empty file stays; the next line opens it as an existing file.
    int err = errno;
    ::close(fd);
    return failure("chown", options_.filename, err);
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

// The old descriptor is closed first; kept open, it would follow the renamed file and later lines
// would land in the backup.
Result<void> RotatingFile::rotate() {
  closeFile();
  auto opened = openNew();
  if (!opened) return opened;
  wakePruner();
  return {};
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

// Starts the thread on the first request. The request is counted under the mutex, so one made
// while a pass is running is not lost.
void RotatingFile::wakePruner() {
  {
    std::lock_guard<std::mutex> lock(pruneMu_);
    if (stopping_) return;
    if (!pruner_.joinable()) pruner_ = std::thread([this] { pruneLoop(); });
    ++pruneRequested_;
  }
  pruneWake_.notify_one();
}

// Waits for the requests made up to now, not for later ones: with 3 requested and 2 completed it
// returns once the count reaches 3. False means the time ran out or the object is being destroyed.
bool RotatingFile::waitPruned(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(pruneMu_);
  uint64_t target = pruneRequested_;
  return pruneDone_.wait_for(lock, timeout, [&] { return stopping_ || pruneCompleted_ >= target; }) && !stopping_;
}

void RotatingFile::pruneLoop() {
  std::unique_lock<std::mutex> lock(pruneMu_);
  for (;;) {
    pruneWake_.wait(lock, [&] { return stopping_ || pruneCompleted_ < pruneRequested_; });
    if (stopping_) return;
    // Every wake-up so far is served by this one pass.
    uint64_t target = pruneRequested_;
    // Unlocked during the scan so that writers can still call wakePruner. Their requests raise
    // pruneRequested_ above target, and the loop then makes another pass.
    lock.unlock();
    prune();
    lock.lock();
    pruneCompleted_ = target;
    pruneDone_.notify_all();
  }
}

// Recognises backups by name alone, sorts them newest first and deletes those past the count or
// the age limit. Failures are passed over; what remains is tried again on the next pass.
void RotatingFile::prune() {
  struct Backup {
    SysTime time;
    std::string name;
  };
  std::vector<Backup> backups;
  const std::string dir = dir_.empty() ? "." : dir_;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    // The exact length keeps the prefix, stamp and extension from overlapping and the substr below
    // in range: for "app.log" it is 4 + 23 + 4 = 31.
    if (name.size() != stem_.size() + kStampLength + ext_.size()) continue;
    if (!name.starts_with(stem_) || !name.ends_with(ext_)) continue;
    SysTime t;
    if (!parseStamp(name.substr(stem_.size(), kStampLength), t)) continue;
    std::string path = joinDir(dir_, std::string(name));
    struct stat st {};
    // Directories and symbolic links with a matching name are left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    backups.push_back({t, std::move(path)});
  }
  d.reset();

  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time != b.time ? a.time > b.time : a.name > b.name; });
  size_t keep = backups.size();
  // Zero or less means no limit on the count. With 7 backups and a limit of 5, the entries at 5
  // and 6, the oldest, go.
  if (options_.maxBackups > 0 && keep > static_cast<size_t>(options_.maxBackups)) {
    keep = static_cast<size_t>(options_.maxBackups);
  }
  // Age is measured from the stamp in the name, which is the time of rotation, so copying or
  // touching a backup does not extend its life.
  const SysTime cutoff = now() - std::chrono::hours(24) * options_.maxAgeDays;
  for (size_t i = 0; i < backups.size(); ++i) {
    bool tooOld = options_.maxAgeDays > 0 && backups[i].time < cutoff;
    if (i >= keep || tooOld) ::unlink(backups[i].name.c_str());
  }
}

}  // namespace proxy
