/*
 * Checks how configuration values are parsed, converted and looked up. YAML text becomes a typed
 * Value tree, the to* functions turn one Value into the type a caller asks for, and Settings picks
 * which layer supplies that Value: environment first, then file, then default. The early tests
 * exercise parsing and conversion alone; the later ones combine them through Settings, whose
 * layers are filled before a getter is called. A value that is missing, hidden or unconvertible
 * comes back as the zero value of the requested type.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "support/environment.h"

namespace proxy::settings {
namespace {

using Kind = Value::Kind;

using zrstest::envOf;

// Uses EXPECT because gtest's ASSERT macros return void and cannot be used in a function with a
// result. A parse failure is therefore recorded and the test goes on with a default Value.
Value yaml(const std::string& text) {
  auto root = parseYaml(text);
  EXPECT_TRUE(root.ok()) << root.error();
  return root.ok() ? root.value() : Value{};
}

// The value of key "v" in a one-line document.
Value scalar(const std::string& literal) {
  // The literal is pasted in unescaped, so quotes and brackets in it act as YAML syntax, and an
  // empty literal leaves a key without a value, which reads as Null.
  Value root = yaml("v: " + literal);
  const Value* v = root.member("v");
  // Returned by copy, since v points into root, which is destroyed on return.
  return v == nullptr ? Value{} : *v;
}

TEST(SettingsTest, PlainScalarsAreTypedQuotedOnesAreText) {
  struct Case {
    std::string literal;
    Kind kind;
    int64_t integer;
  };
  // 017 is octal, 1*8+7 = 15. 09 has no valid octal reading, so it comes out as Float 9 rather
  // than as an integer.
  const Case cases[] = {
      {"0x3c", Kind::Int, 60},    {"0o17", Kind::Int, 15},    {"017", Kind::Int, 15},    {"0b101", Kind::Int, 5},
      {"-12", Kind::Int, -12},    {"+7", Kind::Int, 7},       {"60.9", Kind::Float, 60}, {"1e3", Kind::Float, 1000},
      {"09", Kind::Float, 9},     {"TRUE", Kind::Bool, 1},    {"false", Kind::Bool, 0},  {"yes", Kind::Text, 0},
      {"'0x3c'", Kind::Text, 60}, {"\"1e3\"", Kind::Text, 0}, {"'true'", Kind::Text, 0}, {"abc", Kind::Text, 0},
      {"~", Kind::Null, 0},       {"null", Kind::Null, 0},    {"", Kind::Null, 0},       {"[1, 2]", Kind::Sequence, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    Value v = scalar(c.literal);
    EXPECT_EQ(v.kind, c.kind);
    // Kind and number are checked separately because text can still convert: quoted '0x3c' stays
    // Text yet gives 60, while quoted "1e3" gives 0, although the plain 1e3 gives 1000.
    EXPECT_EQ(toInt64(v), c.integer);
  }
}

TEST(SettingsTest, IntegerConversions) {
  struct Case {
    Value v;
    int64_t want;
  };
  // Text must be a number from end to end: a leading space, a bare "0x" or a trailing dot gives 0.
  // Fractions are cut toward zero, so -60.9 gives -60. Values outside the 64-bit range give 0 and
  // are not clamped: INT64_MAX converts, one more does not.
  const Case cases[] = {
      {Value::ofText("8080"), 8080},
      {Value::ofText("0x3c"), 60},
      {Value::ofText("0X3C"), 60},
      {Value::ofText("0o17"), 15},
      {Value::ofText("017"), 15},
      {Value::ofText("0b101"), 5},
      {Value::ofText("-0x10"), -16},
      {Value::ofText("60.9"), 60},
      {Value::ofText("-60.9"), -60},
      {Value::ofText("1e3"), 0},
      {Value::ofText("abc"), 0},
      {Value::ofText("09"), 0},
      {Value::ofText(" 5"), 0},
      {Value::ofText("60."), 0},
      {Value::ofText("0x"), 0},
      {Value::ofText("true"), 0},
      {Value::ofText("9223372036854775807"), INT64_MAX},
      {Value::ofText("-9223372036854775808"), INT64_MIN},
      {Value::ofText("9223372036854775808"), 0},
      {Value::ofFloat(60.9), 60},
      {Value::ofFloat(-60.9), -60},
      {Value::ofFloat(1e30), 0},
      {Value::ofFloat(std::nan("")), 0},
      {Value::ofBool(true), 1},
      {Value::ofBool(false), 0},
      {scalar(R"(["1"])"), 0},
      {Value{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toText(c.v));
    EXPECT_EQ(toInt64(c.v), c.want);
  }
  // 61095 is above the signed 16-bit range but must survive. The next value is 2^32 + 80, so
  // keeping just its low 32 bits would yield port 80.
  EXPECT_EQ(toInt32(Value::ofText("61095")), 61095);
  // Out of the 32-bit range is no port at all rather than a wrapped one.
  EXPECT_EQ(toInt32(Value::ofText("4294967376")), 0);
}

TEST(SettingsTest, FlagConversions) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(toBool(Value::ofText(t))) << t;
  // YAML 1.1 style words such as yes and on are false here, and surrounding space is not trimmed.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", "yes", "on", "y", "", " true"}) {
    EXPECT_FALSE(toBool(Value::ofText(f))) << f;
  }
  // Numbers count as true when nonzero, whatever their sign, and 0.5 is not first cut to 0.
  EXPECT_TRUE(toBool(Value::ofInt(-3)));
  EXPECT_FALSE(toBool(Value::ofInt(0)));
  EXPECT_TRUE(toBool(Value::ofFloat(0.5)));
  EXPECT_TRUE(toBool(Value::ofBool(true)));
  EXPECT_FALSE(toBool(Value{}));
  EXPECT_FALSE(toBool(Value::emptyMap()));
}

TEST(SettingsTest, TextAndListConversions) {
  EXPECT_EQ(toText(Value::ofText("x-vorna-auth")), "x-vorna-auth");
  EXPECT_EQ(toText(Value::ofInt(-60)), "-60");
  // Text is made from the parsed value, not from its spelling in the file: 0x3c reads back as 60
  // and True as true. Quoting keeps the original spelling.
  EXPECT_EQ(toText(scalar("0x3c")), "60");
  EXPECT_EQ(toText(Value::ofFloat(1.5)), "1.5");
  EXPECT_EQ(toText(scalar("1e3")), "1000");
  EXPECT_EQ(toText(Value::ofBool(true)), "true");
  EXPECT_EQ(toText(scalar("True")), "true");
  EXPECT_EQ(toText(scalar("'True'")), "True");
  EXPECT_EQ(toText(scalar("[a]")), "");

  using List = std::vector<std::string>;
  // Runs of spaces, tabs and newlines separate items and produce no empty ones; a comma is an
  // ordinary character.
  EXPECT_EQ(toList(Value::ofText("  A \t B\nC ")), (List{"A", "B", "C"}));
  EXPECT_EQ(toList(Value::ofText("A,B")), (List{"A,B"}));
  EXPECT_EQ(toList(Value::ofText("   ")), List{});
  EXPECT_EQ(toList(scalar("[A, 7, true]")), (List{"A", "7", "true"}));
  EXPECT_EQ(toList(scalar("[]")), List{});
  // Only text is split, so an unquoted 7, being an Int, gives no items, though the same 7 inside a
  // sequence becomes "7".
  EXPECT_EQ(toList(scalar("7")), List{});
}

TEST(SettingsTest, DocumentErrors) {
  auto bad = parseYaml("a: [1, 2\n");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(bad.error().rfind("While parsing config: ", 0), 0u) << bad.error();
  // Valid YAML, but the top level has to be a map, so it fails with the same prefix as a syntax
  // error.
  auto list = parseYaml("- a\n- b\n");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().rfind("While parsing config: ", 0), 0u) << list.error();
  for (const char* empty : {"", "\n# only a comment\n", "---\n"}) {
    auto root = parseYaml(empty);
    ASSERT_TRUE(root.ok()) << empty;
    // An empty document is an empty Map, not Null, so a blank file is accepted as one that sets
    // nothing.
    EXPECT_EQ(root->kind, Kind::Map);
    EXPECT_TRUE(root->keys.empty());
  }
}

// One lookup: key, environment, file text, default, expected text.
struct LookupCase {
  std::string name;
  std::string key;
  std::map<std::string, std::string> env;
  std::string file;
  // nullopt means no default is registered at all, which differs from registering an empty text.
  std::optional<std::string> fallback;
  std::string want;
};

TEST(SettingsTest, LayerPrecedenceAndGroups) {
  // A set parent blocks the layers below it. With SIGN=x, sign.auth_header_name finds no variable
  // of its own, then meets the non-empty SIGN and stops, giving "" although the file has a value.
  // Hiding cases use the default "dflt" so that a leak past the parent would show.
  const LookupCase cases[] = {
      {"default only", "sign.auth_header_name", {}, "", "dflt", "dflt"},
      {"file beats default", "sign.auth_header_name", {}, "sign:\n  auth_header_name: file\n", "dflt", "file"},
      {"env beats file", "port", {{"PORT", "8080"}}, "port: 9090\n", "61095", "8080"},
      {"empty env is not set", "port", {{"PORT", ""}}, "port: 9090\n", "61095", "9090"},
      {"env name of a dotted key", "sign.auth_header_name", {{"SIGN_AUTH_HEADER_NAME", "env"}}, "", "dflt", "env"},
      {"no prefix, only the exact name", "port", {{"ZRS_PORT", "1"}, {"port", "2"}}, "", "61095", "61095"},
      {"keys in any case", "sign.auth_header_name", {}, "Sign:\n  Auth_Header_Name: mixed\n", "dflt", "mixed"},
      {"lookup key in any case", "SIGN.Auth_Header_NAME", {}, "sign:\n  auth_header_name: file\n", "", "file"},
      {"flat dotted key", "sign.auth_header_name", {}, "SIGN.AUTH_HEADER_NAME: flat\n", "dflt", "flat"},
      {"flat beats nested",
       "sign.auth_header_name",
       {},
       "sign:\n  auth_header_name: nested\nsign.auth_header_name: flat\n",
       "",
       "flat"},
      {"null value counts as absent", "host", {}, "host:\n", "127.0.0.1", "127.0.0.1"},
      {"null value falls back to nested",
       "sign.auth_header_name",
       {},
       "sign.auth_header_name: ~\nsign:\n  auth_header_name: nested\n",
       "",
       "nested"},
      {"quoted empty text is a value", "host", {}, "host: ''\n", "127.0.0.1", ""},
      {"group variable hides file and default",
       "sign.auth_header_name",
       {{"SIGN", "x"}},
       "sign:\n  auth_header_name: file\n",
       "dflt",
       ""},
      {"empty group variable hides nothing", "sign.auth_header_name", {{"SIGN", ""}}, "", "dflt", "dflt"},
      {"own variable beats the hiding group",
       "sign.auth_header_name",
       {{"SIGN", "x"}, {"SIGN_AUTH_HEADER_NAME", "own"}},
       "",
       "dflt",
       "own"},
      {"plain group value hides", "sign.auth_header_name", {}, "sign: 5\n", "dflt", ""},
      {"sequence group hides", "sign.auth_header_name", {}, "sign: [a]\n", "dflt", ""},
      {"null group hides nothing", "sign.auth_header_name", {}, "sign:\n", "dflt", "dflt"},
      {"other group untouched", "tls.key", {{"SIGN", "x"}}, "tls:\n  key: k\n", "", "k"},
      {"missing key", "sign.nothing", {}, "sign:\n  auth_header_name: a\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Settings for each case keeps layers from one case out of the next.
    Settings s(envOf(c.env));
    s.setFile(yaml(c.file));
    if (c.fallback) s.setDefault(c.key, Value::ofText(*c.fallback));
    EXPECT_EQ(s.getString(c.key), c.want);
  }
}

TEST(SettingsTest, HiddenOrMissingKeysTakeTheZeroValueNotTheDefault) {
  // CLIENT names the parent of every client.* key below, so it hides both defaults. They are
  // nonzero and true so that falling through to them would fail the test.
  Settings s(envOf({{"CLIENT", "on"}}));
  s.setDefault("client.timeout", Value::ofInt(60));
  s.setDefault("client.dump", Value::ofBool(true));
  EXPECT_EQ(s.getInt64("client.timeout"), 0);
  EXPECT_FALSE(s.getBool("client.dump"));
  EXPECT_TRUE(s.getStringList("client.list").empty());

  // An unconvertible value is the zero value too, not the default.
  Settings t(envOf({{"PORT", "abc"}}));
  t.setDefault("port", Value::ofInt(61095));
  // The layer is chosen before conversion: PORT is set, so it wins, and its failure to convert
  // does not reopen the search for 61095.
  EXPECT_EQ(t.getInt32("port"), 0);
}

TEST(SettingsTest, EnvironmentNames) {
  // Dots become underscores and existing underscores stay, so the key cannot be recovered from the
  // variable's name.
  EXPECT_EQ(environmentName("sign.auth_header_name"), "SIGN_AUTH_HEADER_NAME");
  EXPECT_EQ(environmentName("port"), "PORT");
  EXPECT_EQ(environmentName("tls.cipher_suites"), "TLS_CIPHER_SUITES");
}

}  // namespace
}  // namespace proxy::settings
