#include "common/json.h"

#include "common/quote.h"

namespace proxy::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xf]);
  out.push_back(kHex[(code >> 8) & 0xf]);
  out.push_back(kHex[(code >> 4) & 0xf]);
  out.push_back(kHex[code & 0xf]);
}

bool isContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// byte there does not start one (stray continuation byte, overlong form,
// surrogate, code point past U+10FFFF, or a truncated sequence). On success
// code receives the code point.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& code) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t left = s.size() - i;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (left < 2 || !isContinuation(static_cast<unsigned char>(s[i + 1]))) return 0;
    code = ((b0 & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    if (left < 3) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if (!isContinuation(b1) || !isContinuation(b2)) return 0;
    if (b0 == 0xe0 && b1 < 0xa0) return 0;  // overlong
    if (b0 == 0xed && b1 > 0x9f) return 0;  // UTF-16 surrogate
    code = ((b0 & 0x0fu) << 12) | ((b1 & 0x3fu) << 6) | (b2 & 0x3fu);
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    if (left < 4) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    const auto b3 = static_cast<unsigned char>(s[i + 3]);
    if (!isContinuation(b1) || !isContinuation(b2) || !isContinuation(b3)) return 0;
    if (b0 == 0xf0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xf4 && b1 > 0x8f) return 0;  // past U+10FFFF
    code = ((b0 & 0x07u) << 18) | ((b1 & 0x3fu) << 12) | ((b2 & 0x3fu) << 6) | (b3 & 0x3fu);
    return 4;
  }
  return 0;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  appendQuoted(out, s, [](std::string& to, std::string_view text, size_t i) -> size_t {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // '<', '>' and '&' keep the text safe to embed in HTML.
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        appendUnicodeEscape(to, c);
      } else {
        to.push_back(static_cast<char>(c));
      }
      return 1;
    }
    uint32_t code = 0;
    const size_t n = decodeUtf8(text, i, code);
    if (n == 0) {
      // Each byte that does not belong to a valid sequence stands for one
      // replacement character.
      to += "\\ufffd";
      return 1;
    }
    if (code == 0x2028 || code == 0x2029) {
      // Valid JSON but line terminators in JavaScript.
      appendUnicodeEscape(to, code);
    } else {
      to.append(text.substr(i, n));
    }
    return n;
  });
}

std::string quote(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

void Object::key(std::string_view k) {
  if (buf_.size() > 1) buf_.push_back(',');
  appendString(buf_, k);
  buf_.push_back(':');
}

Object& Object::add(std::string_view k, std::string_view value) {
  key(k);
  appendString(buf_, value);
  return *this;
}

Object& Object::add(std::string_view k, bool value) {
  key(k);
  buf_ += value ? "true" : "false";
  return *this;
}

Object& Object::add(std::string_view k, int64_t value) {
  key(k);
  buf_ += std::to_string(value);
  return *this;
}

Object& Object::addRaw(std::string_view k, std::string_view json) {
  key(k);
  buf_.append(json);
  return *this;
}

}  // namespace proxy::json
