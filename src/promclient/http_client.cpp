#include "promclient/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <utility>

#include "common/strings.h"

namespace promclient {

void CurlEasyDeleter::operator()(void* handle) const { curl_easy_cleanup(static_cast<CURL*>(handle)); }

namespace {

constexpr size_t kMaxIdleHandles = 8;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, seen by the curl callbacks.
struct Transfer {
  const HttpRequest* request;
  HttpResponse response;
  bool headComplete = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (after an interim answer, a redirect or a proxy's).
    t->response.statusLine = line;
    t->response.headerLines.clear();
    t->response.status = 0;
    t->headComplete = false;
    size_t space = line.find(' ');
    if (space != std::string::npos) t->response.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
  } else if (line.empty()) {
    if (t->response.status >= 200) {
      t->headComplete = true;
      t->response.headersAt = std::chrono::steady_clock::now();
    }
  } else {
    t->response.headerLines.push_back(std::move(line));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->request->keepBody || t->request->keepBody(t->response.status)) t->response.body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->cancel != nullptr && t->request->cancel->load() ? 1 : 0;
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeLimit, proxy::ProxySelector proxies)
    : timeLimit_(timeLimit), proxies_(std::move(proxies)) {
  initCurlOnce();
}

CurlEasyPtr HttpClient::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      CurlEasyPtr handle = std::move(idle_.back());
      idle_.pop_back();
      // Options go back to their defaults; the connection cache stays.
      curl_easy_reset(handle.get());
      return handle;
    }
  }
  return CurlEasyPtr(curl_easy_init());
}

void HttpClient::release(CurlEasyPtr handle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

proxy::Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  CurlEasyPtr handle = acquire();
  if (!handle) return proxy::Error{"cannot create an HTTP transfer"};
  CURL* curl = handle.get();

  Transfer transfer{&request, {}, false};
  char errorText[CURL_ERROR_SIZE] = {0};

  SlistPtr headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is how curl is told to send a header with an empty value.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // Without this curl may hold the body back for a "100 Continue".
  addHeader("Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit_.count()));
  if (request.followRedirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  }
  // The proxy is chosen here: an explicit one (empty: direct) and an empty
  // exception list keep libcurl from reading the proxy variables itself.
  const std::string proxy = proxies_.select(request.url);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (request.cancel != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }

  CURLcode rc = curl_easy_perform(curl);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  release(std::move(handle));

  if (rc == CURLE_OK) return std::move(transfer.response);
  std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
  if (transfer.headComplete) {
    transfer.response.bodyError = text;
    return std::move(transfer.response);
  }
  return proxy::Error{text};
}

}  // namespace promclient
