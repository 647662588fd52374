#include "upstream/upstream.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "common/headers.h"
#include "common/strings.h"
#include "config/models.h"

namespace proxy {

namespace {

struct EasyDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct ShareDeleter {
  void operator()(CURLSH* p) const { curl_share_cleanup(p); }
};
struct SlistDeleter {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
struct UrlDeleter {
  void operator()(CURLU* p) const { curl_url_cleanup(p); }
};
struct CurlStringDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Idle easy handles kept for reuse; each holds its own kept-alive connections.
constexpr size_t kMaxIdleHandles = 100;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Field values may hold visible characters, blanks and tabs, never line breaks
// or other control bytes: those would let a value smuggle in headers.
bool isValidFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// "POST" -> "Post", the way error texts name the operation.
std::string operationName(std::string_view method) {
  std::string op = toLower(method.empty() ? std::string_view("GET") : method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

struct UrlParts {
  std::string scheme;
  std::string host;  // IPv6 literals keep their brackets
  std::string port;  // explicit or the scheme's default
  bool explicitPort = false;
  std::string path;
  std::string query;
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  CurlString holder(raw);
  return std::string(raw);
}

Result<UrlParts> parseUrl(std::string_view text, unsigned extraFlags = 0) {
  globalInit();
  UrlPtr u(curl_url());
  if (!u) return Error{"out of memory"};
  std::string owned(text);
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | extraFlags);
  if (rc != CURLUE_OK) return Error{curl_url_strerror(rc)};
  UrlParts parts;
  parts.scheme = toLower(urlPart(u.get(), CURLUPART_SCHEME));
  parts.host = toLower(urlPart(u.get(), CURLUPART_HOST));
  parts.explicitPort = !urlPart(u.get(), CURLUPART_PORT).empty();
  parts.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.path = urlPart(u.get(), CURLUPART_PATH);
  parts.query = urlPart(u.get(), CURLUPART_QUERY);
  return parts;
}

std::string schemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  auto schemeChar = [](char c) {
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (!std::all_of(scheme.begin(), scheme.end(), schemeChar)) return {};
  return toLower(scheme);
}

// One exchange's state, reached from the libcurl callbacks.
struct Transfer {
  const UpstreamRequest* request = nullptr;
  const UpstreamSink* sink = nullptr;
  int status = 0;
  std::string reason;
  std::vector<HeaderMap::Entry> lines;  // the head being read
  bool headDelivered = false;
  bool sinkAborted = false;
  bool bodyAborted = false;
  uint64_t bodyRead = 0;
  std::exception_ptr fault;

  bool deliverHead() {
    headDelivered = true;
    if (!sink->onHead) return true;
    // The body is handed on decoded, so its transfer coding is no longer
    // true of it (and a length sent beside a coding never was).
    bool coded = std::any_of(lines.begin(), lines.end(), [](const HeaderMap::Entry& e) {
      return canonicalHeaderName(e.first) == "Transfer-Encoding";
    });
    HeaderMap headers;
    for (auto& [name, value] : lines) {
      std::string canonical = canonicalHeaderName(name);
      if (canonical == "Transfer-Encoding" || (coded && canonical == "Content-Length")) continue;
      headers.add(name, std::move(value));
    }
    lines.clear();
    try {
      if (!sink->onHead(status, reason, headers)) sinkAborted = true;
    } catch (...) {
      fault = std::current_exception();
    }
    return !sinkAborted && !fault;
  }
};

void parseStatusLine(std::string_view line, Transfer& t) {
  t.status = 0;
  t.reason.clear();
  t.lines.clear();
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  int status = 0;
  size_t i = 0;
  for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) status = status * 10 + (rest[i] - '0');
  t.status = status;
  if (i < rest.size() && rest[i] == ' ') t.reason = std::string(rest.substr(i + 1));
}

size_t onHeaderLine(char* data, size_t size, size_t nitems, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t n = size * nitems;
  if (t.headDelivered) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    parseStatusLine(line, t);
    return n;
  }
  if (line.empty()) {
    // End of a head: interim answers (except a protocol switch) are dropped.
    if (t.status >= 100 && t.status < 200 && t.status != 101) {
      t.status = 0;
      t.lines.clear();
      return n;
    }
    return t.deliverHead() ? n : 0;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: the line continues the previous value.
    if (t.lines.empty()) return n;
    std::string& value = t.lines.back().second;
    value += ' ';
    value += trimSpace(line);
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.lines.emplace_back(std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
  return n;
}

size_t onBodyData(char* data, size_t size, size_t nitems, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t n = size * nitems;
  if (!t.headDelivered && !t.deliverHead()) return 0;
  if (!t.sink->onBody) return n;
  try {
    if (!t.sink->onBody(data, n)) {
      t.sinkAborted = true;
      return 0;
    }
  } catch (...) {
    t.fault = std::current_exception();
    return 0;
  }
  return n;
}

size_t onBodyRead(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t len = size * nitems;
  size_t got = 0;
  try {
    got = t.request->readBody(buffer, len);
  } catch (...) {
    t.fault = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
  if (got == UpstreamRequest::kAbortBody || got > len) {
    t.bodyAborted = true;
    return CURL_READFUNC_ABORT;
  }
  t.bodyRead += got;
  return got;
}

// libcurl rewinds the body when it retries on a kept-alive connection that
// died meanwhile; that works only while nothing of the stream was consumed.
int onBodySeek(void* userdata, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(userdata);
  return offset == 0 && origin == SEEK_SET && t.bodyRead == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// A write on a connection the peer has closed raises SIGPIPE, which would end
// the process. libcurl is told not to touch signals (it runs on many threads),
// so the signal is held back on this thread for the transfer and any raised
// meanwhile is discarded.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

// Appends at the remembered tail: curl_slist_append walks to the end of the
// list it is given, which would make a request with many headers cost
// quadratic time.
bool appendHeader(SlistPtr& list, curl_slist*& tail, const std::string& line) {
  curl_slist* added = curl_slist_append(tail, line.c_str());
  if (added == nullptr) return false;
  if (tail == nullptr) {
    list.reset(added);
    tail = added;
  } else {
    tail = tail->next;
  }
  return true;
}

}  // namespace

struct UpstreamClient::Impl {
  UpstreamOptions options;
  std::string cipherList;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  // Shares the DNS cache and TLS sessions among all easy handles. Connections
  // are not shared this way (libcurl does not support a connection cache used
  // by concurrent threads); instead each easy handle keeps its own, and handles
  // go back to a pool, so the next request on any thread finds a warm one.
  SharePtr share;
  std::mutex poolMutex;
  std::vector<EasyPtr> idle;  // most recently used last

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->shareLocks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->shareLocks[static_cast<size_t>(data)].unlock();
  }

  explicit Impl(UpstreamOptions opts) : options(std::move(opts)), cipherList(opensslCipherList(options.cipherSuites)) {
    globalInit();
    share.reset(curl_share_init());
    if (share) {
      curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Impl() {
    // Closing kept-alive connections may write to ones the peer dropped.
    SigpipeGuard pipeGuard;
    idle.clear();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  EasyPtr acquire() {
    {
      std::lock_guard<std::mutex> guard(poolMutex);
      if (!idle.empty()) {
        EasyPtr h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    EasyPtr h(curl_easy_init());
    if (h && share) curl_easy_setopt(h.get(), CURLOPT_SHARE, share.get());
    return h;
  }

  void release(EasyPtr h) {
    std::lock_guard<std::mutex> guard(poolMutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
    // else: h closes its connections when it goes out of scope.
  }

  // An easy handle on loan for one exchange.
  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl), handle_(impl.acquire()) {}
    ~Lease() {
      if (handle_) impl_.release(std::move(handle_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_.get(); }

   private:
    Impl& impl_;
    EasyPtr handle_;
  };
};

UpstreamClient::UpstreamClient(UpstreamOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

UpstreamClient::UpstreamClient(const ReverseProxyConfig& config, ProxySelector proxies)
    : UpstreamClient(UpstreamOptions{config.Client.Timeout, config.TLS.CipherSuites, std::move(proxies)}) {}

UpstreamClient::~UpstreamClient() = default;

Result<int> UpstreamClient::perform(const UpstreamRequest& request, const UpstreamSink& sink) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  // Error texts end up in the log: never with the URL's password.
  const std::string prefix = operationName(method) + " " + quoted(maskUrlPassword(request.url)) + ": ";
  auto fail = [&](const std::string& detail) { return Error{prefix + detail}; };

  if (!isHttpToken(method)) return fail("net/http: invalid method " + quoted(method));
  for (const auto& [name, value] : request.headers.entries()) {
    if (!isHttpToken(name)) return fail("net/http: invalid header field name " + quoted(name));
    if (!isValidFieldValue(value)) return fail("net/http: invalid header field value for " + quoted(name));
  }

  std::string scheme = schemeOf(request.url);
  if (scheme != "http" && scheme != "https") return fail("unsupported protocol scheme " + quoted(scheme));
  auto url = parseUrl(request.url);
  if (!url) return fail(url.error());
  if (url->host.empty()) return fail("http: no Host in request URL");

  const std::string proxy = impl_->options.proxies.select(request.url);
  if (impl_->options.connectTimeoutSeconds < 0) {
    // A connect limit already spent: fail as a timed-out dial, without dialling.
    std::string target = url->host + ":" + url->port;
    if (!proxy.empty()) {
      auto p = parseUrl(proxy, CURLU_DEFAULT_SCHEME);
      if (p) target = p->host + ":" + p->port;
    }
    return fail("dial tcp " + target + ": i/o timeout");
  }

  // Covers the transfer and the return of the handle, which may close
  // connections.
  SigpipeGuard pipeGuard;
  Impl::Lease lease(*impl_);
  CURL* h = lease.get();
  if (h == nullptr) return fail("cannot create a transfer");
  curl_easy_reset(h);

  Transfer t;
  t.request = &request;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);

  // The proxy choice is made here: an explicit proxy (an empty one means
  // direct) keeps libcurl from reading the proxy variables, and an empty
  // NOPROXY keeps it from reading the exception list.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // libcurl reads 0 as its own 300-second default; "no limit of our own" is
  // the longest limit it takes (24 days), leaving it to the system.
  const int64_t maxSeconds = INT_MAX / 1000;
  const int64_t seconds = impl_->options.connectTimeoutSeconds;
  long connectMs = seconds == 0 ? static_cast<long>(INT_MAX) : static_cast<long>(std::min(seconds, maxSeconds) * 1000);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);

  const long tlsVersions = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, tlsVersions);
  curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, tlsVersions);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Same trust-store overrides as OpenSSL's own defaults honour.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir);
  }
  if (!impl_->cipherList.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, impl_->cipherList.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_CIPHER_LIST, impl_->cipherList.c_str());
  }

  // Headers go out as given; body framing is ours, and libcurl's own
  // additions (Expect, Accept) are switched off by empty values.
  SlistPtr headers;
  curl_slist* tail = nullptr;
  bool ok = true;
  for (const auto& [name, value] : request.headers.entries()) {
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Expect") continue;
    ok = ok && appendHeader(headers, tail, value.empty() ? name + ";" : name + ": " + value);
  }
  ok = ok && appendHeader(headers, tail, "Expect:");
  if (!request.headers.has("Accept")) ok = ok && appendHeader(headers, tail, "Accept:");
  const bool isHead = method == "HEAD";
  const bool hasBody = static_cast<bool>(request.readBody);
  if (!hasBody && (method == "POST" || method == "PUT" || method == "PATCH"))
    ok = ok && appendHeader(headers, tail, "Content-Length: 0");
  if (!ok) return fail("out of memory");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  if (isHead) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onBodyRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &onBodySeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // Nothing of this exchange (pointers to this stack frame) may stay behind
  // on the pooled handle; its connections and caches survive a reset.
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  curl_easy_reset(h);

  if (t.fault) std::rethrow_exception(t.fault);
  if (rc == CURLE_OK) {
    if (!t.headDelivered) return fail("malformed HTTP response");
    return t.status;
  }
  if (t.sinkAborted) return fail("the answer was abandoned by its receiver");
  if (t.bodyAborted) return fail("the request body broke off");
  return fail(detail);
}

namespace {
std::string dumpValue(std::string_view value) {
  std::string v(value);
  std::replace(v.begin(), v.end(), '\r', ' ');
  std::replace(v.begin(), v.end(), '\n', ' ');
  return std::string(trimSpace(v));
}

void dumpHeaders(std::string& out, const HeaderMap& headers, bool skipFraming) {
  std::vector<HeaderMap::Entry> sorted = headers.entries();
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : sorted) {
    if (skipFraming && (name == "Host" || name == "Transfer-Encoding" || name == "Trailer")) continue;
    out += name + ": " + dumpValue(value) + "\r\n";
  }
}
}  // namespace

Result<std::string> dumpRequestHead(const UpstreamRequest& request) {
  auto url = parseUrl(request.url);
  if (!url) return Error{"parse " + quoted(maskUrlPassword(request.url)) + ": " + url.error()};
  std::string target = url->path.empty() ? "/" : url->path;
  if (!url->query.empty()) target += "?" + url->query;
  std::string host = url->host;
  if (url->explicitPort) host += ":" + url->port;
  std::string out = (request.method.empty() ? std::string("GET") : request.method) + " " + target + " HTTP/1.1\r\n";
  out += "Host: " + host + "\r\n";
  dumpHeaders(out, request.headers, true);
  return out + "\r\n";
}

std::string dumpResponseHead(int status, std::string_view reason, const HeaderMap& headers) {
  std::string out = formatString("HTTP/1.1 %03d", status);
  if (!reason.empty()) out += " " + std::string(reason);
  out += "\r\n";
  dumpHeaders(out, headers, false);
  return out + "\r\n";
}

}  // namespace proxy
