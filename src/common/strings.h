#pragma once
// Small text helpers shared by several subsystems.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace proxy {

// printf-style formatting into a std::string.
std::string formatString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatStringV(const char* fmt, va_list args);
// Writes a message head into a string from its pieces. Heads are built from
// some thirty pieces on every request; made room for once, each piece is a
// copy without a capacity check of the string's own. bound is the expected
// size: a piece past it still fits (the string grows), it only costs more.
// The string holds exactly what was written once the writer is gone.
class PieceWriter {
 public:
  PieceWriter(std::string& out, size_t bound) : out_(out) { out_.resize(bound); }
  ~PieceWriter() { out_.resize(at_); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // Inlined, so that a literal piece is copied without a call.
  __attribute__((always_inline)) PieceWriter& operator<<(std::string_view piece) {
    if (piece.size() > out_.size() - at_) out_.resize(2 * (at_ + piece.size()));
    std::memcpy(out_.data() + at_, piece.data(), piece.size());
    at_ += piece.size();
    return *this;
  }
  __attribute__((always_inline)) PieceWriter& operator<<(char c) { return *this << std::string_view(&c, 1); }
  // n in decimal; a printf would cost more than the rest of the line.
  PieceWriter& number(uint64_t n);

 private:
  std::string& out_;
  size_t at_ = 0;
};

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// The first letter lower case, as error texts begin: "Connection refused" ->
// "connection refused".
std::string lowerFirst(std::string s);
// True when s is empty or only ASCII white space.
bool isBlank(std::string_view s);
std::string_view trimSpace(std::string_view s);
// Client-sent text made fit for a log line: at most maxBytes of it, followed
// by "..." when cut; a quote or backslash gets a backslash, and control and
// non-ASCII bytes are written as \xNN.
std::string printableCut(std::string_view s, size_t maxBytes);
// s in double quotes, the way error texts show names and values: a quote or
// backslash gets a backslash, control bytes are written as \xNN, other bytes
// are kept.
std::string quoted(std::string_view s);
// The words a command line or an environment variable may use for a boolean:
// 1, t, T, true, True, TRUE and 0, f, F, false, False, FALSE; nullopt for
// anything else.
std::optional<bool> parseBool(std::string_view s);

}  // namespace proxy
