#pragma once
// A log file that is moved aside when it grows past a size limit. Old files
// are kept under "<name>-<UTC time><ext>" and pruned by a background thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"

namespace proxy {

struct RotatingFileOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  std::string filename;
  // A line that would take the file past this many bytes rotates it first.
  int64_t maxSizeBytes = int64_t{20} * 1024 * 1024;
  // Rotated files kept (0 keeps all) and their maximum age (0: no limit).
  int maxBackups = 5;
  int maxAgeDays = 28;
  // Stamps rotated files and decides their age; the system clock when empty.
  Clock clock;
};

class RotatingFile {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  // Stops the pruning thread. In the program the writer lives until exit.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes the bytes as one unit, rotating first when they would take the
  // file past the size limit. The bytes go in whole or not at all: an error
  // (saying why) when they were lost because they are longer than the limit,
  // or the file could not be opened, moved aside or written.
  Result<void> write(std::string_view line);

  int64_t maxSizeBytes() const { return options_.maxSizeBytes; }

  // Blocks until every pruning pass asked for so far has finished, or until
  // the time-out; true when they finished. Lets tests observe pruning.
  bool waitPruned(std::chrono::milliseconds timeout);

  const std::string& filename() const { return options_.filename; }

  // "<dir>/<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" for the given instant, in UTC.
  static std::string backupName(const std::string& filename, std::chrono::system_clock::time_point t);

 private:
  std::chrono::system_clock::time_point now() const;
  Result<void> openExistingOrNew(size_t lineSize);
  Result<void> openNew();
  Result<void> rotate();
  void closeFile();
  void wakePruner();
  void pruneLoop();
  void prune();

  const RotatingFileOptions options_;
  std::string dir_;
  std::string stem_;  // base name without extension, plus the hyphen
  std::string ext_;

  std::mutex writeMu_;  // guards fd_ and size_; held for a whole write
  int fd_ = -1;
  int64_t size_ = 0;

  // The pruner never takes writeMu_, so a slow directory scan cannot hold up
  // logging. Order when both are held: writeMu_ then pruneMu_.
  std::mutex pruneMu_;
  std::condition_variable pruneWake_;
  std::condition_variable pruneDone_;
  uint64_t pruneRequested_ = 0;
  uint64_t pruneCompleted_ = 0;
  bool stopping_ = false;
  std::thread pruner_;
};

}  // namespace proxy
