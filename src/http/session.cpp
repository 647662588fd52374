#include "http/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/eager_io.h"
#include "common/fault.h"
#include "common/headers.h"
#include "common/http_date.h"
#include "common/lazy_alarm.h"
#include "common/strings.h"
#include "common/url.h"
#include "http/deadline.h"
#include "http/http_reader.h"
#include "http/status_text.h"
#include "log/logger.h"
#include "log/stdlog.h"

namespace proxy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {

// Large enough for any sane header block or chunk framing, small enough to
// bound memory.
const ReadLimits kLimits{};
// The longest request target a loop keeps parsed for the next request.
constexpr size_t kKeptTargetBytes = 1024;
// Read size on a client connection, so body data arrives in large pieces.
constexpr size_t kReadBufferBytes = 16 * 1024;
// Spare read buffers a loop keeps at most (16 KiB each).
constexpr size_t kSpareBuffers = 32;
// How much of an unread request body is drained to keep the connection.
constexpr uint64_t kDrainLimit = 256 * 1024;
// How long a closing connection reads away what the client still sends.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Read size while lingering: small, as closing connections may be many.
constexpr size_t kLingerReadBytes = 4096;

auto withError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped())
      return formatString("%s:%u", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string().c_str(), ep.port());
    return formatString("[%s]:%u", addr.to_string().c_str(), ep.port());
  }
  return formatString("%s:%u", addr.to_string().c_str(), ep.port());
}

// A body whose framing is broken or passes a limit is the client's fault: it
// gets 400 if no answer has begun, and the connection is closed. A failing
// connection gets nothing.
bool clientFault(const error_code& ec) {
  if (ec.category() == limitCategory()) return true;
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
}

// Only plain chunked framing is understood. Any other transfer coding leaves
// the body's end unknown (or its content undecodable), and guessing would let
// the rest of the connection be read as further requests.
bool onlyChunked(const HeaderMap& headers) {
  int codings = 0;
  for (const auto& [name, value] : headers.entries()) {
    if (name != "Transfer-Encoding") continue;
    for (std::string_view coding : headerListElements(value)) {
      if (toLower(coding) != "chunked") return false;
      ++codings;
    }
  }
  return codings <= 1;
}

// Watches a connection whose request has been read whole while its handler
// waits on something else, and tells the handler when its client left. Bytes
// of a next (pipelined) request end the watch; they are kept for it. On a
// plain connection the end of the client's stream is no leaving: a client may
// half-close after its request (shutdown(SHUT_WR)) and still read the
// answer, so from then on only a reset counts. On TLS the client's
// close_notify, or a connection cut without one, is its leaving.
// Most exchanges end within a few milliseconds, so the socket is only put
// under watch once one has lasted kWatchAfter: asking the reactor costs a
// system call or two per request, which fast exchanges need not pay.
class ClientWatch {
 public:
  static constexpr auto kWatchAfter = std::chrono::milliseconds(50);

  // What a look at the connection found.
  enum class Look {
    Nothing,      // nothing to tell yet
    Ended,        // the client's stream ended; its side may still read
    NextRequest,  // bytes of the next request
    Gone,         // the client left
  };
  using Probe = std::function<Look()>;

