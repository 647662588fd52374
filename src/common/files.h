#pragma once
// Reading a whole file with plain system calls, leaving the wording of a
// failure to the caller.
#include <cstddef>
#include <limits>
#include <string>

namespace proxy {

struct FileContent {
  std::string text;
  // On failure the step that failed ("open" or "read") and its errno.
  const char* failedStep = nullptr;
  int errorNumber = 0;
  // The file holds more than the limit; text is then cut.
  bool tooLarge = false;

  bool ok() const { return failedStep == nullptr && !tooLarge; }
};

// Reads until end of file, retrying interrupted reads; stops as soon as more
// than maxBytes have been read.
FileContent readWholeFile(const std::string& path, size_t maxBytes = std::numeric_limits<size_t>::max());

}  // namespace proxy
