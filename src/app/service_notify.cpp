/*
 * Sends a short state text as one datagram to a Unix socket named by the caller or by the
 * environment. The name is checked and turned into an address first; then a socket is opened, used
 * once and closed, so nothing is kept between calls.
 */
#include "app/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace proxy {

Result<bool> notifyServiceManager(std::string_view socketName, std::string_view state) {
  if (socketName.empty()) return false;
  // Zeroed, so the byte after a copied path is already its NUL terminator.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract socket's name starts with a NUL byte where the text has '@'.
  const bool abstract = socketName.front() == '@';
  if (!abstract && socketName.front() != '/') {
    return Error{"NOTIFY_SOCKET \"" + std::string(socketName) + "\" is neither a path nor an abstract socket"};
  }
  // The >= leaves room for that terminator: with Linux's 108-byte sun_path, the longest name
  // accepted is 107 bytes.
  if (socketName.size() >= sizeof(address.sun_path)) {
    return Error{"NOTIFY_SOCKET \"" + std::string(socketName) + "\" is too long"};
  }
  std::memcpy(address.sun_path, socketName.data(), socketName.size());
  if (abstract) address.sun_path[0] = '\0';
  // A path is NUL-terminated; an abstract name is exactly as long as it is.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{std::string("notification socket: ") + std::strerror(errno)};
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  // Saved at once, because close may overwrite errno.
  const int sendError = errno;
  ::close(fd);
  if (sent < 0) return Error{"notifying " + std::string(socketName) + ": " + std::strerror(sendError)};
  return true;
}

// An unset variable becomes an empty name, for which the other overload returns false without
// opening a socket.
Result<bool> notifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return notifyServiceManager(name ? std::string_view(name) : std::string_view(), state);
}

}  // namespace proxy