  ClientWatch(tcp::socket& socket, Probe probe)
      : socket_(socket),
        state_(std::make_shared<State>(std::move(probe))),
        alarm_(socket.get_executor(), [this] { arm(); }) {}
  ~ClientWatch() { stop(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  void start(Request& request) {
    if (state_->request != nullptr) return;
    state_->request = &request;
    state_->ended = false;
    alarm_.set(kWatchAfter);
  }

  void stop() {
    state_->request = nullptr;
    alarm_.clear();
    if (!state_->waiting) return;
    state_->waiting = false;
    ++state_->generation;  // a wait that completed already but has not run yet is stale
    error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  struct State {
    explicit State(Probe p) : probe(std::move(p)) {}
    Probe probe;
    Request* request = nullptr;  // null: not watching
    bool waiting = false;        // a readiness wait is pending
    bool ended = false;          // the client's stream ended: only a reset is news
    unsigned generation = 0;     // of the wait pending
  };

  // A first look before waiting: on TLS the layer may hold bytes read
  // already that the socket no longer shows.
  void arm() {
    if (state_->request == nullptr || state_->waiting) return;
    if (look(*state_)) wait(socket_, state_);
  }

  // Looks at the connection; true when watching goes on. The handler is told
  // last: it may end the exchange from there.
  static bool look(State& state) {
    const Look found = state.probe();
    if (found == Look::Nothing) return true;
    if (found == Look::Ended) {
      state.ended = true;
      return true;
    }
    Request* request = state.request;
    state.request = nullptr;
    if (found == Look::Gone && request->onClientGone) request->onClientGone();
    return false;
  }

  // The reactor may report readiness that is gone by the time it is looked
  // at; the probe then finds nothing and watching goes on. Once the stream
  // ended, the socket stays readable: only an error (a reset) is waited for.
  static void wait(tcp::socket& socket, const std::shared_ptr<State>& state) {
    state->waiting = true;
    const unsigned generation = ++state->generation;
    const auto what = state->ended ? tcp::socket::wait_error : tcp::socket::wait_read;
    socket.async_wait(what, [state, &socket, generation](const error_code& ec) {
      if (ec || generation != state->generation) return;
      state->waiting = false;
      if (state->request == nullptr) return;
      if (look(*state)) wait(socket, state);
    });
  }

  tcp::socket& socket_;
  std::shared_ptr<State> state_;
  LazyAlarm alarm_;
};

// A plain connection, looked at without taking anything from it.
ClientWatch::Look lookAtSocket(tcp::socket& socket) {
  char probe = 0;
  const ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return ClientWatch::Look::NextRequest;
  if (n == 0) return ClientWatch::Look::Ended;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ClientWatch::Look::Nothing;
  return ClientWatch::Look::Gone;
}

// What one connection keeps between its requests.
template <class Stream>
struct Connection {
  // Known to the loop from here on, for a graceful stop and for closing
  // waiting connections when descriptors run out.
  Connection(Stream& s, tcp::socket& sock, LoopContext& l)
      : stream(s),
        socket(sock),
        loop(l),
        deadline(sock),
        watch(sock, [this] { return look(); }),
        buffer(kLimits.buffer()) {
    entry.socket = &sock;
    loop.connections.add(&entry);
  }
  ~Connection() { loop.connections.remove(&entry); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Stream& stream;
  tcp::socket& socket;
  LoopContext& loop;
  ConnectionDeadline deadline;
  ClientWatch watch;
  beast::flat_buffer buffer;
  HttpDateCache date;
  std::string remote;
  std::string head;  // the answer's head, built in place
  LoopConnections::Entry entry;
  bool peerClosed = false;  // the client ended its side: nothing to linger for
  bool writing = false;     // a write to the client is under way
  // The first request's head is due within the head limit from here.
  LazyAlarm::Clock::time_point accepted = LazyAlarm::Clock::now();
  bool firstRequest = true;

  // The head limit for the request about to be read or awaited.
  LazyAlarm::Clock::duration headLimit() const {
    if (firstRequest) return accepted + loop.limits.head - LazyAlarm::Clock::now();
    return loop.limits.head;
  }

  // Writes with the progress limit; false when the connection failed.
  template <class Buffers>
  Task<bool> send(const Buffers& buffers) {
    error_code ec;
    deadline.set(loop.limits.progress);
    writing = true;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      auto rest = writeAtOnce(socket, buffers, ec);
      if (rest) {
        co_await asio::async_write(stream, *rest, withError(ec));
      }
    } else {
      co_await asio::async_write(stream, buffers, withError(ec));
    }
    writing = false;
    deadline.clear();
    co_return !ec;
  }

  // What the client watch sees once the request has been read whole. On TLS
  // that means reading through the layer: what comes is the next request's
  // and stays in the read buffer for it. A read is not mixed into a write
  // under way (the layer's records go one way at a time); the client's
  // leaving then shows in the write itself.
  ClientWatch::Look look() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return lookAtSocket(socket);
    } else {
      if (writing) return ClientWatch::Look::Nothing;
      const size_t room = beast::read_size(buffer, kReadBufferBytes);
      if (room == 0) return ClientWatch::Look::NextRequest;
      error_code ec;
      const size_t n = stream.read_some(buffer.prepare(room), ec);
      buffer.commit(n);
      if (n > 0) return ClientWatch::Look::NextRequest;
      if (ec == asio::error::would_block || ec == asio::error::try_again) return ClientWatch::Look::Nothing;
      // close_notify, a cut without one, or a failure.
      return ClientWatch::Look::Gone;
    }
  }
};

template <class Stream>
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(Connection<Stream>& c, bool headRequest, int version, bool keepAlive)
      : c_(c), headRequest_(headRequest), version_(version), close_(!keepAlive) {}

