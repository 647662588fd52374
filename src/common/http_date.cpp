/*
 * Formats dates from fixed English names, whatever the locale, and reuses the last text while the
 * clock stays within one second.
 */
#include "common/http_date.h"

#include <ctime>

#include "common/strings.h"

namespace proxy {

std::string httpDate(int64_t unixSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900, so 106 prints as 2006; tm_wday 0 is Sunday.
  return formatString("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const std::string& HttpDateCache::now() {
  const int64_t second = std::time(nullptr);
  // Tests for a difference, not an increase, so a clock set back also refreshes the text.
  if (second != second_) {
    second_ = second;
    text_ = httpDate(second);
  }
  return text_;
}

}  // namespace proxy
