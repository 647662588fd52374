/*
 * Turns YAML text, environment variables and built-in defaults into typed settings, and keeps a
 * record of what was lost on the way. parseYaml copies the library's node tree into a tree of
 * Value with lower-case keys; find picks the Value for a dotted key, and the typed getters fetch
 * it through take and then convert it. A value that does not fit its type becomes 0, false or
 * empty instead of an error, and a matching loss function words the message. take also fills
 * asked_ and losses_, which findings reads, so findings belongs after setFile and after the last
 * getter call.
 */
#include "config/settings.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <regex>

#include "common/files.h"
#include "common/json.h"
#include "common/strings.h"

namespace proxy::settings {

// Each of these factories sets kind and the one field that belongs to it; readers switch on kind
// first, so the other fields keep their defaults and carry no meaning.
Value Value::ofText(std::string s) {
  Value v;
  v.kind = Kind::Text;
  v.text = std::move(s);
  return v;
}

Value Value::ofInt(int64_t i) {
  Value v;
  v.kind = Kind::Int;
  v.integer = i;
  return v;
}

Value Value::ofFloat(double d) {
  Value v;
  v.kind = Kind::Float;
  v.real = d;
  return v;
}

Value Value::ofBool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.flag = b;
  return v;
}

Value Value::emptyMap() {
  Value v;
  v.kind = Kind::Map;
  return v;
}

// The scan runs backwards, so when a mapping repeats a key the last entry wins. The comparison is
// exact, so key must already be lower case to match what fromNode stores. The pointer refers into
// items and lasts only as long as this Value is left unchanged.
const Value* Value::member(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (size_t i = keys.size(); i > 0; --i) {
    if (keys[i - 1] == key) return &items[i - 1];
  }
  return nullptr;
}

Environment processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

namespace {

bool isDigitIn(char c, int base) {
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  return c >= '0' && c < static_cast<char>('0' + base);
}

// An integer literal with an optional sign and a base prefix: 0x/0X
// hexadecimal, 0o/0O or a bare leading 0 octal, 0b/0B binary, else decimal.
std::optional<int64_t> parseIntegerLiteral(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  // A lone "0" has size 1 and stays decimal. "010" takes the octal branch and gives 8, while "08"
  // fails the octal digit test and gives nothing.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    // A bare prefix such as "0x" has no digits left and is not a number.
    if (s.empty()) return std::nullopt;
  }
  for (char c : s) {
    if (!isDigitIn(c, base)) return std::nullopt;
  }
  // Accumulate as unsigned so the most negative value still fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive one: 9223372036854775808 is
    // accepted only with a minus sign. That one value is returned directly because its magnitude
    // does not fit int64_t before negation.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// A plain scalar typed the way YAML resolves it.
Value resolvePlain(const std::string& s) {
  // The order of the tests matters: kFloat below also matches plain digits, so integers must be
  // tried first. Digits that the integer reader refuses then become floats: 9223372036854775808 is
  // too big for int64_t, and an unquoted 08 is not octal, so it ends up as the float 8.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value{};
  if (s == "true" || s == "True" || s == "TRUE") return Value::ofBool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::ofBool(false);
  if (auto i = parseIntegerLiteral(s)) return Value::ofInt(*i);
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, kFloat)) return Value::ofFloat(std::strtod(s.c_str(), nullptr));
  // Infinity may carry a sign, so it is compared with the sign removed. Not-a-number is compared
  // with the whole text, so "-.nan" stays text.
  std::string_view unsignedPart = s;
  bool negative = false;
  if (!unsignedPart.empty() && (unsignedPart[0] == '+' || unsignedPart[0] == '-')) {
    negative = unsignedPart[0] == '-';
    unsignedPart.remove_prefix(1);
  }
  if (unsignedPart == ".inf" || unsignedPart == ".Inf" || unsignedPart == ".INF") {
    return Value::ofFloat(negative ? -HUGE_VAL : HUGE_VAL);
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::ofFloat(std::nan(""));
  return Value::ofText(s);
}

