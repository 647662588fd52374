// RequestSign: every signature header of one outbound request.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "signing/api_key.h"
#include "signing/signing_cache.h"

namespace proxy {

namespace {

constexpr size_t kMaxQueryParts = 10000;
constexpr char kContentType[] = "application/x-protobuf";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-style decoding: "+" is a space, "%" and two hex digits a byte.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void queryEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string canonicalQuery(std::string_view rawQuery) {
  size_t parts = 1;
  for (char c : rawQuery) parts += c == '&';
  if (parts > kMaxQueryParts) return {};

  std::map<std::string, std::vector<std::string>> values;  // names in byte order
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view part = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string_view rawName = part.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto name = queryUnescape(rawName);
    auto value = queryUnescape(rawValue);
    if (!name || !value) continue;
    values[*name].push_back(std::move(*value));
  }

  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      queryEscape(out, name);
      out += '=';
      queryEscape(out, value);
    }
  }
  return out;
}

SignedHeaderNames::SignedHeaderNames(const Sign& sign)
    : token(canonicalHeaderName(sign.TokenHeaderName)),
      resourceQon(canonicalHeaderName(sign.ResourceQonHeaderName)),
      instance(canonicalHeaderName(sign.InstanceHeaderName)),
      auth(canonicalHeaderName(sign.AuthHeaderName)),
      contentType("Content-Type"),
      date(canonicalHeaderName(sign.DateHeaderName)),
      message(canonicalHeaderName(sign.MsgToVerifyName)),
      requestId(canonicalHeaderName(sign.RequestIdHeaderName)) {
  // Only the headers this configuration sets.
  std::vector<const std::string*> used = {&auth, &contentType, &date};
  if (sign.UseTokenHeader) used.push_back(&token);
  if (!sign.ResourceQonHeader.empty() && !sign.ResourceQonHeaderName.empty()) used.push_back(&resourceQon);
  if (!sign.InstanceHeader.empty() && !sign.InstanceHeaderName.empty()) used.push_back(&instance);
  if (sign.UseMsgHeader) used.push_back(&message);
  if (sign.UseRequestIdHeader) used.push_back(&requestId);
  distinct = true;
  for (size_t i = 0; i < used.size(); ++i)
    for (size_t k = i + 1; k < used.size(); ++k) distinct = distinct && *used[i] != *used[k];
}

Result<void> RequestSign(const ReverseProxyConfig& config, const Signer& signer, TokenHolder* holder,
                         OutboundRequest& request, const std::string& basePath, SigningCache& cache,
                         const Token* token) {
  return RequestSign(config, SignedHeaderNames(config.Sign), signer, holder, request, basePath, cache, token);
}

Result<void> RequestSign(const ReverseProxyConfig& config, const SignedHeaderNames& names, const Signer& signer,
                         TokenHolder* holder, OutboundRequest& request, const std::string& basePath,
                         SigningCache& cache, const Token* token) {
  const Sign& sign = config.Sign;
  // One date for the message and the header, even across a change of second.
  std::string date = cache.tick();
  const std::string resource = resourcePath(basePath, request.path, canonicalQuery(request.rawQuery));

  auto auth = cache.authHeader(signer, request.method, resource, sign.UseMsgHeader);
  if (!auth) return Error{auth.error()};
  std::string authValue = std::move(auth->value);
  std::string encodedMessage;
  if (sign.UseMsgHeader) encodedMessage = std::move(auth->encodedMessage);

  // Everything that can fail comes before the first header is set.
  std::string tokenValue;
  if (sign.UseTokenHeader) {
    if (holder == nullptr) return Error{"token header is on but there is no token holder"};
    auto header = token != nullptr ? tokenHeader(signer, *holder, *token) : tokenHeader(signer, *holder);
    if (!header) return Error{header.error()};
    tokenValue = std::move(*header);
  }

  HeaderMap& h = request.headers;
  // A header set twice under one name keeps the later value, in the place
  // of the first.
  const bool appendOnly = names.distinct && h.empty();
  const auto put = [&h, appendOnly](const std::string& name, std::string value) {
    if (appendOnly) {
      h.addCanonical(name, std::move(value));
    } else {
      h.setCanonical(name, std::move(value));
    }
  };
  if (sign.UseTokenHeader) put(names.token, std::move(tokenValue));
  if (!sign.ResourceQonHeader.empty() && !sign.ResourceQonHeaderName.empty())
    put(names.resourceQon, sign.ResourceQonHeader);
  if (!sign.InstanceHeader.empty() && !sign.InstanceHeaderName.empty()) put(names.instance, sign.InstanceHeader);
  put(names.auth, std::move(authValue));
  put(names.contentType, kContentType);
  put(names.date, std::move(date));
  if (sign.UseMsgHeader) put(names.message, std::move(encodedMessage));
  if (sign.UseRequestIdHeader) {
    std::string id = cache.newRequestId();
    log::debugf("Request generated with request id: %s", id.c_str());
    put(names.requestId, std::move(id));
  }
  return {};
}

}  // namespace proxy
