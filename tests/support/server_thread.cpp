/*
 * Runs an inbound server with one loop on a thread of its own. Both constructors go through start,
 * which listens on a free local port, builds the handler and launches the thread; the destructor
 * stops the server before joining.
 */
#include "support/server_thread.h"

#include <gtest/gtest.h>

#include <vector>

namespace zrstest {

ServerThread::ServerThread(proxy::http::Handler handler, const std::optional<proxy::http::TlsSettings>& tls,
                           proxy::http::ServerLimits limits) {
  // Capturing by reference is enough, because start calls the factory once, before this
  // constructor returns.
  start([&handler](boost::asio::io_context&) { return std::move(handler); }, tls, limits);
}

ServerThread::ServerThread(const HandlerFactory& make, const std::optional<proxy::http::TlsSettings>& tls,
                           proxy::http::ServerLimits limits) {
  start(make, tls, limits);
}

void ServerThread::start(const HandlerFactory& make, const std::optional<proxy::http::TlsSettings>& tls,
                         proxy::http::ServerLimits limits) {
  auto listening = proxy::http::Server::listen("127.0.0.1:0", tls, 1, limits);
  if (!listening) {
    ADD_FAILURE() << "server cannot listen: " << listening.error();
    return;
  }
  server_ = std::move(listening).value();
  port_ = server_->port();
  // make runs here on the calling thread, before the new one starts.
  thread_ = std::thread([server = server_.get(), handler = make(server_->loop(0))]() mutable {
    std::vector<proxy::http::Handler> handlers{std::move(handler)};
    (void)server->run(std::move(handlers));
  });
}

ServerThread::~ServerThread() {
  // Null after a failed listen, when no thread was started.
  if (!server_) return;
  server_->stop();
  thread_.join();
}

}  // namespace zrstest