// Copies a node and everything below it, so the result holds no reference to the YAML library's
// tree. Null and undefined nodes become a null Value.
Value fromNode(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // "!" marks a quoted or block scalar, which is always text.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::ofText(node.Scalar());
      return resolvePlain(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      Value v;
      v.kind = Value::Kind::Sequence;
      for (const auto& item : node) v.items.push_back(fromNode(item));
      return v;
    }
    case YAML::NodeType::Map: {
      Value v = Value::emptyMap();
      for (const auto& member : node) {
        // An entry whose key is itself a list or mapping is dropped whole. keys and items must
        // grow together, since member and findUnknown pair them by index.
        if (!member.first.IsScalar()) continue;
        v.keys.push_back(toLower(member.first.Scalar()));
        v.items.push_back(fromNode(member.second));
      }
      return v;
    }
    default:
      return Value{};
  }
}

// Writes the shortest plain decimal form that reads back as the same number, without an exponent:
// 1e3 gives "1000" and 0.50 gives "0.5". The buffer has to hold the longest such form, which runs
// to more than 300 characters for very large or very small values.
std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

// The result has at least one part, even for an empty key, and empty parts are kept: "a..b" gives
// "a", "" and "b".
std::vector<std::string> splitPath(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Joins the half-open range from..to, so joinPath({"a","b","c"}, 0, 2) gives "a.b".
std::string joinPath(const std::vector<std::string>& path, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('.');
    out += path[i];
  }
  return out;
}

// Looks up path[from..] in source, trying the longest dotted prefix as one
// key first, so "sign.auth_header_name" may be one key or nested mappings.
const Value* searchWithPrefixes(const Value& source, const std::vector<std::string>& path, size_t from) {
  if (from == path.size()) return &source;
  if (source.kind != Value::Kind::Map) return nullptr;
  // For a.b.c the tries are the key "a.b.c", then "a.b" holding "c", then "a" holding "b.c" or "b"
  // with "c". A null result does not end the search, so a shorter prefix can still supply the
  // value; if none does, the caller sees the key as absent.
  for (size_t to = path.size(); to > from; --to) {
    const Value* next = source.member(joinPath(path, from, to));
    if (next == nullptr) continue;
    const Value* found = to == path.size() ? next : searchWithPrefixes(*next, path, to);
    if (found != nullptr && !found->isNull()) return found;
  }
  return nullptr;
}

// True when a group along the path holds a plain value or a sequence, not a
// mapping; such a group hides every key below it. A null group hides nothing.
bool hiddenInFile(const Value& root, const std::vector<std::string>& path) {
  const Value* current = &root;
  // The last part is left out because it names the key itself, not a group. The walk goes one part
  // at a time and does not try dotted keys as searchWithPrefixes does.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    current = current->member(path[i]);
    if (current == nullptr || current->isNull()) return false;
    if (current->kind != Value::Kind::Map) return true;
  }
  return false;
}

// "a list" or "a mapping" for the two shapes no scalar type takes.
const char* shapeName(const Value& v) { return v.kind == Value::Kind::Sequence ? "a list" : "a mapping"; }

// A float as a 64-bit integer, its fraction cut; nullopt outside the range
// (from -2^63 up to, not including, 2^63) or when not finite.
std::optional<int64_t> truncatedInt64(double d) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The range is tested before the cast because converting an out-of-range double to an integer is
  // undefined. The upper test is >= since 2^63 is exact as a double, while the largest int64_t is
  // not.
  if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Text read as an integer: "60.9" (sign, digits, dot, digits) reads as 60,
// its fraction cut; anything else is an integer literal or nothing.
struct IntegerText {
  std::optional<int64_t> value;
  bool fractionCut = false;  // a fraction other than zeros was cut off
};

