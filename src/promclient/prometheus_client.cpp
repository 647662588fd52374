/*
 * Sends a write request to a receiver as a Snappy-compressed protobuf POST, and polls a URL until
 * it answers. A push encodes and compresses first, then checks the URL and every header, and only
 * then goes to the network, so bad input fails without a connection. Status and body of the answer
 * then decide between success and an error text. The wait runs its polling on a detached thread
 * that shares a small state block with the caller, since either side may finish first.
 */
#include "promclient/prometheus_client.h"

#include <snappy.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/headers.h"
#include "common/strings.h"
#include "common/url.h"
#include "log/stdlog.h"
#include "promclient/duration.h"
#include "promclient/text_format.h"

namespace promclient {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Request target and host line of an absolute URL, or an error when it does
// not parse.
struct Target {
  std::string requestTarget;
  std::string host;
};

// The result feeds only the verbose dump and the early URL check; the HTTP client is given the URL
// itself. A URL without a path gets "/", so a query of x=1 alone makes the target "/?x=1".
proxy::Result<Target> parseTarget(const std::string& url) {
  auto parsed = proxy::parseUrl(url);
  if (!parsed) return proxy::Error{parsed.error()};
  Target t;
  t.requestTarget = parsed->escapedPath();
  if (t.requestTarget.empty()) t.requestTarget = "/";
  if (!parsed->RawQuery.empty()) t.requestTarget += "?" + parsed->RawQuery;
  t.host = parsed->Host;
  return t;
}

// Header names and values that would break the request's framing are refused
// before anything is sent.
proxy::Result<void> checkHeader(const std::string& name, const std::string& value) {
  // A CR or LF inside a value would end the header line early and let the rest be read as another
  // header, or as the body.
  if (!proxy::isHttpToken(name)) return proxy::Error{"invalid header field name \"" + name + "\""};
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return proxy::Error{"invalid header field value for \"" + name + "\""};
  }
  return {};
}

