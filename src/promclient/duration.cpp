/*
 * Turns a nanosecond count into short unit text: values under one second use a single unit, ns, µs
 * or ms, and longer ones are split into hours, minutes and seconds.
 */
#include "promclient/duration.h"

#include <cstdint>

namespace promclient {

namespace {

// Writes v / 10^prec as "<int>[.<fraction without trailing zeros>]".
std::string withFraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  // Restores the leading zeros that to_string drops: 1050 with prec 3 leaves 50, padded to 050 and
  // trimmed to 05, giving 1.05.
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool negative = n < 0;
  // Unsigned negation keeps the most negative value exact.
  uint64_t u = negative ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = withFraction(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = withFraction(u, 6) + "ms";
  } else {
    uint64_t nanos = u % 1000000000;
    uint64_t secs = u / 1000000000;
    uint64_t mins = secs / 60;
    uint64_t hours = mins / 60;
    // Whole and fractional seconds are joined first, so 90.5 s gives 30.5s here and 1m30.5s once
    // the minutes go in front.
    out = withFraction((secs % 60) * 1000000000 + nanos, 9) + "s";
    if (mins > 0) out = std::to_string(mins % 60) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return negative ? "-" + out : out;
}

}  // namespace promclient