IntegerText readIntegerText(const std::string& text) {
  static const std::regex kDecimal(R"([-+]?[0-9]+\.[0-9]+)");
  // Only the digits before the dot go to the literal reader. "60.9" gives 60 with fractionCut set,
  // "60.00" gives 60 without it, and ".5" matches neither form and gives no value.
  if (!std::regex_match(text, kDecimal)) return {parseIntegerLiteral(text), false};
  const size_t dot = text.find('.');
  return {parseIntegerLiteral(std::string_view(text).substr(0, dot)),
          text.find_first_not_of('0', dot + 1) != std::string::npos};
}

// Says in words what toInt64 or toInt32 will do to v, or returns nullopt when the number comes
// through whole. Its cases must stay in step with those conversions, or the message will name a
// different result from the one used.
std::optional<std::string> integerLoss(const Value& v, int64_t min, int64_t max) {
  auto outOfRange = [&](int64_t read) -> std::optional<std::string> {
    if (read >= min && read <= max) return std::nullopt;
    return formatString("%lld is out of range; read as 0", static_cast<long long>(read));
  };
  switch (v.kind) {
    case Value::Kind::Null:
      return std::nullopt;
    case Value::Kind::Int:
      return outOfRange(v.integer);
    case Value::Kind::Float: {
      auto read = truncatedInt64(v.real);
      if (!read) return formatString("%g is out of range; read as 0", v.real);
      // The range is checked on the truncated number, as toInt32 does. With int32 limits,
      // 2147483647.5 is cut to 2147483647 and reported for its fraction, while 2147483648.5 is
      // reported as out of range and reads as 0.
      if (auto range = outOfRange(*read)) return range;
      if (v.real != std::trunc(v.real))
        return formatString("the fraction of %g is cut off; read as %lld", v.real, static_cast<long long>(*read));
      return std::nullopt;
    }
    case Value::Kind::Bool:
      return formatString("a truth value where a number is expected; read as %d", v.flag ? 1 : 0);
    case Value::Kind::Text: {
      const IntegerText read = readIntegerText(v.text);
      if (!read.value) return json::quote(v.text) + " is not a number; read as 0";
      if (auto range = outOfRange(*read.value)) return range;
      if (read.fractionCut)
        return "the fraction of " + json::quote(v.text) + " is cut off; read as " + std::to_string(*read.value);
      return std::nullopt;
    }
    default:
      return std::string(shapeName(v)) + " where a number is expected; read as 0";
  }
}

}  // namespace

// Parser exceptions end here and come back as an Error. An empty document counts as an empty
// mapping, so a blank file is valid and leaves every key to the other sources.
Result<Value> parseYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Error{std::string("While parsing config: ") + e.what()};
  }
  if (root.IsNull() || !root.IsDefined()) return Value::emptyMap();
  if (!root.IsMap()) return Error{"While parsing config: the top level of the document is not a mapping"};
  return fromNode(root);
}

Result<Value> readYamlFile(const std::string& path) {
  FileContent file = readWholeFile(path);
  if (!file.ok()) return Error{std::string(file.failedStep) + " " + path + ": " + std::strerror(file.errorNumber)};
  return parseYaml(file.text);
}

int64_t toInt64(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int:
      return v.integer;
    case Value::Kind::Float:
      return truncatedInt64(v.real).value_or(0);
    case Value::Kind::Bool:
      return v.flag ? 1 : 0;
    case Value::Kind::Text:
      return readIntegerText(v.text).value.value_or(0);
    default:
      return 0;
  }
}

// A number outside 32 bits becomes 0; it is neither clamped nor wrapped. 2147483648 reads as 0,
// not as 2147483647.
int32_t toInt32(const Value& v) {
  int64_t i = toInt64(v);
  if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(i);
}