// Replaces in place, so a header given twice keeps its first position and takes its last value.
// Names are compared exactly, letter case included.
void setHeader(Headers& headers, const std::string& name, const std::string& value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

// The configured extra headers, then the three the protocol fixes.
Headers pushHeaders(const std::vector<std::string>& entries) {
  Headers headers;
  for (const std::string& entry : entries) {
    size_t eq = entry.find('=');
    // An entry without '=' is passed over silently; the remaining entries are still used.
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    size_t end = entry.find('=', eq + 1);
    std::string value = entry.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    // The client writes these itself from the URL and the body.
    std::string lower = proxy::toLower(name);
    if (lower == "host" || lower == "content-length" || lower == "transfer-encoding") continue;
    setHeader(headers, name, value);
  }
  // Set after the configured entries, so these values win over an entry spelled the same way.
  setHeader(headers, "Content-Type", "application/x-protobuf");
  setHeader(headers, "Content-Encoding", "snappy");
  setHeader(headers, "X-Prometheus-Remote-Write-Version", "0.1.0");
  return headers;
}

// Head only, for the log. The length passed in is that of the compressed body, while the dump that
// follows it shows the request as readable text.
std::string dumpRequest(const Target& target, const Headers& headers, size_t bodyLength) {
  std::string out = "POST " + target.requestTarget + " HTTP/1.1\r\nHost: " + target.host + "\r\n";
  out += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

std::string dumpResponse(const HttpResponse& response) {
  std::string out = response.statusLine + "\r\n";
  for (const std::string& line : response.headerLines) out += line + "\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

}  // namespace

PromClient Configure(const std::string& url, proxy::ProxySelector proxies) {
  PromClient client;
  client.HTTPClient = std::make_shared<HttpClient>(kPushTimeLimit, std::move(proxies));
  client.URL = url;
  return client;
}

proxy::Result<void> PromClient::Push(const prometheus::WriteRequest& request) const {
  if (Verbose) proxy::stdlog::printLine("Sending %d timeseries", request.timeseries_size());

  std::string encoded;
  if (!request.SerializeToString(&encoded)) return proxy::Error{"proto: cannot encode the write request"};
  std::string compressed;
  // Snappy's raw block format, without the framing of its stream format; the Content-Encoding
  // header set in pushHeaders announces it.
  snappy::Compress(encoded.data(), encoded.size(), &compressed);

  // Parsed before anything is sent; this error is returned as it is, without the "Post ..." prefix
  // that header and transport errors carry.
  auto target = parseTarget(URL);
  if (!target.ok()) return proxy::Error{target.error()};

  HttpRequest http;
  http.method = "POST";
  http.url = URL;
  http.headers = pushHeaders(Headers);
  http.body = std::move(compressed);
  const std::string where = "Post \"" + URL + "\": ";
  for (const auto& [name, value] : http.headers) {
    auto checked = checkHeader(name, value);
    if (!checked.ok()) return proxy::Error{where + checked.error()};
  }
  // The body of a success is only wanted for the verbose dump.
  const bool verbose = Verbose;
  // Integer division picks the status class: 204 / 100 is 2, so the body is dropped unless
  // verbose; 503 / 100 is 5, so it is kept for the error text below.
  http.keepBody = [verbose](long status) { return verbose || status / 100 != 2; };

  if (Verbose) {
    proxy::stdlog::print("request: \n" + dumpRequest(*target, http.headers, http.body.size()));
    proxy::stdlog::print("request body: \n" + toTextFormat(request));
  }

  // A PromClient filled in by hand may have no HTTP client; it then gets one for this push alone,
  // with the same time limit and no kept connections afterwards.
  std::shared_ptr<HttpClient> client = HTTPClient ? HTTPClient : std::make_shared<HttpClient>(kPushTimeLimit);
  const auto start = std::chrono::steady_clock::now();
  auto sent = client->send(http);
  if (!sent.ok()) return proxy::Error{where + sent.error()};
  const HttpResponse& response = *sent;

  // Measures up to the arrival of the answer's head, so time spent reading the body is not in the
  // logged duration. A negative difference is logged as 0.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(response.headersAt - start);
  if (elapsed.count() < 0) elapsed = std::chrono::milliseconds(0);
  proxy::stdlog::printLine("method=POST url=%s length=%zu status=%ld duration=%lld", URL.c_str(), http.body.size(),
                           response.status, static_cast<long long>(elapsed.count()));

  if (Verbose) {
    // The dump needs the whole body, so a failed read is returned here, before the status is
    // looked at.
    if (response.bodyError) return proxy::Error{*response.bodyError};
    proxy::stdlog::print("response: \n" + dumpResponse(response));
  }
  // Receivers accept a write with 200 or 204 alike.
  if (response.status / 100 == 2) return {};
  // Without a complete body the message below would be cut short, so the read error is reported in
  // its place.
  if (response.bodyError) return proxy::Error{*response.bodyError};
  return proxy::Error{proxy::formatString("Unable to push timeseries: %ld - ", response.status) + response.body};
}

proxy::Result<void> PromClient::WaitForServer(const std::string& url, std::chrono::nanoseconds timeout) const {
  // Shared with the polling thread, which may outlive this call.
  struct Poll {
    std::mutex mu;
    std::condition_variable ready;
    bool answered = false;
    std::atomic<bool> abandoned{false};
  };
  // Owned jointly by this call and the thread, so the mutex, the condition and the flags stay
  // valid until the later of the two is done.
  auto poll = std::make_shared<Poll>();

  proxy::ProxySelector proxies = HTTPClient ? HTTPClient->proxies() : proxy::ProxySelector();
  // Everything the thread uses is captured by value; neither this object nor the caller's url has
  // to outlive the call.
  std::thread([poll, url, proxies = std::move(proxies)] {
    // No time limit of its own: a request that hangs is ended through the cancel flag once the
    // caller gives up.
    HttpClient client(std::chrono::milliseconds(0), proxies);
    HttpRequest get;
    get.url = url;
    get.followRedirects = true;
    get.keepBody = [](long) { return false; };
    // The pointer stays valid because the lambda holds a share of poll for as long as the thread
    // runs.
    get.cancel = &poll->abandoned;
    for (;;) {
      // Sleeping first means even the first request goes out 10 ms after the call. As send blocks,
      // the 10 ms is the pause between attempts, not a fixed rate.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Once the caller has stopped waiting there is nobody to tell.
      if (poll->abandoned.load()) return;
      auto answer = client.send(get);
      if (answer.ok() && answer->status >= 200 && answer->status <= 299) break;
    }
    {
      // Setting the flag under the mutex keeps it from changing between the waiter's check and its
      // going to sleep, where the notification would be lost.
      std::lock_guard<std::mutex> lock(poll->mu);
      poll->answered = true;
    }
    poll->ready.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(poll->mu);
  // The predicate absorbs spurious wake-ups and is checked once more at the time-out, so an answer
  // arriving just then still counts.
  if (poll->ready.wait_for(lock, timeout, [&] { return poll->answered; })) return {};
  // Atomic because the polling thread and its transfer read it without taking the mutex.
  poll->abandoned.store(true);
  return proxy::Error{"server did not reply after " + formatDuration(timeout)};
}

}  // namespace promclient
