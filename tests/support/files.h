#pragma once
// Scratch files for tests.
#include <sys/types.h>

#include <string>

namespace zrstest {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away. Not copyable; movable.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Writes text to path (create or truncate) and sets its permission bits;
// throws std::runtime_error on failure.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);
// Whole content of path; throws std::runtime_error when it cannot be read.
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

}  // namespace zrstest