  bool writeHead(int status, const HeaderMap& headers, std::optional<uint64_t> contentLength) override {
    if (state_ != State::Idle) return false;
    if (c_.loop.connections.stopping()) close_ = true;
    if (status < 100 || status > 999) status = 500;
    using namespace std::string_view_literals;
    // Codings other than chunked that the body still carries: declared
    // before this hop's own framing (chunked is this hop's alone).
    std::string codings;
    size_t size = 160;
    for (const auto& [name, value] : headers.entries()) {
      size += name.size() + value.size() + 4;
      if (name == "Transfer-Encoding" && !breaksHead(value)) {
        for (std::string_view coding : headerListElements(value))
          if (toLower(coding) != "chunked") codings.append(codings.empty() ? ""sv : ", "sv).append(coding);
      }
    }
    const std::string reason = statusText(status);
    PieceWriter head(c_.head, size + reason.size() + codings.size());
    head << "HTTP/1.1 "sv;
    head.number(static_cast<uint64_t>(status)) << ' ' << reason << "\r\n"sv;
    for (const auto& [name, value] : headers.entries()) {
      if (isHopByHopHeader(name) || name.starts_with("Proxy-") || name == "Content-Length") continue;
      // Nothing may split the answer's head.
      if (breaksHead(name) || breaksHead(value)) continue;
      head << name << ": "sv << value << "\r\n"sv;
    }
    if (!headers.has("Date")) head << "Date: "sv << c_.date.now() << "\r\n"sv;
    bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    if (contentLength && bodyAllowed) {
      head << "Content-Length: "sv;
      head.number(*contentLength) << "\r\n"sv;
      length_ = *contentLength;
      framing_ = headRequest_ ? Framing::None : Framing::Length;
    } else if (!bodyAllowed || headRequest_) {
      framing_ = Framing::None;
    } else if (version_ >= 11) {
      head << "Transfer-Encoding: "sv << codings << (codings.empty() ? ""sv : ", "sv) << "chunked\r\n"sv;
      framing_ = Framing::Chunked;
    } else {
      // An HTTP/1.0 client learns the end of the body from the closed
      // connection; it is never sent Transfer-Encoding, which it does not know.
      framing_ = Framing::UntilClose;
      close_ = true;
    }
    if (close_) {
      head << "Connection: close\r\n"sv;
    } else if (version_ < 11) {
      head << "Connection: keep-alive\r\n"sv;
    }
    head << "\r\n"sv;
    // Goes out with the first body piece or the end.
    state_ = State::HeadPending;
    return true;
  }

  Task<bool> write(std::string_view data) override {
    if (!answering()) co_return false;
    if (framing_ == Framing::None || data.empty()) co_return true;
    if (framing_ == Framing::Length) {
      if (written_ + data.size() > length_) {
        // More than announced: send what was promised and give up on the rest.
        data = data.substr(0, static_cast<size_t>(length_ - written_));
        if (!data.empty()) {
          co_await send(data);
        }
        written_ = length_;
        abort();
        co_return false;
      }
      written_ += data.size();
    }
    const bool sent = co_await send(data);
    co_return sent;
  }

