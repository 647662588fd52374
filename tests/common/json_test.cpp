#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace proxy::json {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(JsonQuote, EscapesLikeTheLogReaderExpects) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a<b", R"("a\u003cb")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line1\nline2\r\tend", R"("line1\nline2\r\tend")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01\x08\x0c\x1b\x1f", R"("\u0001\u0008\u000c\u001b\u001f")"},
      {"del\x7f stays", "\"del\x7f stays\""},
      {"/ stays", R"("/ stays")"},
      // Valid multi-byte UTF-8 is copied unchanged.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // A literal replacement character in the input is valid UTF-8.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Line and paragraph separators.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // Invalid bytes: one replacement per byte not part of a valid sequence.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong three-byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // truncated in the middle
      {"\xc3", R"("\ufffd")"},
      {"ok\xc3\xa9\xc3", "\"ok\xc3\xa9\\ufffd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input: " << testing::PrintToString(c.in);
  }
}

TEST(JsonQuote, AppendStringKeepsWhatIsThere) {
  std::string out = "prefix:";
  appendString(out, "x<y");
  EXPECT_EQ(out, R"(prefix:"x\u003cy")");
}

TEST(JsonObject, KeepsInsertionOrderAndIsCompact) {
  EXPECT_EQ(Object().str(), "{}");

  Object o;
  o.add("z", "last?").add("a", std::string_view("x\ny")).add("n", 3).add("big", int64_t{-9007199254740993});
  o.add("t", true).add("f", false).addRaw("nested", R"({"k":[1,2]})").add("k<", "v&");
  EXPECT_EQ(o.str(), R"({"z":"last?","a":"x\ny","n":3,"big":-9007199254740993,"t":true,"f":false,)"
                     R"("nested":{"k":[1,2]},"k\u003c":"v\u0026"})");
  // str() does not close the builder.
  o.add("more", 1);
  EXPECT_TRUE(o.str().ends_with(R"("k\u003c":"v\u0026","more":1})")) << o.str();
}

}  // namespace
}  // namespace proxy::json
