#pragma once
// The inbound server serving one handler on one loop in a thread of its own,
// stopped and joined when the object goes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http/http_server.h"

namespace zrstest {

class ServerThread {
 public:
  // Fails the calling test when the server cannot listen.
  ServerThread(proxy::http::Handler handler, const std::optional<proxy::http::TlsSettings>& tls = std::nullopt,
               proxy::http::ServerLimits limits = {});
  // For handlers that need what lives on the server's loop (an outbound
  // client): made from the loop before serving starts.
  using HandlerFactory = std::function<proxy::http::Handler(boost::asio::io_context& loop)>;
  explicit ServerThread(const HandlerFactory& make, const std::optional<proxy::http::TlsSettings>& tls = std::nullopt,
                        proxy::http::ServerLimits limits = {});
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void start(const HandlerFactory& make, const std::optional<proxy::http::TlsSettings>& tls,
             proxy::http::ServerLimits limits);

  std::unique_ptr<proxy::http::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace zrstest