// Numbers other than zero are true, fractions such as 0.5 included; text that parseBool does not
// accept is false.
bool toBool(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Bool:
      return v.flag;
    case Value::Kind::Int:
      return v.integer != 0;
    case Value::Kind::Float:
      return v.real != 0;
    case Value::Kind::Text:
      return parseBool(v.text).value_or(false);
    default:
      return false;
  }
}

std::string toText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
      return v.text;
    case Value::Kind::Int:
      return std::to_string(v.integer);
    case Value::Kind::Float:
      return formatFloat(v.real);
    case Value::Kind::Bool:
      return v.flag ? "true" : "false";
    default:
      return {};
  }
}

// Text is split at white space only, so "a  b" gives two entries and "a,b" gives one. A bare
// number or truth value gives an empty list, which listLoss reports; the same number in quotes is
// text and gives one entry.
std::vector<std::string> toList(const Value& v) {
  std::vector<std::string> out;
  if (v.kind == Value::Kind::Sequence) {
    for (const auto& item : v.items) out.push_back(toText(item));
  } else if (v.kind == Value::Kind::Text) {
    std::string_view rest = v.text;
    while (true) {
      rest = trimSpace(rest);
      if (rest.empty()) break;
      // The separators here must all be characters that trimSpace removes. Otherwise end could be
      // 0, nothing would be taken off rest and the loop would not finish.
      size_t end = rest.find_first_of(" \t\n\r\v\f");
      if (end == std::string_view::npos) end = rest.size();
      out.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
  }
  return out;
}

// With the full 64-bit limits a YAML integer is never reported; floats, text and the wrong shapes
// still can be.
std::optional<std::string> int64Loss(const Value& v) {
  return integerLoss(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

std::optional<std::string> int32Loss(const Value& v) {
  return integerLoss(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

// Numbers and null pass without a message, since toBool has a defined reading for them: zero and
// null are false, other numbers true.
std::optional<std::string> boolLoss(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
      if (parseBool(v.text)) return std::nullopt;
      return json::quote(v.text) + " is not a truth value (true, false, 1, 0, t, f); read as false";
    case Value::Kind::Sequence:
    case Value::Kind::Map:
      return std::string(shapeName(v)) + " where true or false is expected; read as false";
    default:
      return std::nullopt;
  }
}

std::optional<std::string> textLoss(const Value& v) {
  if (v.kind != Value::Kind::Sequence && v.kind != Value::Kind::Map) return std::nullopt;
  return std::string(shapeName(v)) + " where text is expected; read as empty";
}

std::optional<std::string> listLoss(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Bool:
      return std::string("a single value where a list or text is expected; read as empty");
    case Value::Kind::Map:
      return std::string("a mapping where a list is expected; read as empty");
    default:
      return std::nullopt;
  }
}

// "sign.auth_header_name" becomes SIGN_AUTH_HEADER_NAME. Dots and underscores end up alike, so
// keys that differ only in that share one variable.
std::string environmentName(std::string_view key) {
  std::string name = toUpper(key);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// Starting with an empty mapping lets find and findings work when no file is ever set.
Settings::Settings(Environment env) : env_(std::move(env)), file_(Value::emptyMap()) {}

// Replaces the whole tree. Its keys must be in lower case, as parseYaml leaves them, because find
// searches with a lower-case path.
void Settings::setFile(Value root) { file_ = std::move(root); }

void Settings::setDefault(std::string_view key, Value value) { defaults_[toLower(key)] = std::move(value); }

std::optional<std::string> Settings::nonEmptyVariable(std::string_view key) const {
  if (!env_) return std::nullopt;
  std::optional<std::string> v = env_(environmentName(key));
  // A variable set to empty text counts as not set.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The first source that applies wins: the key's own variable, a variable named after one of its
// groups, the file, then the default. The second, and a plain value standing where the file should
// have a group, give null and so block the default as well.
Value Settings::find(std::string_view key) const {
  const std::string lower = toLower(key);
  const std::vector<std::string> path = splitPath(lower);

  // Variables stay text and are not typed as YAML scalars are. For an integer key, 1e3 in the file
  // is a float and reads as 1000, but in a variable it is not an integer literal and reads as 0.
  if (auto v = nonEmptyVariable(lower)) return Value::ofText(std::move(*v));
  // A variable named after a group alone hides the whole group below it.
  for (size_t i = 1; i < path.size(); ++i) {
    if (nonEmptyVariable(joinPath(path, 0, i))) return Value{};
  }

  // A key written in the file with a null value is not found here, so its default still applies.
  if (const Value* v = searchWithPrefixes(file_, path, 0)) return *v;
  // With "tls: 5" in the file, tls.key reads as null even if a default for it exists.
  if (hiddenInFile(file_, path)) return Value{};

  if (auto it = defaults_.find(lower); it != defaults_.end()) return it->second;
  return Value{};
}

}  // namespace proxy::settings

namespace proxy::settings {

// The common path of the typed getters: it notes the key as known and keeps the message if the
// conversion will lose something. loss must belong to the conversion the getter applies
// afterwards. A key read twice has its message stored twice.
Value Settings::take(std::string_view key, std::optional<std::string> (*loss)(const Value&)) {
  const std::string lower = toLower(key);
  asked_.insert(lower);
  Value v = find(lower);
  if (auto why = loss(v)) losses_.push_back(lower + ": " + *why);
  return v;
}

int64_t Settings::getInt64(std::string_view key) { return toInt64(take(key, int64Loss)); }
int32_t Settings::getInt32(std::string_view key) { return toInt32(take(key, int32Loss)); }
bool Settings::getBool(std::string_view key) { return toBool(take(key, boolLoss)); }
std::string Settings::getString(std::string_view key) { return toText(take(key, textLoss)); }
std::vector<std::string> Settings::getStringList(std::string_view key) { return toList(take(key, listLoss)); }

// asked_ is sorted, so the first key not below "sign." tells whether any asked key starts with it.
// The trailing dot keeps "sign" from matching a key such as "signature.x".
bool Settings::isGroup(const std::string& path) const {
  const std::string prefix = path + ".";
  auto it = asked_.lower_bound(prefix);
  return it != asked_.end() && it->compare(0, prefix.size(), prefix) == 0;
}

void Settings::findUnknown(const Value& map, const std::string& prefix, Findings& out) const {
  for (size_t i = 0; i < map.keys.size(); ++i) {
    const std::string path = prefix.empty() ? map.keys[i] : prefix + "." + map.keys[i];
    const Value& v = map.items[i];
    // A key that was asked for is skipped with everything inside it; its shape was already judged
    // by take.
    if (asked_.count(path) != 0) continue;
    if (!isGroup(path)) {
      // An unknown mapping is reported once by its own path, and the keys inside it are not
      // listed.
      out.unknownKeys.push_back(path);
    } else if (v.kind == Value::Kind::Map) {
      findUnknown(v, path, out);
    } else if (!v.isNull()) {
      out.values.push_back(path + ": a single value where a group of keys is expected; every key under it reads as " +
                           "empty, 0 or false");
    }
  }
}

// Anything in the file not yet asked for counts as unknown, so a call made before the getters have
// run would report keys that are in use.
Findings Settings::findings() const {
  Findings out;
  out.values = losses_;
  findUnknown(file_, "", out);
  // Every group that some key sits in, at any depth.
  std::set<std::string> groups;
  for (const std::string& key : asked_) {
    // Each dot ends one group name, so "a.b.c" adds "a" and "a.b". The set keeps a group shared by
    // several keys from being reported more than once.
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1))
      groups.insert(key.substr(0, dot));
  }
  for (const std::string& group : groups) {
    if (nonEmptyVariable(group))
      out.values.push_back("the environment variable " + environmentName(group) + " is set: every " + group +
                           ".* key without a variable of its own reads as empty, 0 or false");
  }
  return out;
}

}  // namespace proxy::settings
