#include "support/encoding.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace zrstest {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first. In a short
// tail the missing bytes count as zero bits: "Hi" (0x48 0x69) gives v = 0x486900, indexes 18, 6
// and 36, and so "SGk=".
std::string encode(std::string_view in, const char* alphabet) {
  std::string out;
  size_t i = 0;
  // Goes through uint8_t because char may be signed; 0xff would then widen to 0xffffffff and spill
  // into the neighbouring bytes' bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = byte(i) << 16;
    bool two = i + 1 < in.size();
    if (two) v |= byte(i + 1) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += two ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, const char* alphabet) {
  // Empty text passes this test, skips the loop and decodes to an empty string, not to nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  int table[256];
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<uint8_t>(alphabet[k])] = k;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only in the last quantum, only in its last one or two places.
        if (!last || j < 2 || (j == 2 && text[i + 3] != '=')) return std::nullopt;
        ++pad;
        // The padded place still takes up six zero bits, so the real bytes stay at the same
        // positions in v whatever the padding.
        v <<= 6;
        continue;
      }
      int d = table[static_cast<uint8_t>(c)];
      if (d < 0 || pad > 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    // Each "=" takes one byte off the end: "QQ==" yields just "A".
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// The lead byte's high bits tell the length of the sequence, and each later byte carries six bits.
// U+20AC takes the three-byte branch and becomes e2 82 ac. The largest value the caller can pass
// is 0x10ffff, which fits four bytes.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Single-pass reader: p_ is the next unread index and only moves forward, so one instance serves
// one parse. It does not own the text behind t_, which has to outlive it; the members it returns
// hold their own strings.
class FlatJsonReader {
 public:
  explicit FlatJsonReader(std::string_view t) : t_(t) {}

  // After a comma the loop needs another key, so the trailing comma in {"a":1,} makes string()
  // fail. Duplicate keys are all kept, in order.
  std::optional<std::vector<JsonMember>> object() {
    std::vector<JsonMember> out;
    skipWs();
    if (!eat('{')) return std::nullopt;
    skipWs();
    if (eat('}')) return finish(std::move(out));
    while (true) {
      skipWs();
      JsonMember m;
      auto key = string();
      if (!key) return std::nullopt;
      m.key = *key;
      skipWs();
      if (!eat(':')) return std::nullopt;
      skipWs();
      if (peek() == '"') {
        auto v = string();
        if (!v) return std::nullopt;
        m.value = *v;
        m.isString = true;
      } else {
        size_t start = p_;
        while (p_ < t_.size() && t_[p_] != ',' && t_[p_] != '}' && !isWs(t_[p_])) ++p_;
        m.value = std::string(t_.substr(start, p_ - start));
        // An empty value is what {"a":,} leaves, and a leading brace or bracket means nesting.
        if (m.value.empty() || m.value[0] == '{' || m.value[0] == '[') return std::nullopt;
      }
      out.push_back(std::move(m));
      skipWs();
      if (eat('}')) return finish(std::move(out));
      if (!eat(',')) return std::nullopt;
    }
  }

 private:
  std::optional<std::vector<JsonMember>> finish(std::vector<JsonMember> out) {
    skipWs();
    // Text left after the closing brace, such as a second object, fails the whole parse.
    if (p_ != t_.size()) return std::nullopt;
    return out;
  }
  static bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skipWs() {
    while (p_ < t_.size() && isWs(t_[p_])) ++p_;
  }
  char peek() const { return p_ < t_.size() ? t_[p_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  std::optional<uint32_t> hex4() {
    // Exactly four digits are needed. After a bad one p_ has already moved, which does not matter
    // because both callers give up on nullopt.
    if (p_ + 4 > t_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (p_ < t_.size()) {
      char c = t_[p_++];
      if (c == '"') return out;
      // JSON wants control characters in strings escaped. Without the cast, UTF-8 bytes from 0x80
      // up could be negative and be refused here as well.
      if (static_cast<uint8_t>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= t_.size()) return std::nullopt;
      char e = t_[p_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          uint32_t v = *cp;
          if (v >= 0xd800 && v < 0xdc00 && t_.substr(p_, 2) == "\\u") {
            p_ += 2;
            auto lo = hex4();
            if (!lo || *lo < 0xdc00 || *lo >= 0xe000) return std::nullopt;
            // Each half of a surrogate pair carries ten bits. For d83d de00 this is 0x10000 +
            // 0xf400 + 0x200 = 0x1f600.
            v = 0x10000 + ((v - 0xd800) << 10) + (*lo - 0xdc00);
          }
          appendUtf8(out, v);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view t_;
  size_t p_ = 0;
};

}  // namespace

std::string base64StdEncode(std::string_view bytes) { return encode(bytes, kStd); }
std::string base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrl); }
std::optional<std::string> base64UrlDecode(std::string_view text) { return decode(text, kUrl); }
std::optional<std::string> base64StdDecode(std::string_view text) { return decode(text, kStd); }

std::string hexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    out += kHex[(static_cast<uint8_t>(c) >> 4) & 0xf];
    out += kHex[static_cast<uint8_t>(c) & 0xf];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::optional<std::vector<JsonMember>> parseFlatJsonObject(std::string_view text) {
  return FlatJsonReader(text).object();
}

// With duplicate keys the first one wins. The pointer refers into members, so it is good only
// while that vector lives unchanged.
const JsonMember* findMember(const std::vector<JsonMember>& members, std::string_view key) {
  for (const auto& m : members)
    if (m.key == key) return &m;
  return nullptr;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace zrstest
