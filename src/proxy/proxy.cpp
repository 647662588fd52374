#include "proxy/proxy.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "proxy/api_key.h"
#include "proxy/crypto.h"
#include "proxy/logger.h"
#include "proxy/metrics.h"
#include "proxy/strings.h"
#include "proxy/upstream.h"

namespace proxy {

namespace {

// Equal lengths and equal bytes, in time that does not depend on where the
// texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Still compare something of the same cost, so a wrong length is not
    // noticeably faster than a wrong byte.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Inbound headers that never reach the endpoint: Host and Content-Length are
// the outbound hop's own, X-Forwarded-For is not passed on, and the framing
// headers of the inbound hop mean nothing on the outbound one.
bool skippedClientHeader(const std::string& name, bool gateOn) {
  if (name == "Host" || name == "X-Forwarded-For" || name == "Content-Length") return true;
  if (gateOn && name == "Authorization") return true;
  return name == "Transfer-Encoding" || name == "Expect" || name == "Te" || name == "Trailer" || name == "Upgrade" ||
         name == "Connection" || name == "Keep-Alive" || name == "Proxy-Connection";
}

void answerEmpty(http::ResponseWriter& w, int status) { w.answer(status, {}, ""); }

void count(int status) { ResponseCounter().withLabelValues({std::to_string(status)}).inc(); }

// The endpoint's Content-Length when it sent one valid value; the answer is
// chunked otherwise.
std::optional<uint64_t> contentLengthOf(const HeaderMap& headers) {
  auto values = headers.values("Content-Length");
  if (values.empty()) return std::nullopt;
  const std::string& text = values.front();
  for (const auto& v : values)
    if (v != text) return std::nullopt;
  if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  return std::stoull(text);
}

}  // namespace

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  std::string out(a);
  if (aslash && bslash) {
    out.append(b.substr(1));
  } else if (aslash || bslash) {
    out.append(b);
  } else if (!b.empty()) {
    out.push_back('/');
    out.append(b);
  }
  return out;
}

std::string buildUpstreamURL(const Url& endpoint, std::string_view path) {
  std::string joined = singleJoiningSlash(endpoint.String(), path);
  if (!joined.empty() && joined.back() == '/') joined.pop_back();
  return joined;
}

void copyHeader(HeaderMap& dst, const HeaderMap& src) {
  for (const auto& [name, value] : src.entries()) dst.add(name, value);
}

bool parseBasicAuth(std::string_view header, std::string& user, std::string& password) {
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() < kPrefix.size() || toLower(header.substr(0, kPrefix.size())) != "basic ") return false;
  auto decoded = crypto::decodeBase64Std(header.substr(kPrefix.size()));
  if (!decoded) return false;
  std::string text(decoded->begin(), decoded->end());
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  user = text.substr(0, colon);
  password = text.substr(colon + 1);
  return true;
}

