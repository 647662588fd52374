// Notices to the service manager: the datagram it reads, for path and
// abstract sockets, and the program's READY=1 / STOPPING=1 around its life.
#include "app/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/program.h"

namespace proxy {
namespace {

// The manager's end: a datagram socket bound to a path, or to an abstract
// name when it starts with '@'.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const bool abstract = name.front() == '@';
    if (abstract) address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~ManagerSocket() { ::close(fd_); }
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  bool bound() const { return bound_; }
  // The next notice, or "" when none comes within timeoutMs.
  std::string next(int timeoutMs = 10000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return "";
    std::vector<char> buffer(4096);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(ServiceNotify, ReachesPathAndAbstractSockets) {
  zrstest::TempDir dir;
  const std::vector<std::string> names = {dir.path() + "/notify", "@zrs-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound());
    auto told = notifyServiceManager(name, "READY=1");
    ASSERT_TRUE(told.ok()) << told.error();
    EXPECT_TRUE(*told);
    EXPECT_EQ(manager.next(), "READY=1");
  }
}

TEST(ServiceNotify, NoSocketIsNothingToDoAndABadOneAnError) {
  auto none = notifyServiceManager("", "READY=1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  zrstest::TempDir dir;
  const std::string cases[] = {
      "relative/notify",             // neither a path nor an abstract name
      dir.path() + "/nobody-there",  // nothing bound
      "/" + std::string(200, 'x'),   // longer than a socket address holds
  };
  for (const auto& name : cases) {
    auto told = notifyServiceManager(name, "READY=1");
    EXPECT_FALSE(told.ok()) << name;
  }
}

// The program says READY=1 once its listener answers, and STOPPING=1 when
// asked to stop, before it ends.
TEST(ServiceNotify, ProgramNotifiesReadyWhenListeningAndStoppingOnSigterm) {
  zrstest::TempDir dir;
  const std::string name = dir.path() + "/notify";
  ManagerSocket manager(name);
  ASSERT_TRUE(manager.bound());
  zrstest::Program program("http://127.0.0.1:9/w", {{"NOTIFY_SOCKET", name}});
  program.start();
  ASSERT_EQ(manager.next(), "READY=1");
  EXPECT_EQ(zrstest::httpRequest(program.port(), {.method = "GET", .target = "/-/healthy"}).status, 200);
  auto ended = program.process().stop(std::chrono::seconds(10));
  EXPECT_EQ(manager.next(), "STOPPING=1");
  EXPECT_TRUE(ended.exited && ended.code == 0) << ended.describe();
}

}  // namespace
}  // namespace proxy
