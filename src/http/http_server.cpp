#include "http/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/strings.h"
#include "common/url.h"
#include "http/session.h"
#include "http/tls_server_context.h"
#include "log/logger.h"
#include "log/stdlog.h"

namespace proxy::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// How often a stopping server looks whether its connections are gone.
constexpr auto kStopPoll = std::chrono::milliseconds(50);
// After the grace period, how long closed connections get to wind down.
constexpr auto kStopLinger = std::chrono::seconds(1);
// Connections waiting for a request that are closed, across all loops, each
// time accepting finds no descriptor left (as many as nginx frees then).
constexpr size_t kReclaimedPerShortage = 32;
// The pauses between attempts to accept after a temporary failure: short
// while closing waiting connections frees descriptors, and never so long
// that a new client waits much more than a second.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(500);

const char* splitFailure(HostPortError error) {
  switch (error) {
    case HostPortError::MissingPort:
      return "missing port in address";
    case HostPortError::MissingBracket:
      return "missing ']' in address";
    case HostPortError::TooManyColons:
      break;
  }
  return "too many colons in address";
}

Result<tcp::endpoint> resolveListenAddress(const std::string& address) {
  auto split = splitHostPort(address);
  if (!split) return Error{formatString("address %s: %s", address.c_str(), splitFailure(split.error()))};
  const std::string& host = split->host;
  const std::string& port = split->port;
  unsigned long portNumber = 0;
  // Compared as characters: isdigit on a plain char is undefined for bytes
  // from 0x80 on.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), digit) ||
      (portNumber = std::stoul(port)) > 65535)
    return Error{formatString("address %s: invalid port", address.c_str())};
  auto portValue = static_cast<unsigned short>(portNumber);
  if (host.empty()) return tcp::endpoint(tcp::v6(), portValue);
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, portValue);
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty())
    return Error{formatString("lookup %s: %s", host.c_str(), ec ? lowerFirst(ec.message()).c_str() : "no such host")};
  // Prefer IPv4, as most resolvers of "localhost" are meant.
  for (const auto& entry : results)
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  return results.begin()->endpoint();
}

bool outOfDescriptors(const error_code& ec) { return ec == asio::error::no_descriptors || ec.value() == ENFILE; }

bool temporaryAcceptError(const error_code& ec) {
  return outOfDescriptors(ec) || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again;
}

// An event loop whose pending work can be destroyed before the loop itself.
class LoopIo : public asio::io_context {
 public:
  using asio::io_context::io_context;
  // Destroys what still waits on the loop; objects of the loop (sockets,
  // timers) may still be destroyed afterwards.
  void destroyPending() { shutdown(); }
};

// Goes once run() has returned (its threads are joined), in this order:
// the connections still waiting on the loop (cut at the end of a stop, whose
// frames refer to the context and the handler), then the handler (whose
// outbound client's sockets belong to the loop), the context, the loop.
struct Loop {
  LoopIo io{1};
  LoopContext context;
  Handler handler;
  // Kept up to date on the loop's thread, read by the stopping one.
  std::atomic<size_t> live{0};

  Loop() = default;
  ~Loop() { io.destroyPending(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
};

}  // namespace

Task<bool> ResponseWriter::answer(int status, const HeaderMap& headers, std::string_view body) {
  // Each await is a statement of its own: GCC 12 miscompiles a coroutine
  // with co_await inside a condition or a co_return.
  bool ok = writeHead(status, headers, body.size());
  if (!ok) co_return false;
  ok = co_await write(body);
  if (!ok) co_return false;
  ok = co_await finish();
  co_return ok;
}

struct Server::Impl {
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;  // on loop 0
  std::string address;
  ServerLimits limits;
  std::optional<asio::steady_timer> stopTimer;
  std::chrono::steady_clock::time_point stopDeadline;
  bool stopping = false;
  bool cutDone = false;
  std::atomic<size_t> cut{0};
  std::mutex failureMutex;
  std::optional<std::string> failure;

  Task<void> accept();
  void serve(size_t index, tcp::socket socket);
  void beginStop();
  void pollStop();
};

void Server::Impl::serve(size_t index, tcp::socket socket) {
  Loop& loop = *loops[index];
  loop.live.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(loop.io, serveConnection(std::move(socket), loop.context), [&loop](const std::exception_ptr& e) {
    loop.live.fetch_sub(1, std::memory_order_relaxed);
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& fault) {
      log::errorf("http: connection fault: %s", fault.what());
    }
  });
}