  Task<bool> finish() override {
    if (state_ == State::Finished) co_return true;
    if (!answering()) co_return false;
    if (framing_ == Framing::Length && written_ < length_) {
      // Whatever was sent stays; the connection's close tells it is short.
      if (state_ == State::HeadPending) {
        co_await sendPieces(State::Streaming, std::string_view(), std::string_view());
      }
      abort();
      co_return false;
    }
    if (framing_ == Framing::Chunked) {
      const bool sent = co_await sendPieces(State::Finished, std::string_view(), std::string_view("0\r\n\r\n"));
      co_return sent;
    }
    if (state_ == State::HeadPending) {
      const bool sent = co_await sendPieces(State::Finished, std::string_view(), std::string_view());
      co_return sent;
    }
    state_ = State::Finished;
    co_return true;
  }

  void abort() override {
    state_ = State::Failed;
    close_ = true;
  }

  bool retractHead() override {
    if (state_ != State::HeadPending) return false;
    state_ = State::Idle;
    framing_ = Framing::None;
    length_ = 0;
    written_ = 0;
    return true;
  }

  // The request's body broke by the client's fault: the connection ends
  // with this exchange, and an answer already under way (or given) is cut
  // off, as its end could not be told from the fault. An answer not begun
  // is the handler's to give.
  void requestBroke() {
    close_ = true;
    if (state_ != State::Idle) state_ = State::Failed;
  }

  // Answers status with why for a handler that gave no answer; later writes
  // are dropped and the connection is closed.
  Task<void> refuse(int status, std::string why) {
    close_ = true;
    if (state_ == State::Idle) {
      HeaderMap headers;
      headers.set("Content-Type", "text/plain; charset=utf-8");
      co_await answer(status, headers, formatString("%d %s: %s", status, statusText(status).c_str(), why.c_str()));
    }
    state_ = State::Failed;
  }

  bool headWritten() const override { return state_ != State::Idle; }
  bool finished() const { return state_ == State::Finished; }
  bool mustClose() const { return close_ || state_ == State::Failed; }

 private:
  enum class State {
    Idle,         // no head yet
    HeadPending,  // a head is built and goes out with the first piece; it may be taken back
    Streaming,    // the head went out; the body follows
    Finished,     // the answer is complete
    Failed,       // aborted, cut off or the connection failed: nothing more is sent
  };
  // How the answer's body ends.
  enum class Framing {
    None,        // no body (HEAD, 1xx, 204, 304)
    Length,      // Content-Length: length_
    Chunked,     // Transfer-Encoding ends in chunked
    UntilClose,  // an HTTP/1.0 client: the closed connection ends it
  };

  bool answering() const { return state_ == State::HeadPending || state_ == State::Streaming; }

  Task<bool> send(std::string_view data) {
    if (framing_ == Framing::Chunked) {
      std::array<char, 20> size{};
      const int n = std::snprintf(size.data(), size.size(), "%zx\r\n", data.size());
      const bool sent =
          co_await sendPieces(State::Streaming, std::string_view(size.data(), static_cast<size_t>(n)), data, "\r\n");
      co_return sent;
    }
    const bool sent = co_await sendPieces(State::Streaming, std::string_view(), data);
    co_return sent;
  }

  // The pending head (if any), then the given pieces, in one write. The
  // state is next from before the write on, so that nothing run meanwhile
  // sends the head or the end again.
  Task<bool> sendPieces(State next, std::string_view a, std::string_view b, std::string_view c = {}) {
    if (state_ == State::Failed) co_return false;
    const bool withHead = state_ == State::HeadPending;
    std::array<asio::const_buffer, 4> parts{asio::buffer(c_.head.data(), withHead ? c_.head.size() : 0),
                                            asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size()),
                                            asio::buffer(c.data(), c.size())};
    state_ = next;
    const bool sent = co_await c_.send(parts);
    if (!sent) {
      abort();
      co_return false;
    }
    co_return true;
  }

  Connection<Stream>& c_;
  const bool headRequest_;
  const int version_;
  bool close_;  // the connection ends with this exchange
  State state_ = State::Idle;
  Framing framing_ = Framing::None;
  uint64_t length_ = 0;   // with Framing::Length
  uint64_t written_ = 0;  // body bytes accepted, with Framing::Length
};

