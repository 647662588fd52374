#pragma once
// The layered key lookup behind the configuration: an environment variable
// first, then the YAML file, then a built-in default. Keys are dotted paths
// ("sign.auth_header_name"), matched without regard to letter case; the
// environment variable of a key is the key in upper case with "." as "_".
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace proxy::settings {

// One value as the file or a default gives it. Plain YAML scalars are typed
// the way YAML resolves them (null, true/false, integers with 0x/0o/0b/0
// prefixes, floats); quoted scalars are always text. Mapping keys are stored
// in lower case.
struct Value {
  enum class Kind { Null, Text, Int, Float, Bool, Sequence, Map };
  Kind kind = Kind::Null;
  std::string text;
  int64_t integer = 0;
  double real = 0;
  bool flag = false;
  std::vector<Value> items;       // elements of a Sequence, member values of a Map
  std::vector<std::string> keys;  // member names of a Map, parallel to items

  static Value ofText(std::string s);
  static Value ofInt(int64_t i);
  static Value ofFloat(double d);
  static Value ofBool(bool b);
  static Value emptyMap();

  bool isNull() const { return kind == Kind::Null; }
  // The member named key (already lower case); the last one when the file
  // spelled it more than once.
  const Value* member(std::string_view key) const;
};

// Reads a variable: its value, or nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The real process environment.
Environment processEnvironment();

// The YAML document as a Map (an empty document gives an empty Map). A syntax
// fault or a top level that is not a mapping gives "While parsing config: ...".
Result<Value> parseYaml(std::string_view text);
// Reads and parses the file; a file that cannot be read gives the system's error.
Result<Value> readYamlFile(const std::string& path);

// Conversions to a key's type. A value that cannot be converted gives the
// zero value of the type.
int64_t toInt64(const Value& v);
int32_t toInt32(const Value& v);
bool toBool(const Value& v);
std::string toText(const Value& v);
std::vector<std::string> toList(const Value& v);

// Why the conversion to a key's type would not take a value as written (not
// a number, a fraction cut off, out of range, a word that is no truth value, a
// mapping where text is expected), or nothing when it converts as written.
// Only numbers and truth words are quoted: a text value may be a secret.
std::optional<std::string> int64Loss(const Value& v);
std::optional<std::string> int32Loss(const Value& v);
std::optional<std::string> boolLoss(const Value& v);
std::optional<std::string> textLoss(const Value& v);
std::optional<std::string> listLoss(const Value& v);

// What the lookups let pass without a word; the configuration check reports it.
struct Findings {
  std::vector<std::string> unknownKeys;  // dotted paths of file keys nothing reads
  std::vector<std::string> values;       // "port: \"abc\" is not a number; read as 0"
};

// "sign.auth_header_name" -> "SIGN_AUTH_HEADER_NAME".
std::string environmentName(std::string_view key);

class Settings {
 public:
  explicit Settings(Environment env);

  // The file layer (a Map from parseYaml); without one only the environment
  // and the defaults count.
  void setFile(Value root);
  void setDefault(std::string_view key, Value value);

  // The value of key from the first layer that has it, Null when none has it
  // or when its group is hidden by a plain value (see find in settings.cpp).
  Value find(std::string_view key) const;

  // The typed lookups; each remembers the key and any value it could not
  // take as written, for findings().
  int64_t getInt64(std::string_view key);
  int32_t getInt32(std::string_view key);
  bool getBool(std::string_view key);
  std::string getString(std::string_view key);
  std::vector<std::string> getStringList(std::string_view key);

  // Keys of the file that none of the lookups so far asked for, values they
  // could not take as written, and groups hidden by a plain value or by an
  // environment variable named after the group.
  Findings findings() const;

 private:
  std::optional<std::string> nonEmptyVariable(std::string_view key) const;
  Value take(std::string_view key, std::optional<std::string> (*loss)(const Value&));
  void findUnknown(const Value& map, const std::string& prefix, Findings& out) const;
  bool isGroup(const std::string& path) const;

  Environment env_;
  Value file_;
  std::map<std::string, Value> defaults_;
  std::set<std::string> asked_;
  std::vector<std::string> losses_;
};

}  // namespace proxy::settings