Task<void> Server::Impl::accept() {
  std::chrono::milliseconds delay(0);
  size_t next = 0;
  asio::steady_timer pause(loops[0]->io);
  for (;;) {
    // Round robin: the connection is made on the loop that will serve it.
    const size_t index = next;
    next = (next + 1) % loops.size();
    Loop& target = *loops[index];
    error_code ec;
    tcp::socket socket(target.io);
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (stopping) co_return;
    if (ec) {
      if (!temporaryAcceptError(ec)) {
        std::lock_guard lock(failureMutex);
        failure = formatString("accept tcp %s: %s", address.c_str(), ec.message().c_str());
        co_return;
      }
      // Descriptors come back from connections that only wait: each loop
      // closes its share, those waiting longest first.
      if (outOfDescriptors(ec)) {
        const size_t share = (kReclaimedPerShortage + loops.size() - 1) / loops.size();
        for (auto& loop : loops)
          asio::post(loop->io, [l = loop.get(), share] { l->context.connections.closeWaiting(share); });
      }
      delay = delay.count() == 0 ? kFirstAcceptPause : std::min(delay * 2, kLongestAcceptPause);
      stdlog::printLine("http: Accept error: %s; retrying in %lldms", ec.message().c_str(),
                        static_cast<long long>(delay.count()));
      pause.expires_after(delay);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    serve(index, std::move(socket));
  }
}

void Server::Impl::beginStop() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor->close(ignored);
  stopDeadline = std::chrono::steady_clock::now() + limits.stopGrace;
  for (auto& loop : loops) asio::post(loop->io, [l = loop.get()] { l->context.connections.beginStop(); });
  stopTimer.emplace(loops[0]->io);
  pollStop();
}

void Server::Impl::pollStop() {
  size_t live = 0;
  for (auto& loop : loops) live += loop->live.load(std::memory_order_relaxed);
  if (live == 0) {
    for (auto& loop : loops) loop->io.stop();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // What closing could not end (a handler that ignores its client's leaving)
  // is dropped with the loops.
  if (now >= stopDeadline + kStopLinger) {
    for (auto& loop : loops) loop->io.stop();
    return;
  }
  if (!cutDone && now >= stopDeadline) {
    cutDone = true;
    for (auto& loop : loops)
      asio::post(loop->io, [this, l = loop.get()] { cut.fetch_add(l->context.connections.closeAll()); });
  }
  stopTimer->expires_after(kStopPoll);
  stopTimer->async_wait([this](const error_code& ec) {
    if (!ec) pollStop();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::listen(const std::string& address, const std::optional<TlsSettings>& tls,
                                               size_t loops, ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->address = address;
  impl->limits = limits;
  if (tls) {
    auto made = makeTlsServerContext(*tls);
    if (!made) return Error{made.error()};
    impl->tls = std::move(made).value();
  }
  auto endpoint = resolveListenAddress(address);
  if (!endpoint) return Error{formatString("listen tcp %s: %s", address.c_str(), endpoint.error().c_str())};

  for (size_t i = 0; i < std::max<size_t>(loops, 1); ++i) {
    auto loop = std::make_unique<Loop>();
    loop->context.limits = limits;
    loop->context.tls = impl->tls.get();
    impl->loops.push_back(std::move(loop));
  }
  impl->acceptor = std::make_unique<tcp::acceptor>(impl->loops[0]->io);
  auto& acceptor = *impl->acceptor;
  error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec && endpoint->protocol() == tcp::v6() && endpoint->address().is_unspecified())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    acceptor.bind(*endpoint, ec);
    if (ec) return Error{formatString("listen tcp %s: bind: %s", address.c_str(), lowerFirst(ec.message()).c_str())};
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{formatString("listen tcp %s: %s", address.c_str(), lowerFirst(ec.message()).c_str())};
  return std::make_unique<Server>(std::move(impl));
}

size_t Server::loopCount() const { return impl_->loops.size(); }

asio::io_context& Server::loop(size_t i) { return impl_->loops.at(i)->io; }

uint16_t Server::port() const {
  error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

Result<void> Server::run(std::vector<Handler> handlers) {
  auto& impl = *impl_;
  if (handlers.size() != impl.loops.size()) return Error{"http: one handler per loop is needed"};
  for (size_t i = 0; i < impl.loops.size(); ++i) {
    impl.loops[i]->handler = std::move(handlers[i]);
    impl.loops[i]->context.handler = &impl.loops[i]->handler;
  }
  // Keeps every loop running while it has no connection.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& loop : impl.loops) work.push_back(asio::make_work_guard(loop->io));
  asio::co_spawn(impl.loops[0]->io, impl.accept(), [this](const std::exception_ptr&) {
    // Accepting ended for good: a failure ends the service.
    if (!impl_->stopping) {
      for (auto& loop : impl_->loops) loop->io.stop();
    }
  });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl.loops.size(); ++i) threads.emplace_back([&impl, i] { impl.loops[i]->io.run(); });
  impl.loops[0]->io.run();
  for (auto& loop : impl.loops) loop->io.stop();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl.failureMutex);
  if (impl.failure) return Error{*impl.failure};
  return {};
}

void Server::stop() {
  asio::post(impl_->loops[0]->io, [impl = impl_.get()] { impl->beginStop(); });
}

size_t Server::connectionsCut() const { return impl_->cut.load(); }

}  // namespace proxy::http