http::Handler ProxyRequestHandler(const ReverseProxyConfig& config, const Url& endpoint,
                                  const ZelCredential& credential, TokenHolder* holder, UpstreamClient& client) {
  return [&config, &endpoint, &credential, holder, &client](http::ResponseWriter& w, http::Request& r) {
    const bool gateOn = !config.Auth.Username.empty();
    if (gateOn) {
      std::string user;
      std::string password;
      if (!r.headers.has("Authorization") || !parseBasicAuth(r.headers.get("Authorization"), user, password)) {
        log::errorf("Basic auth is missing");
        answerEmpty(w, 401);
        return;
      }
      if (!constantTimeEqual(user, config.Auth.Username)) {
        log::errorf("Username provided is not correct: %s\n", user.c_str());
        answerEmpty(w, 401);
        return;
      }
      if (!constantTimeEqual(password, config.Auth.Password)) {
        log::errorf("Password provided is not correct for %s\n", user.c_str());
        answerEmpty(w, 401);
        return;
      }
    }

    auto target = parseUrl(buildUpstreamURL(endpoint, r.path));
    if (!target) {
      log::errorf("Error during request processing: %s", target.error().c_str());
      count(400);
      answerEmpty(w, 400);
      return;
    }

    OutboundRequest outbound;
    outbound.method = r.method;
    outbound.path = target->Path;
    outbound.rawQuery = target->RawQuery;
    auto signedOk = RequestSign(config, credential, holder, outbound, config.BasePath);
    // Signing and endpoint failures answer 5xx: metrics agents retry a write
    // on 5xx but drop it for good on any 4xx, so a passing fault would lose data.
    if (!signedOk) {
      log::errorf("Error during request signing: %s", signedOk.error().c_str());
      count(500);
      HeaderMap headers;
      headers.set("Content-Type", "text/plain; charset=utf-8");
      w.answer(500, headers, "Error during request signing.");
      return;
    }

    UpstreamRequest request;
    request.method = r.method;
    request.url = target->RequestURL();
    request.headers = std::move(outbound.headers);

    // Taken before the client's headers go on, so it shows only what signing set.
    if (config.Client.Dump) {
      auto dump = dumpRequestHead(request);
      if (dump) {
        log::infof("DUMP REQUEST:\n%s", dump->c_str());
      } else {
        log::errorf("%s", dump.error().c_str());
      }
    }

    // Client headers replace signed ones of the same name, and of a repeated
    // header only the last value goes out. Worked out in one pass: setting them
    // one by one costs quadratic time on a request with very many headers.
    const auto& inbound = r.headers.entries();
    std::unordered_map<std::string_view, size_t> lastValue;
    for (size_t i = 0; i < inbound.size(); ++i)
      if (!skippedClientHeader(inbound[i].first, gateOn)) lastValue[inbound[i].first] = i;
    std::unordered_set<std::string> signedNames;
    for (const auto& entry : request.headers.entries()) signedNames.insert(entry.first);
    for (size_t i = 0; i < inbound.size(); ++i) {
      auto last = lastValue.find(inbound[i].first);
      if (last == lastValue.end()) continue;
      const auto& [name, value] = inbound[last->second];
      if (signedNames.count(name) != 0) {
        request.headers.set(name, value);
      } else {
        request.headers.add(name, value);
      }
      lastValue.erase(last);  // the first occurrence fixes the position
    }

    bool bodyBroke = false;
    if (r.body != nullptr && r.body->present()) {
      request.readBody = [body = r.body, &bodyBroke](char* buffer, size_t size) -> size_t {
        auto n = body->read(buffer, size);
        if (!n) bodyBroke = true;
        return n ? *n : UpstreamRequest::kAbortBody;
      };
    }

    struct Head {
      int status = 0;
      std::string reason;
      HeaderMap headers;
    };
    std::optional<Head> answered;
    UpstreamSink sink;
    sink.onHead = [&](int status, const std::string& reason, const HeaderMap& headers) {
      answered = Head{status, reason, headers};
      count(status);
      HeaderMap out;
      copyHeader(out, headers);
      return w.writeHead(status, out, contentLengthOf(headers));
    };
    sink.onBody = [&](const char* data, size_t size) { return w.write(std::string_view(data, size)); };
    auto result = client.perform(request, sink);
    if (!answered) {
      log::errorf("Response error: %s", result.ok() ? "no answer" : result.error().c_str());
      // A body the client broke (bad chunk framing, cut short) is its own
      // fault, not the endpoint's: a 5xx would have it sent again as it is.
      const int status = bodyBroke ? 400 : 502;
      count(status);
      answerEmpty(w, status);
      return;
    }
    // A failure while streaming cannot be reported any more; the truncated
    // answer is ended by closing the connection.
    if (result.ok()) {
      w.finish();
    } else {
      w.abort();
    }
    if (config.Client.Dump || (answered->status >= 400 && answered->status <= 599))
      log::infof("DUMP RESPONSE:\n%s", dumpResponseHead(answered->status, answered->reason, answered->headers).c_str());
  };
}

}  // namespace proxy
