/*
 * Pulls a file into memory in blocks of at most 8 KiB; a failed read leaves the text gathered
 * before it in the result.
 */
#include "common/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace proxy {

FileContent readWholeFile(const std::string& path, size_t maxBytes) {
  FileContent out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    out.failedStep = "open";
    out.errorNumber = errno;
    return out;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.failedStep = "read";
      out.errorNumber = errno;
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
    // Tested after the append, so text may exceed maxBytes by up to one block: with a limit of 10,
    // a 100-byte file is flagged.
    if (out.text.size() > maxBytes) {
      out.tooLarge = true;
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace proxy