template <class Stream>
class ParserBody final : public BodyReader {
 public:
  ParserBody(Connection<Stream>& c, RequestParser& parser, size_t headBytes, bool expectContinue,
             StreamWriter<Stream>& writer, ClientWatch& watch, Request& request)
      : c_(c),
        parser_(parser),
        headBytes_(headBytes),
        expectContinue_(expectContinue),
        writer_(writer),
        watch_(watch),
        request_(request) {}

  Task<Result<size_t>> read(char* out, size_t size) override {
    if (ended() || size == 0) co_return size_t{0};
    if (failed_) co_return Error{"http: invalid Read on closed Body"};
    if (expectContinue_ && !continueSent_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      continueSent_ = true;
      const bool sent = co_await c_.send(asio::buffer(kContinue.data(), kContinue.size()));
      if (!sent) {
        failed_ = true;
        co_return Error{"write: broken pipe"};
      }
    }
    while (!ended()) {
      error_code ec;
      size_t got = 0;
      c_.deadline.set(c_.loop.limits.progress);
      if (readsDirect(unparsed_, parser_, c_.buffer)) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(size, *unparsed_));
        if (!readAtOnce(c_.stream, asio::buffer(out, want), got, ec)) {
          got = co_await c_.stream.async_read_some(asio::buffer(out, want), withError(ec));
        }
        *unparsed_ -= got;
        if (ec == asio::error::eof) ec = bhttp::error::partial_message;
      } else {
        // The parser copies body bytes into out; this request's own parser,
        // so its body may be looked at across the read.
        auto& body = parser_.get().body();
        body.data = out;
        body.size = size;
        if (!parser_.chunked() && c_.buffer.size() > 0) {
          // Bytes of it that came with the head: taken without waiting.
          c_.buffer.consume(parser_.put(c_.buffer.data(), ec));
        } else {
          co_await readBodySome(c_.stream, c_.buffer, parser_, headBytes_, kLimits, ec);
        }
        if (ec == bhttp::error::need_buffer) ec = {};
        got = size - body.size;
      }
      c_.deadline.clear();
      if (ec) {
        failed_ = true;
        // The handler learns of it from the error and answers; only the
        // connection's end is settled here.
        if (clientFault(ec)) {
          fault_ = ec.message();
          writer_.requestBroke();
        }
        if (got > 0) co_return got;
        if (c_.deadline.expired()) co_return Error{"i/o timeout"};
        if (ec == bhttp::error::partial_message || ec == asio::error::eof) co_return Error{"unexpected EOF"};
        co_return Error{ec.message()};
      }
      if (ended()) watch_.start(request_);
      if (got > 0) co_return got;
    }
    co_return size_t{0};
  }

  bool ended() const override { return parser_.is_done() || (unparsed_ && *unparsed_ == 0); }

  bool present() const override {
    if (parser_.chunked()) return true;
    auto length = parser_.content_length();
    return length && *length > 0;
  }

  bool continuePending() const { return expectContinue_ && !continueSent_; }
  bool failed() const { return failed_; }
  // Why the client's body broke by its own fault (bad framing, a limit
  // passed); empty otherwise.
  const std::string& fault() const { return fault_; }

 private:
  Connection<Stream>& c_;
  RequestParser& parser_;
  size_t headBytes_;
  bool expectContinue_;
  StreamWriter<Stream>& writer_;
  ClientWatch& watch_;
  Request& request_;
  bool continueSent_ = false;
  bool failed_ = false;
  std::string fault_;
  // Bytes of a body of known length still to come straight from the
  // connection, once it is read that way (readsDirect): the parser's body
  // buffer then still points at an earlier caller's, and it is not fed again.
  std::optional<uint64_t> unparsed_;
};

template <class Stream>
Task<void> writeRaw(Connection<Stream>& c, std::string text) {
  co_await c.send(asio::buffer(text.data(), text.size()));
}

template <class Stream>
Task<void> badRequest(Connection<Stream>& c, int status, std::string_view why) {
  std::string body = formatString("%d %s", status, statusText(status).c_str());
  if (!why.empty()) body += ": " + std::string(why);
  co_await writeRaw(
      c, formatString("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s",
                      status, statusText(status).c_str(), body.c_str()));
}

