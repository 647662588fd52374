/*
 * Turns exposition text into metric families with a state machine that reads one byte at a time.
 * parseExposition() builds a Parser whose run() calls step() until a state method returns Done.
 * The states share cur_, the last byte read, and token_, the last token; token readers stop on the
 * delimiter and leave it in cur_. On a sample line the name selects family_, the labels fill
 * metric_ and groupLabels_, and the value step stores the metric and points target_ at it for an
 * optional timestamp. The first error discards everything gathered so far.
 */
#include "promclient/exposition.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <streambuf>
#include <string_view>

#include "common/strings.h"

namespace promclient {

const char* metricTypeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "COUNTER";
    case MetricType::Gauge:
      return "GAUGE";
    case MetricType::Summary:
      return "SUMMARY";
    case MetricType::Untyped:
      return "UNTYPED";
    case MetricType::Histogram:
      return "HISTOGRAM";
    case MetricType::GaugeHistogram:
      return "GAUGE_HISTOGRAM";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "UNTYPED";
}

namespace {

bool isBlankOrTab(int c) { return c == ' ' || c == '\t'; }
bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
// The colon is allowed in metric names but not in label names.
bool isMetricNameStart(int c) { return isLetter(c) || c == '_' || c == ':'; }
bool isMetricNameContinuation(int c) { return isMetricNameStart(c) || isDigit(c); }
bool isLabelNameStart(int c) { return isLetter(c) || c == '_'; }
bool isLabelNameContinuation(int c) { return isLabelNameStart(c) || isDigit(c); }

// The strict size test means that a name consisting of nothing but the suffix does not match, so
// cutting the suffix off never leaves an empty family name.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool isCount(std::string_view name) { return endsWith(name, "_count"); }
bool isSum(std::string_view name) { return endsWith(name, "_sum"); }
bool isBucket(std::string_view name) { return endsWith(name, "_bucket"); }

std::string summaryFamilyName(std::string_view name) {
  if (isCount(name)) return std::string(name.substr(0, name.size() - 6));
  if (isSum(name)) return std::string(name.substr(0, name.size() - 4));
  return std::string(name);
}

// For rpc_bucket, rpc_sum and rpc_count this gives rpc; a name with none of the suffixes comes
// back unchanged.
std::string histogramFamilyName(std::string_view name) {
  if (isCount(name)) return std::string(name.substr(0, name.size() - 6));
  if (isSum(name)) return std::string(name.substr(0, name.size() - 4));
  if (isBucket(name)) return std::string(name.substr(0, name.size() - 7));
  return std::string(name);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, and bytes
  // above 0xF4 because they would pass U+10FFFF. A stray continuation byte also falls through to
  // the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  // Each continuation byte adds six bits: for E2 82 AC, cp starts as 0x02, becomes 0x82 and ends
  // as 0x20AC.
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are invalid.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Escapes only the quote character in use, so one routine serves both double-quoted texts and
// single-quoted bytes. Both callers pass bytes below 0x80; a higher one would be copied through
// raw.
void appendEscapedAscii(std::string& out, unsigned char c, char quote) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (c == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += quote;
  } else if (c < 0x20 || c == 0x7F) {
    out += proxy::formatString("\\x%02x", c);
  } else {
    out += static_cast<char>(c);
  }
}

// A double-quoted text with escapes, as error messages show names and values.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendEscapedAscii(out, c, '"');
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      // An invalid byte is shown alone and scanning resumes at the next one, so a bad byte does
      // not hide valid text after it.
      out += proxy::formatString("\\x%02x", c);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

// A single byte in single quotes, as error messages show an unexpected character.
std::string quoteByte(int c) {
  std::string out = "'";
  if (c < 0x80) {
    appendEscapedAscii(out, static_cast<unsigned char>(c), '\'');
  } else {
    out += proxy::formatString("\\u%04x", c);
  }
  out += '\'';
  return out;
}

// Decimal floats with an optional sign, and Inf, Infinity and NaN in any
// letter case; no hexadecimal forms, no digit separators.
bool parseFloat(const std::string& s, double* out) {
  if (s.empty() || s.find_first_of("pP_xX(") != std::string::npos) return false;
  unsigned char first = static_cast<unsigned char>(s[0]);
  // strtod skips leading white space by itself, so the first byte is checked here to make a text
  // such as " 0.5" fail.
  if (!(isDigit(first) || first == '+' || first == '-' || first == '.' || isLetter(first))) return false;
  // strtod would accept a signed NaN; here a sign may stand only before numbers and infinities.
  if ((first == '+' || first == '-') && s.size() > 1 && (s[1] == 'n' || s[1] == 'N')) return false;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE could be
  // mistaken for one from this call.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first byte it cannot use, so the text counts only if all of it was
  // consumed: 1.5s stops at the s and fails.
  if (end != s.c_str() + s.size()) return false;
  // Overflow is an error; underflow to zero or a subnormal is not.
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

bool parseInt64(std::string_view s, int64_t* out) {
  // from_chars takes a minus but no plus, so the plus is removed by hand; without the check after
  // it, +-5 would be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Sample values are parsed as floats even for counts. NaN, zero and negatives become 0, and a
// fraction is cut off, so 2.7 gives 2.
uint64_t toCount(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // As a double this literal rounds to 2^64, the first value that does not fit. Converting it or
  // anything larger would be undefined behaviour, so the result is clamped instead.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Good for a single run, since run() moves the families out and resets nothing. It reads the
// stream buffer directly, so the buffer must outlive the parser, and the istream's own state flags
// are not updated.
class Parser {
 public:
  explicit Parser(std::istream& in) : buf_(in.rdbuf()) {}

  proxy::Result<MetricFamilies> run() {
    if (buf_ == nullptr) return proxy::Error{"text format parsing error in line 0: no input stream"};
    State state = State::StartOfLine;
    while (state != State::Done) state = step(state);
    // A recorded error takes precedence, because a bad metric name can run right up to the end of
    // the input, where eof_ is set as well.
    if (error_) return proxy::Error{*error_};
    if (eof_ && !cleanEnd_) {
      return proxy::Error{
          proxy::formatString("text format parsing error in line %d: unexpected end of input stream", line_)};
    }
    // Families known only from HELP or TYPE lines have no metrics and are dropped here. erase()
    // returns the following iterator, so the loop advances exactly once either way.
    for (auto it = families_.begin(); it != families_.end();) {
      it = it->second.metrics.empty() ? families_.erase(it) : std::next(it);
    }
    return std::move(families_);
  }

 private:
  enum class State {
    // Returned for a finished input as well as for a failure; run() tells them apart afterwards by
    // error_, eof_ and cleanEnd_.
    Done,
    StartOfLine,
    StartComment,
    ReadingHelp,
    ReadingType,
    ReadingMetricName,
    ReadingLabels,
    StartLabelName,
    StartLabelValue,
    ReadingValue,
    StartTimestamp,
  };

  State step(State state) {
    switch (state) {
      case State::StartOfLine:
        return startOfLine();
      case State::StartComment:
        return startComment();
      case State::ReadingHelp:
        return readingHelp();
      case State::ReadingType:
        return readingType();
      case State::ReadingMetricName:
        return readingMetricName();
      case State::ReadingLabels:
        return readingLabels();
      case State::StartLabelName:
        return startLabelName();
      case State::StartLabelValue:
        return startLabelValue();
      case State::ReadingValue:
        return readingValue();
      case State::StartTimestamp:
        return startTimestamp();
      case State::Done:
        break;
    }
    return State::Done;
  }

  // --- reading bytes and tokens ---

  void read() {
    int c = buf_->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      // cur_ keeps its old byte at the end of the input, so callers must test eof_ or failed()
      // before acting on cur_ again.
      eof_ = true;
    } else {
      cur_ = static_cast<unsigned char>(c);
    }
  }

  bool failed() const { return eof_ || error_.has_value(); }

  // Returns Done so that a state can end with this call. The token readers ignore the result; the
  // state that called them notices the error through failed().
  State parseError(const std::string& msg) {
    error_ = proxy::formatString("text format parsing error in line %d: %s", line_, msg.c_str());
    return State::Done;
  }

  // Reads at least one byte and so drops the current one, whatever it is. The states rely on this
  // to step past '#', '{', '=', ',', a closing quote or the previous line's line feed.
  void skipBlankTab() {
    do {
      read();
    } while (!eof_ && isBlankOrTab(cur_));
  }

  // For use after a name, where the current byte may already be '{' or '='; an unconditional skip
  // would swallow it.
  void skipBlankTabIfCurrentBlankTab() {
    if (isBlankOrTab(cur_)) skipBlankTab();
  }

  // The delimiter stays in cur_, so the caller can tell a line feed from a blank. If cur_ is a
  // delimiter on entry, the token is empty.
  void readTokenUntilWhitespace() {
    token_.clear();
    while (!failed() && !isBlankOrTab(cur_) && cur_ != '\n') {
      token_ += static_cast<char>(cur_);
      read();
    }
  }

  // The rest of the line; with escapes, "\\" and "\n" are the only ones allowed.
  void readTokenUntilNewline(bool recognizeEscapes) {
    token_.clear();
    bool escaped = false;
    while (!failed()) {
      // With escapes on, this test comes before the one for the line feed, so a backslash at the
      // very end of a line is an invalid escape and not the end of the text.
      if (recognizeEscapes && escaped) {
        if (cur_ == '\\') {
          token_ += '\\';
        } else if (cur_ == 'n') {
          token_ += '\n';
        } else {
          parseError(proxy::formatString("invalid escape sequence '\\%c'", static_cast<char>(cur_)));
          return;
        }
        escaped = false;
      } else if (cur_ == '\n') {
        return;
      } else if (cur_ == '\\') {
        escaped = true;
      } else {
        token_ += static_cast<char>(cur_);
      }
      read();
    }
  }

  void readTokenAsMetricName() {
    token_.clear();
    // An unfit first byte leaves the token empty and cur_ in place, which is how
    // readingMetricName() notices a bad name and can still show it.
    if (!isMetricNameStart(cur_)) return;
    for (;;) {
      token_ += static_cast<char>(cur_);
      read();
      if (failed() || !isMetricNameContinuation(cur_)) return;
    }
  }

  void readTokenAsLabelName() {
    token_.clear();
    if (!isLabelNameStart(cur_)) return;
    for (;;) {
      token_ += static_cast<char>(cur_);
      read();
      if (failed() || !isLabelNameContinuation(cur_)) return;
    }
  }

  // Reads a quoted label value; the opening quote is the current byte.
  void readTokenAsLabelValue() {
    token_.clear();
    bool escaped = false;
    for (;;) {
      read();
      if (failed()) return;
      if (escaped) {
        if (cur_ == '"' || cur_ == '\\') {
          token_ += static_cast<char>(cur_);
        } else if (cur_ == 'n') {
          token_ += '\n';
        } else {
          parseError(proxy::formatString("invalid escape sequence '\\%c'", static_cast<char>(cur_)));
          return;
        }
        escaped = false;
        continue;
      }
      // The closing quote stays in cur_ and is dropped by the caller's next skipBlankTab().
      if (cur_ == '"') return;
      if (cur_ == '\n') {
        parseError(proxy::formatString("label value %s contains unescaped new-line", quote(token_).c_str()));
        return;
      }
      if (cur_ == '\\') {
        escaped = true;
      } else {
        token_ += static_cast<char>(cur_);
      }
    }
  }

  // --- families ---

  const std::string& familyName() const { return *family_->name; }

  // An exact name wins over suffix matching, so an existing family x_count is used even when a
  // summary x is known. A suffix is honoured only if the base family is already a summary or
  // histogram; without an earlier TYPE line for x, the sample x_count starts an untyped family of
  // its own.
  void setOrCreateCurrentFamily() {
    // The flags describe the current name only, and readingValue() picks the target field by them.
    // Left set, they would make a quantile sample that follows x_count overwrite the count.
    isSummaryCount_ = isSummarySum_ = isHistogramCount_ = isHistogramSum_ = false;
    const std::string name = token_;
    if (auto it = families_.find(name); it != families_.end()) {
      family_ = &it->second;
      return;
    }
    if (auto it = families_.find(summaryFamilyName(name)); it != families_.end()) {
      if (it->second.type == MetricType::Summary) {
        family_ = &it->second;
        isSummaryCount_ = isCount(name);
        isSummarySum_ = isSum(name);
        return;
      }
    }
    if (auto it = families_.find(histogramFamilyName(name)); it != families_.end()) {
      if (it->second.type == MetricType::Histogram) {
        family_ = &it->second;
        isHistogramCount_ = isCount(name);
        isHistogramSum_ = isSum(name);
        return;
      }
    }
    // std::map does not move its elements on insertion, so family_ pointers stay valid as more
    // families are added.
    MetricFamily& created = families_[name];
    created.name = name;
    family_ = &created;
  }

  bool isSummary() const { return family_->type == MetricType::Summary; }
  bool isHistogram() const { return family_->type == MetricType::Histogram; }

  // --- states ---

  State startOfLine() {
    // Counted before the line is read, so errors anywhere in it carry its number, starting from 1.
    ++line_;
    skipBlankTab();
    if (eof_) {
      // The only place where the end of the input is the regular end.
      cleanEnd_ = true;
      return State::Done;
    }
    if (cur_ == '#') return State::StartComment;
    if (cur_ == '\n') return State::StartOfLine;
    return State::ReadingMetricName;
  }

  State startComment() {
    skipBlankTab();
    if (failed()) return State::Done;
    if (cur_ == '\n') return State::StartOfLine;
    readTokenUntilWhitespace();
    if (failed()) return State::Done;
    if (cur_ == '\n') return State::StartOfLine;
    // Copied because reading the metric name overwrites token_.
    const std::string keyword = token_;
    if (keyword != "HELP" && keyword != "TYPE") {
      // A plain comment: skip to the end of the line.
      while (cur_ != '\n') {
        read();
        if (failed()) return State::Done;
      }
      return State::StartOfLine;
    }
    skipBlankTab();
    if (failed()) return State::Done;
    readTokenAsMetricName();
    if (failed()) return State::Done;
    // A HELP or TYPE line that stops right after the metric name is ignored and creates no family.
    if (cur_ == '\n') return State::StartOfLine;
    if (!isBlankOrTab(cur_)) return parseError("invalid metric name in comment");
    setOrCreateCurrentFamily();
    skipBlankTab();
    if (failed()) return State::Done;
    // With only blanks after the name the family exists from here on, but this line sets neither
    // help nor type, so it does not count as the first HELP or TYPE line.
    if (cur_ == '\n') return State::StartOfLine;
    return keyword == "HELP" ? State::ReadingHelp : State::ReadingType;
  }

  State readingHelp() {
    if (family_->help) return parseError("second HELP line for metric name " + quote(familyName()));
    readTokenUntilNewline(true);
    if (failed()) return State::Done;
    family_->help = token_;
    return State::StartOfLine;
  }

  State readingType() {
    if (typed_.count(familyName()) != 0) {
      return parseError("second TYPE line for metric name " + quote(familyName()) + ", or TYPE reported after samples");
    }
    readTokenUntilNewline(false);
    if (failed()) return State::Done;
    static const std::pair<const char*, MetricType> kTypes[] = {
        {"COUNTER", MetricType::Counter},     {"GAUGE", MetricType::Gauge},
        {"SUMMARY", MetricType::Summary},     {"UNTYPED", MetricType::Untyped},
        {"HISTOGRAM", MetricType::Histogram}, {"GAUGE_HISTOGRAM", MetricType::GaugeHistogram},
    };
    // The token runs up to the line feed: any letter case matches, but a trailing blank makes the
    // type unknown.
    const std::string upper = proxy::toUpper(token_);
    for (const auto& [word, type] : kTypes) {
      if (upper == word) {
        family_->type = type;
        typed_.insert(familyName());
        return State::StartOfLine;
      }
    }
    return parseError("unknown metric type " + quote(token_));
  }

  State readingMetricName() {
    readTokenAsMetricName();
    if (failed()) return State::Done;
    if (token_.empty()) {
      // Show the offending word rather than an empty name.
      std::string word;
      while (!eof_ && !isBlankOrTab(cur_) && cur_ != '\n' && cur_ != '{') {
        word += static_cast<char>(cur_);
        read();
      }
      return parseError("invalid metric name " + quote(word));
    }
    setOrCreateCurrentFamily();
    // The first sample without a TYPE line fixes the family as untyped, and a later TYPE line is
    // then an error. If a TYPE line came first, insert() reports false and the declared type
    // stays.
    if (typed_.insert(familyName()).second) family_->type = MetricType::Untyped;
    // Starts afresh, because the last sample's metric was either moved away or, when its group
    // already existed, left here with its labels.
    metric_ = Metric{};
    skipBlankTabIfCurrentBlankTab();
    if (failed()) return State::Done;
    return State::ReadingLabels;
  }

  State readingLabels() {
    if (isSummary() || isHistogram()) {
      groupLabels_.clear();
      // The family name goes into the key, not the sample name, so x_sum, x_count and the
      // quantiles of x land in one metric, while different families cannot share an entry in
      // groups_.
      groupLabels_["__name__"] = familyName();
      // NaN stands for a label that was not seen; readingValue() then adds no quantile or bucket.
      currentQuantile_ = std::numeric_limits<double>::quiet_NaN();
      currentBucket_ = std::numeric_limits<double>::quiet_NaN();
    }
    if (cur_ != '{') return State::ReadingValue;
    return State::StartLabelName;
  }

  State startLabelName() {
    skipBlankTab();
    if (failed()) return State::Done;
    // Reached after ',' as well as after '{', so both an empty label set and a trailing comma are
    // accepted.
    if (cur_ == '}') {
      skipBlankTab();
      if (failed()) return State::Done;
      return State::ReadingValue;
    }
    readTokenAsLabelName();
    if (failed()) return State::Done;
    if (token_.empty()) return parseError("invalid label name for metric " + quote(familyName()));
    if (token_ == "__name__") return parseError("label name \"__name__\" is reserved");
    labelName_ = token_;
    // The quantile of a summary and the bucket bound of a histogram identify
    // a part of the metric, not the metric itself.
    labelKept_ = !(isSummary() && labelName_ == "quantile") && !(isHistogram() && labelName_ == "le");
    if (labelKept_) {
      for (const LabelPair& l : metric_.labels) {
        if (l.name == labelName_) return parseError("duplicate label names for metric " + quote(familyName()));
      }
      // The value is filled in through labels.back() by startLabelValue(), so nothing else may be
      // appended between the two states.
      metric_.labels.push_back(LabelPair{labelName_, std::nullopt});
    }
    skipBlankTabIfCurrentBlankTab();
    if (failed()) return State::Done;
    if (cur_ != '=') return parseError("expected '=' after label name, found " + quoteByte(cur_));
    return State::StartLabelValue;
  }

  State startLabelValue() {
    skipBlankTab();
    if (failed()) return State::Done;
    if (cur_ != '"') return parseError("expected '\"' at start of label value, found " + quoteByte(cur_));
    readTokenAsLabelValue();
    if (failed()) return State::Done;
    if (!isValidUtf8(token_)) return parseError("invalid label value " + quote(token_));
    if (labelKept_) metric_.labels.back().value = token_;
    if (isSummary()) {
      if (labelName_ == "quantile") {
        if (!parseFloat(token_, &currentQuantile_)) {
          return parseError("expected float as value for 'quantile' label, got " + quote(token_));
        }
      } else {
        groupLabels_[labelName_] = token_;
      }
    }
    if (isHistogram()) {
      if (labelName_ == "le") {
        if (!parseFloat(token_, &currentBucket_)) {
          return parseError("expected float as value for 'le' label, got " + quote(token_));
        }
      } else {
        groupLabels_[labelName_] = token_;
      }
    }
    skipBlankTab();
    if (failed()) return State::Done;
    if (cur_ == ',') return State::StartLabelName;
    if (cur_ == '}') {
      skipBlankTab();
      if (failed()) return State::Done;
      return State::ReadingValue;
    }
    return parseError("unexpected end of label value " + quote(token_));
  }

  // Samples of one summary or histogram that share their labels (apart from
  // "quantile" or "le") belong to one metric.
  Metric* placeMetric() {
    if (isSummary() || isHistogram()) {
      std::string key;
      // The map is sorted by name, so a="1",b="2" and b="2",a="1" build the same key. Byte 0xFF
      // occurs neither in label names nor in valid UTF-8 values, so neighbouring parts cannot run
      // together.
      for (const auto& [name, value] : groupLabels_) {
        key += name;
        key += '\xff';
        key += value;
        key += '\xff';
      }
      // Stores the index that push_back() below will give the metric; unlike a pointer, it
      // survives growth of the vector. If the key is known, the labels in metric_ are dropped in
      // favour of those stored first.
      auto [it, inserted] = groups_.emplace(std::move(key), family_->metrics.size());
      if (!inserted) return &family_->metrics[it->second];
    }
    family_->metrics.push_back(std::move(metric_));
    return &family_->metrics.back();
  }

  State readingValue() {
    // The metric is stored before its value is parsed; a bad value fails the whole parse, so a
    // half-filled metric is not handed out. The pointer holds until the next push_back() on this
    // family, which cannot come before the next sample line.
    target_ = placeMetric();
    readTokenUntilWhitespace();
    if (failed()) return State::Done;
    double value = 0;
    // A line with a name but no value gets here with an empty token, which parseFloat() refuses.
    if (!parseFloat(token_, &value)) return parseError("expected float as value, got " + quote(token_));
    switch (family_->type) {
      case MetricType::Counter:
        target_->counter = SimpleValue{value};
        break;
      case MetricType::Gauge:
        target_->gauge = SimpleValue{value};
        break;
      case MetricType::Untyped:
        target_->untyped = SimpleValue{value};
        break;
      case MetricType::Summary: {
        // The summary is created by the first sample of its group, and later lines add to the same
        // one.
        Summary& s = target_->summary ? *target_->summary : target_->summary.emplace();
        if (isSummaryCount_) {
          s.sampleCount = toCount(value);
        } else if (isSummarySum_) {
          s.sampleSum = value;
        } else if (!std::isnan(currentQuantile_)) {
          s.quantiles.push_back(Quantile{currentQuantile_, value});
        }
        break;
      }
      case MetricType::Histogram: {
        Histogram& h = target_->histogram ? *target_->histogram : target_->histogram.emplace();
        if (isHistogramCount_) {
          h.sampleCount = toCount(value);
        } else if (isHistogramSum_) {
          h.sampleSum = value;
        } else if (!std::isnan(currentBucket_)) {
          h.buckets.push_back(Bucket{currentBucket_, toCount(value)});
        }
        break;
      }
      case MetricType::GaugeHistogram:
        // The classic data model has no place for it: the metric is kept
        // with its labels and without a value part.
        break;
    }
    // Any blank after the value commits the line to a timestamp, so a trailing blank with nothing
    // behind it fails there as an empty integer.
    if (cur_ == '\n') return State::StartOfLine;
    return State::StartTimestamp;
  }

  State startTimestamp() {
    skipBlankTab();
    if (failed()) return State::Done;
    readTokenUntilWhitespace();
    if (failed()) return State::Done;
    int64_t ts = 0;
    if (!parseInt64(token_, &ts)) return parseError("expected integer as timestamp, got " + quote(token_));
    // Lines of one summary or histogram share this field, so the last timestamp read for the group
    // is the one kept.
    target_->timestampMs = ts;
    // Expected to stop at once on the line feed; even a single blank after the timestamp counts as
    // spurious.
    readTokenUntilNewline(false);
    if (failed()) return State::Done;
    if (!token_.empty()) return parseError("spurious string after timestamp: " + quote(token_));
    return State::StartOfLine;
  }

  std::streambuf* buf_;
  // Holds 0 to 255, so bytes above 0x7F do not turn negative in the character tests.
  int cur_ = 0;
  bool eof_ = false;
  bool cleanEnd_ = false;
  std::optional<std::string> error_;
  int line_ = 0;
  std::string token_;

  MetricFamilies families_;
  std::set<std::string> typed_;  // families whose type is fixed (TYPE line or first sample)
  MetricFamily* family_ = nullptr;
  // Gathers the labels of the sample being read until placeMetric() moves it into the family or
  // passes it over.
  Metric metric_;
  Metric* target_ = nullptr;
  std::string labelName_;
  bool labelKept_ = false;

  std::map<std::string, std::string> groupLabels_;
  std::map<std::string, size_t> groups_;  // grouping key -> index in its family
  double currentQuantile_ = 0;
  double currentBucket_ = 0;
  bool isSummaryCount_ = false;
  bool isSummarySum_ = false;
  bool isHistogramCount_ = false;
  bool isHistogramSum_ = false;
};

}  // namespace

proxy::Result<MetricFamilies> parseExposition(std::istream& in) { return Parser(in).run(); }

}  // namespace promclient
