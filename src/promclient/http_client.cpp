/*
 * Sends one HTTP request synchronously on top of a coroutine client. send() borrows a Loop, runs
 * its io_context on the calling thread until the exchange and both timers are finished, and then
 * returns the Loop for reuse. ResponseSink fills the response while run() follows redirects; the
 * time limit and the caller's cancel flag both act through one shared ExchangeCancel.
 */
#include "promclient/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <utility>

#include "common/headers.h"
#include "common/strings.h"
#include "common/url.h"
#include "upstream/fixed_length_body.h"
#include "upstream/upstream.h"

namespace promclient {

namespace net = boost::asio;

namespace {

constexpr size_t kMaxIdleLoops = 8;
constexpr int kMaxRedirects = 10;
// How often the cancel flag is looked at while an exchange runs.
constexpr std::chrono::milliseconds kCancelPoll{20};

// Collects the answer into an HttpResponse.
class ResponseSink final : public proxy::UpstreamSink {
 public:
  ResponseSink(const HttpRequest& request, HttpResponse& response) : request_(request), response_(response) {}

  bool onHead(int status, const std::string& reason, const proxy::HeaderMap& headers) override {
    response_.status = status;
    // The version is fixed text, and an empty reason adds no trailing blank: 204 alone gives
    // "HTTP/1.1 204".
    response_.statusLine = "HTTP/1.1 " + std::to_string(status) + (reason.empty() ? "" : " " + reason);
    response_.headerLines.clear();
    for (const auto& [name, value] : headers.entries()) response_.headerLines.push_back(name + ": " + value);
    response_.headersAt = std::chrono::steady_clock::now();
    // Redirect hops share one response, so each new head must clear what the previous hop left.
    response_.body.clear();
    keep_ = !request_.keepBody || request_.keepBody(status);
    headComplete = true;
    return true;
  }
  proxy::Task<bool> onBody(const char* data, size_t len) override {
    if (keep_) response_.body.append(data, len);
    co_return true;
  }

  bool headComplete = false;

 private:
  const HttpRequest& request_;
  HttpResponse& response_;
  bool keep_ = true;
};

// The detail of an outbound client's error text, without its
// `Method "url": ` prefix (the push client adds its own).
std::string detailOf(const std::string& text) {
  for (size_t at = text.find("\": "); at != std::string::npos; at = text.find("\": ", at + 1))
    if (at == 0 || text[at - 1] != '\\') return text.substr(at + 3);
  return text;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HttpClient::Loop {
  explicit Loop(const proxy::ProxySelector& proxies)
      : client(context.get_executor(), proxy::UpstreamOptions{0, {}, proxies, kMaxIdleLoops}) {}
  // Declared before client, which is built from its executor and must be destroyed first.
  net::io_context context{1};
  proxy::UpstreamClient client;
};

HttpClient::HttpClient(std::chrono::milliseconds timeLimit, proxy::ProxySelector proxies)
    : timeLimit_(timeLimit), proxies_(std::move(proxies)) {}

HttpClient::~HttpClient() = default;

// A loop leaves the idle list while in use, so concurrent sends do not share one. The mutex guards
// just the list.
std::unique_ptr<HttpClient::Loop> HttpClient::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Loop> loop = std::move(idle_.back());
      idle_.pop_back();
      return loop;
    }
  }
  return std::make_unique<Loop>(proxies_);
}

void HttpClient::release(std::unique_ptr<Loop> loop) {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < kMaxIdleLoops) idle_.push_back(std::move(loop));
}

proxy::Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  std::unique_ptr<Loop> loop = acquire();
  net::io_context& io = loop->context;
  // A context that ran out of work stays stopped, and without this run() would return at once on a
  // reused loop.
  io.restart();

  HttpResponse response;
  std::optional<std::string> failure;
  bool headComplete = false;
  bool timedOut = false;
  bool done = false;
  std::exception_ptr fault;
  proxy::ExchangeCancel cancel;

  net::steady_timer limit(io);
  if (timeLimit_.count() > 0) {
    limit.expires_after(timeLimit_);
    limit.async_wait([&](boost::system::error_code ec) {
      // ec is set when the wait was cancelled; done covers an expiry already queued when the
      // exchange finished.
      if (ec || done) return;
      timedOut = true;
      cancel.cancel();
    });
  }
  net::steady_timer poll(io);
  std::function<void(boost::system::error_code)> watch = [&](boost::system::error_code ec) {
    if (ec || done) return;
    if (request.cancel->load()) {
      cancel.cancel();
      return;
    }
    poll.expires_after(kCancelPoll);
    poll.async_wait(watch);
  };
  // The direct first call sees a flag that was set before send(); after that, each wait schedules
  // the next.
  if (request.cancel != nullptr) watch({});

  // The coroutine reaches its captures through this lambda object, so the object must stay alive
  // until io.run() returns.
  auto run = [&]() -> proxy::Task<void> {
    std::string url = request.url;
    std::string method = request.method;
    bool withBody = method != "GET" && method != "HEAD";
    for (int hops = 0;; ++hops) {
      auto parsed = proxy::parseUrl(url);
      if (!parsed) {
        failure = parsed.error();
        co_return;
      }
      proxy::UpstreamRequest out;
      out.method = method;
      out.url = std::move(*parsed);
      for (const auto& [name, value] : request.headers) out.headers.add(name, value);
      proxy::TextBody body(request.body);
      if (withBody) out.body = &body;
      out.cancel = &cancel;
      ResponseSink sink(request, response);
      auto result = co_await loop->client.perform(out, sink);
      headComplete = sink.headComplete;
      if (!result) {
        failure = detailOf(result.error().text);
        co_return;
      }
      const long status = response.status;
      // With the limit of 10, up to 11 requests are sent; a redirect answering the last one is
      // returned as the response.
      if (!request.followRedirects || !isRedirect(status) || hops >= kMaxRedirects) co_return;
      std::string location;
      for (const std::string& line : response.headerLines)
        if (line.rfind("Location: ", 0) == 0) location = line.substr(10);
      if (location.empty()) co_return;
      auto next = proxy::parseUrl(location);
      if (next && next->Scheme.empty()) {
        // A path on the same host.
        auto base = proxy::parseUrl(url);
        if (!base) co_return;
        location = base->Scheme + "://" + base->Host + (location.empty() || location[0] != '/' ? "/" : "") + location;
      }
      url = location;
      // As browsers do: a 301, 302 or 303 after a POST is followed by a GET.
      if (status != 307 && status != 308 && method == "POST") {
        method = "GET";
        withBody = false;
      }
    }
  };
  net::co_spawn(io, run(), [&](std::exception_ptr e) {
    fault = e;
    done = true;
    // Without these cancels io.run() would keep waiting for the pending timers.
    limit.cancel();
    poll.cancel();
  });
  io.run();
  // On an exception the loop is destroyed instead of going back to the idle list.
  if (fault) std::rethrow_exception(fault);
  release(std::move(loop));

  // An exchange that still succeeded keeps its response even if the limit had fired.
  if (timedOut && failure) {
    failure =
        proxy::formatString("Operation timed out after %lld milliseconds", static_cast<long long>(timeLimit_.count()));
  } else if (failure && request.cancel != nullptr && request.cancel->load()) {
    failure = "Callback aborted";
  }
  if (!failure) return response;
  // Once a head has arrived, a failure is reported beside the partial response rather than in
  // place of it.
  if (headComplete) {
    response.bodyError = *failure;
    return response;
  }
  return proxy::Error{*failure};
}

}  // namespace promclient