// The request's path and query from its target; false when the target is
// not one a request may have.
bool targetParts(LoopContext& loop, Request& request) {
  auto& last = loop.lastTarget;
  if (!last || last->target != request.target) {
    auto uri = parseRequestUri(request.target);
    if (!uri) return false;
    // Only a usual target is kept: a huge one would stay in memory until the
    // next, and a query may carry a credential.
    if (request.target.size() > kKeptTargetBytes || !uri->RawQuery.empty()) {
      last.reset();
      request.path = std::move(uri->Path);
      request.rawQuery = std::move(uri->RawQuery);
      return true;
    }
    last = LoopContext::ParsedTarget{request.target, std::move(uri->Path)};
  }
  request.path = last->path;
  request.rawQuery.clear();
  return true;
}

// One request and its answer. True when the connection may carry another.
template <class Stream>
Task<bool> serveRequest(Connection<Stream>& c) {
  RequestParser parser(kLimits);
  error_code ec;
  c.deadline.set(c.headLimit());
  size_t headBytes = co_await readHead(c.stream, c.buffer, parser, kLimits, ec);
  c.deadline.clear();
  c.firstRequest = false;
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::ssl::error::stream_truncated || c.deadline.expired()) {
    co_return false;
  }
  if (ec == bhttp::error::header_limit || ec == makeError(LimitError::FieldTooLarge) ||
      ec == makeError(LimitError::TooManyFields)) {
    co_await badRequest(c, 431, "");
    co_return false;
  }
  if (ec) {
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category())
      co_await badRequest(c, 400, ec.message());
    co_return false;
  }
  auto& msg = parser.get();
  if (!onlyChunked(parser.fields())) {
    co_await badRequest(c, parser.chunked() ? 501 : 400, "unsupported transfer encoding");
    co_return false;
  }
  Request request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  request.version = msg.version();
  request.remoteAddr = c.remote;
  request.headers = std::move(parser.fields());
  if (request.version >= 11 && !request.headers.has("Host")) {
    co_await badRequest(c, 400, "missing required Host header");
    co_return false;
  }
  if (!targetParts(c.loop, request)) {
    co_await badRequest(c, 400, "");
    co_return false;
  }

  bool expectContinue = request.version >= 11 && toLower(request.headers.get("Expect")) == "100-continue";
  StreamWriter<Stream> writer(c, request.method == "HEAD", request.version, parser.keep_alive());
  ClientWatch& watch = c.watch;
  ParserBody<Stream> body(c, parser, headBytes, expectContinue && !parser.is_done(), writer, watch, request);
  request.body = &body;
  c.entry.request = &request;
  // However the handler ends, nothing may point at this request after it.
  struct Forget {
    LoopConnections::Entry& entry;
    ClientWatch& watch;
    ~Forget() {
      watch.stop();
      entry.request = nullptr;
    }
  } forget{c.entry, watch};
  // The client's leaving is watched for once its request is read whole: now
  // when it has no body (or all of it came with the head), else from the
  // body's end.
  if (parser.is_done()) watch.start(request);
  try {
    co_await (*c.loop.handler)(writer, request);
  } catch (const InternalFault& fault) {
    stdlog::printLine("http: internal fault serving %s: %s", c.remote.c_str(), fault.what());
    co_return false;
  } catch (const std::exception& e) {
    log::errorf("http: fault serving %s: %s", c.remote.c_str(), e.what());
    co_return false;
  }
  watch.stop();
  if (writer.headWritten()) {
    if (!writer.finished()) {
      co_await writer.finish();
    }
  } else if (!body.fault().empty()) {
    // A handler that gave no answer to a body the client broke.
    co_await writer.refuse(400, body.fault());
  } else {
    co_await writer.answer(200, {}, "");
  }
  if (writer.mustClose() || body.failed()) co_return false;
  if (!body.ended()) {
    // The handler left body unread: drain a little of it to keep the
    // connection, unless the client still waits for "100 Continue".
    if (body.continuePending()) co_return false;
    std::string sink(16384, '\0');
    uint64_t drained = 0;
    while (!body.ended() && drained <= kDrainLimit) {
      auto n = co_await body.read(sink.data(), sink.size());
      if (!n || *n == 0) break;
      drained += *n;
    }
    if (!body.ended()) co_return false;
  }
  co_return !c.loop.connections.stopping();
}

