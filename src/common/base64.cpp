/*
 * Converts bytes to padded Base64 text, and standard Base64 text back to bytes. Both encoders
 * share one routine and differ only in the alphabet passed to it. The decoder works in groups of
 * four characters and returns an error instead of partial output.
 */
#include "common/base64.h"

#include <cstdint>

namespace proxy {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> data, const char* alphabet) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing low bits stay zero: the single byte 0x4D becomes "TQ==".
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The -1 also covers '=', so misplaced padding is refused like a foreign character.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Std(std::span<const uint8_t> data) { return encode(data, kStd); }
std::string base64Url(std::span<const uint8_t> data) { return encode(data, kUrl); }

Result<std::vector<uint8_t>> decodeBase64Std(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return Error{"illegal base64 data at input byte " + std::to_string(clean.size())};
  std::vector<uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      bool last = i + 4 == clean.size();
      // Padding counts only in the last group's third or fourth place, and in the third only if
      // the fourth is '=' too: "TQ==" passes, "TQ=A" and "T===" fail.
      if (c == '=' && last && j >= 2 && (j == 3 || clean[i + 3] == '=')) {
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = decodeChar(c);
      if (v[j] < 0 || pad > 0) return Error{"illegal base64 data at input byte " + std::to_string(i + j)};
    }
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(w >> 16));
    // Each pad drops one byte: "TQ==" gives w = 0x4D0000, and only 0x4D is kept.
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
  }
  return out;
}

}  // namespace proxy
