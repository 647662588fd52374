// TEMPORARY stand-ins until the real outbound client and metrics land.
#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>

#include "proxy/metrics.h"
#include "proxy/strings.h"
#include "proxy/upstream.h"

namespace proxy {

UpstreamClient::UpstreamClient(UpstreamSettings settings) : settings_(std::move(settings)) {}
UpstreamClient::~UpstreamClient() = default;

std::string opensslCipherList(const std::vector<uint16_t>&) { return {}; }

namespace {
// Carries one exchange through libcurl's callbacks, which receive it as a void pointer. It points
// at the caller's request and callbacks without owning them, so it must not outlive the exchange()
// call.
struct Ctx {
  const UpstreamRequest* req;
  const std::function<bool(const UpstreamResponse&)>* onHead;
  const std::function<bool(std::string_view)>* onBody;
  UpstreamResponse resp;
  bool headDone = false;
  bool aborted = false;
};
// libcurl offers room for size * n bytes. A returned 0 ends the body, and a reader error aborts
// the transfer, so that exchange() reports libcurl's text.
size_t readCb(char* buf, size_t size, size_t n, void* p) {
  auto* c = static_cast<Ctx*>(p);
  auto r = c->req->readBody(buf, size * n);
  if (!r) return CURL_READFUNC_ABORT;
  return *r;
}
// libcurl calls this for each complete header line, line ending included. Returning anything but
// size * n makes the transfer fail.
size_t headerCb(char* buf, size_t size, size_t n, void* p) {
  auto* c = static_cast<Ctx*>(p);
  std::string_view line(buf, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line starts a new head, so fields of an interim 1xx response do not leak into
    // the final one. For "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9 give
    // 200.
    c->resp = UpstreamResponse{};
    size_t sp = line.find(' ');
    c->resp.status = std::stoi(std::string(line.substr(sp + 1, 3)));
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line closing a 1xx head is passed over, and headDone limits onHead to one call per
    // exchange.
    if (c->resp.status >= 200 && !c->headDone) {
      c->headDone = true;
      if (!(*c->onHead)(c->resp)) { c->aborted = true; return 0; }
    }
    return size * n;
  }
  // Only the first colon splits, so "Host: a:80" gives the value "a:80".
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string value(trimSpace(line.substr(colon + 1)));
    if (toLower(name) == "content-length") c->resp.contentLength = std::stoll(value);
    c->resp.headers.add(name, value);
  }
  return size * n;
}
size_t writeCb(char* buf, size_t size, size_t n, void* p) {
  auto* c = static_cast<Ctx*>(p);
  if (!(*c->onBody)(std::string_view(buf, size * n))) { c->aborted = true; return 0; }
  return size * n;
}
}  // namespace

// Blocks until the transfer ends, running the callbacks on the calling thread. A status such as
// 500 is still a success here; an error means the transfer itself failed or was stopped, possibly
// after onHead has run.
Result<void> UpstreamClient::exchange(const UpstreamRequest& request,
                                      const std::function<bool(const UpstreamResponse&)>& onHead,
                                      const std::function<bool(std::string_view)>& onBody) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  Ctx c{&request, &onHead, &onBody, {}, false, false};
  curl_easy_setopt(h.get(), CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not mix with several threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_slist* list = nullptr;
  for (auto& [k, v] : request.headers.entries()) list = curl_slist_append(list, (k + ": " + v).c_str());
  // An empty value removes the Expect header, so libcurl does not wait for a 100 response before
  // sending a body.
  list = curl_slist_append(list, "Expect:");
  if (request.readBody) {
    list = curl_slist_append(list, "Transfer-Encoding: chunked");
    curl_easy_setopt(h.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h.get(), CURLOPT_READFUNCTION, readCb);
    curl_easy_setopt(h.get(), CURLOPT_READDATA, &c);
  }
  // Without this libcurl would wait for a body that a HEAD response never has.
  if (request.method == "HEAD") curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
  // Replaces only the method word; the upload and no-body options above still decide how the
  // transfer runs.
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, headerCb);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, writeCb);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &c);
  if (settings_.connectTimeoutSeconds > 0) curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, (long)settings_.connectTimeoutSeconds);
  CURLcode rc = curl_easy_perform(h.get());
  // libcurl does not copy the header list, so it can be freed only once the transfer is over.
  curl_slist_free_all(list);
  if (rc != CURLE_OK) return Error{curl_easy_strerror(rc)};
  return {};
}

namespace metrics {
namespace {
// Guards counts; counting and rendering both take it.
std::mutex mu;
std::map<int, long> counts;
}
void countResponse(int status) {
  std::lock_guard<std::mutex> l(mu);
  counts[status]++;
}
Exposition renderMetrics(std::string_view) {
  std::lock_guard<std::mutex> l(mu);
  Exposition e{"text/plain; version=0.0.4; charset=utf-8", "", ""};
  if (!counts.empty()) {
    e.body = "# HELP request_signer_remote_write_http_requests_total HTTP remote response of the request signer\n# TYPE request_signer_remote_write_http_requests_total counter\n";
    for (auto& [k, v] : counts) e.body += sprintf("request_signer_remote_write_http_requests_total{status_code=\"%d\"} %ld\n", k, v);
  }
  return e;
}
}  // namespace metrics
}  // namespace proxy