// A connection about to wait for its next request gives its empty read buffer
// to the loop; one that has bytes to read takes a spare one back.
template <class Stream>
void giveBackBuffer(Connection<Stream>& c) {
  if (c.buffer.capacity() == 0) return;
  auto& spare = c.loop.spareBuffers;
  if (spare.size() < kSpareBuffers && c.buffer.size() == 0) {
    spare.push_back(std::move(c.buffer));
  } else {
    c.buffer.shrink_to_fit();
  }
}

template <class Stream>
void takeBuffer(Connection<Stream>& c) {
  auto& spare = c.loop.spareBuffers;
  if (c.buffer.capacity() == 0 && !spare.empty()) {
    c.buffer = std::move(spare.back());
    spare.pop_back();
  }
  c.buffer.reserve(kReadBufferBytes);
}

// Marks the connection as waiting for a request, so that the loop may close
// it when descriptors run out, and sets how long it may wait: a new
// connection within the head limit from its accept, a kept-alive one within
// the idle limit (none when zero).
template <class Stream>
void startWaiting(Connection<Stream>& c) {
  c.entry.busy = false;
  c.entry.waitingSince = LazyAlarm::Clock::now();
  if (c.firstRequest) {
    c.deadline.set(c.headLimit());
  } else if (c.loop.limits.idle.count() > 0) {
    c.deadline.set(c.loop.limits.idle);
  } else {
    c.deadline.clear();
  }
}

// Waits for the next request's first bytes. False when the client closed the
// connection, its time limit passed or the loop closed it to free a
// descriptor.
// A plain connection reads what is there with the buffer it holds (most
// often the next request came already); when nothing is, the buffer goes back
// to the loop and the connection waits holding none (a new one has none
// yet), and takes one again once the socket is readable. A TLS connection
// cannot wait under its layer: it waits by reading through it.
template <class Stream>
Task<bool> awaitNextRequest(Connection<Stream>& c) {
  if (c.buffer.size() > 0) co_return true;
  error_code ec;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    for (;;) {
      if (c.buffer.capacity() > 0) {
        const size_t n = c.socket.read_some(c.buffer.prepare(kReadBufferBytes), ec);
        c.buffer.commit(n);
        if (!ec) co_return true;
        if (ec == asio::error::eof) c.peerClosed = true;
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
        giveBackBuffer(c);
      }
      if (c.loop.connections.stopping()) co_return false;
      startWaiting(c);
      co_await c.socket.async_wait(tcp::socket::wait_read, withError(ec));
      c.deadline.clear();
      if (ec || !c.socket.is_open()) co_return false;
      c.entry.busy = true;
      // Readable: the read at the top takes what came, or sees the client's
      // end (the buffer goes straight back then); readiness that is gone by
      // now is waited for again.
      takeBuffer(c);
    }
  } else {
    if (c.loop.connections.stopping()) co_return false;
    startWaiting(c);
    takeBuffer(c);
    size_t n = co_await c.stream.async_read_some(c.buffer.prepare(kReadBufferBytes), withError(ec));
    c.deadline.clear();
    c.buffer.commit(n);
    c.entry.busy = true;
    if (ec == asio::error::eof) c.peerClosed = true;
    co_return !ec && n > 0;
  }
}

// Closes the connection so that an answer still in flight reaches the client:
// stop sending, then read away what the client still sends for a short while
// instead of resetting the connection on unread data.
template <class Stream>
Task<void> lingerClose(Connection<Stream>& c) {
  error_code ec;
  // Nothing is left to read from a client that closed its side.
  if (c.peerClosed) {
    c.socket.close(ec);
    co_return;
  }
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    c.buffer.clear();
    c.deadline.set(kLinger);
    size_t total = 0;
    while (total < (1u << 20) && !c.deadline.expired()) {
      size_t n = co_await c.socket.async_read_some(c.buffer.prepare(kLingerReadBytes), withError(ec));
      if (ec || n == 0) break;
      total += n;
    }
    c.deadline.clear();
  }
  c.socket.close(ec);
}

template <class Stream>
Task<void> serveRequests(Connection<Stream>& c) {
  // Requests a client pipelines, answered here without waiting (a refused
  // login, a health check), are read and answered at once: the loop gets a
  // turn every few, so one client cannot hold it.
  LoopTurns turns = LoopTurns::perRequests();
  try {
    for (;;) {
      if (turns.due(1)) {
        co_await giveLoopATurn(c.socket.get_executor());
        // A stop that began meanwhile takes no further request.
        if (c.loop.connections.stopping()) break;
      }
      const bool next = co_await awaitNextRequest(c);
      if (!next) break;
      const bool keep = co_await serveRequest(c);
      if (!keep) break;
    }
  } catch (const std::exception& e) {
    log::errorf("http: connection fault: %s", e.what());
  }
}

}  // namespace

void LoopConnections::beginStop() {
  stopping_ = true;
  for (auto* entry : entries_) {
    if (entry->busy) continue;
    error_code ignored;
    entry->socket->cancel(ignored);
  }
}

size_t LoopConnections::closeWaiting(size_t most) {
  std::vector<Entry*> waiting;
  for (auto* entry : entries_) {
    // A socket closed already is on its way out.
    if (!entry->busy && entry->socket->is_open()) waiting.push_back(entry);
  }
  const size_t n = std::min(most, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n), waiting.end(),
                    [](const Entry* a, const Entry* b) { return a->waitingSince < b->waitingSince; });
  for (size_t i = 0; i < n; ++i) {
    error_code ignored;
    waiting[i]->socket->close(ignored);
  }
  return n;
}

size_t LoopConnections::closeAll() {
  // A handler may end the connection's coroutine from onClientGone, which
  // would change the set while it is walked.
  std::vector<Entry*> entries(entries_.begin(), entries_.end());
  for (auto* entry : entries) {
    error_code ignored;
    entry->socket->close(ignored);
    if (entry->request != nullptr && entry->request->onClientGone) entry->request->onClientGone();
  }
  return entries.size();
}

Task<void> serveConnection(tcp::socket socket, LoopContext& loop) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string("unknown") : endpointText(peer);
  socket.set_option(tcp::no_delay(true), ec);
  // Reads and writes are tried at once: on a blocking socket they would hold
  // the loop's thread.
  socket.non_blocking(true, ec);
  if (ec) {
    log::errorf("http: connection fault from %s: %s", remote.c_str(), ec.message().c_str());
    co_return;
  }
  if (loop.tls == nullptr) {
    Connection<tcp::socket> c(socket, socket, loop);
    c.remote = std::move(remote);
    co_await serveRequests(c);
    co_await lingerClose(c);
    co_return;
  }
  TlsStream stream(std::move(socket), *loop.tls);
  Connection<TlsStream> c(stream, stream.next_layer(), loop);
  c.remote = std::move(remote);
  // Until the client's first bytes the connection counts as waiting, so a
  // silent one can be closed like a silent plain one.
  if (loop.connections.stopping()) co_return;
  startWaiting(c);
  co_await c.socket.async_wait(tcp::socket::wait_read, withError(ec));
  if (ec || !c.socket.is_open()) {
    c.deadline.clear();
    co_await lingerClose(c);
    co_return;
  }
  c.entry.busy = true;
  c.deadline.set(c.headLimit());
  co_await stream.async_handshake(asio::ssl::stream_base::server, withError(ec));
  c.deadline.clear();
  if (ec) {
    std::string why = ec == asio::error::eof ? std::string("EOF") : ec.message();
    if (c.deadline.expired()) why = "i/o timeout";
    stdlog::printLine("http: TLS handshake error from %s: %s", c.remote.c_str(), why.c_str());
    co_await lingerClose(c);
    co_return;
  }
  co_await serveRequests(c);
  // Without close_notify a TLS client cannot tell an answer that ends with
  // the connection from one cut short. Sent within the linger time, not
  // waited for.
  if (stream.next_layer().is_open()) {
    c.deadline.set(kLinger);
    co_await stream.async_shutdown(withError(ec));
    c.deadline.clear();
  }
  co_await lingerClose(c);
}

}  // namespace proxy::http
