// Header names: canonical form, and lookups that match a name in any case
// but never a different name.
#include "common/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace proxy {
namespace {

TEST(HeaderNames, TokensHoldOnlyTokenCharacters) {
  EXPECT_TRUE(isHttpToken("X-a_b.c~!#$%&'*+^`|09"));
  for (const char* bad :
       {"", "a b", "a:b", "a\x7f", "a\tb", "caf\xc3\xa9", "(x)", "a/b", "a@b", "[x]", "{x}", "a\\b"}) {
    EXPECT_FALSE(isHttpToken(bad)) << bad;
  }
}

// Names are checked in blocks: every byte, at every place of a name of two
// blocks and a tail, against the token set spelled out.
TEST(HeaderNames, TokenCheckSeesEveryByteEverywhere) {
  const std::string_view specials = "!#$%&'*+-.^_`|~";
  const auto token = [&](int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           specials.find(static_cast<char>(c)) != std::string_view::npos;
  };
  const std::string clean = "Abcdefghijklmno-Pqrstuvwxyz01234_56789";
  ASSERT_TRUE(isHttpToken(clean));
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at < clean.size(); ++at) {
      std::string name = clean;
      name[at] = static_cast<char>(c);
      ASSERT_EQ(isHttpToken(name), token(c)) << "byte " << c << " at " << at;
    }
    ASSERT_EQ(isHttpToken(std::string(1, static_cast<char>(c))), token(c)) << "byte " << c << " alone";
  }
}

TEST(HeaderNames, CanonicalForm) {
  EXPECT_EQ(canonicalHeaderName("content-TYPE"), "Content-Type");
  EXPECT_EQ(canonicalHeaderName("x-zel-request-id"), "X-Zel-Request-Id");
  EXPECT_EQ(canonicalHeaderName("a_b"), "A_b");
  // Not a token: kept as given.
  EXPECT_EQ(canonicalHeaderName("bad name"), "bad name");
  EXPECT_EQ(canonicalHeaderName("x:y"), "x:y");
}

// Values are checked sixteen bytes at a time: a bad byte is found wherever it
// sits in a block or in the tail, and a tab or a byte above 0x7f never counts.
TEST(HeaderValues, EveryControlByteButTabIsRefusedAtEveryPlace) {
  const std::string clean = "Signature keyId=\"k\",sig=\"YWJj\"\t\xc3\xa9\xff\x80~ end, tail";
  ASSERT_TRUE(clean.size() > 32 && clean.size() % 16 != 0) << "two blocks and a tail";
  EXPECT_TRUE(isValidFieldValue(clean));
  EXPECT_TRUE(isValidFieldValue(""));
  for (int bad = 0; bad < 0x80; ++bad) {
    if (bad >= 0x20 && bad != 0x7f) continue;
    for (size_t at = 0; at < clean.size(); ++at) {
      std::string value = clean;
      value[at] = static_cast<char>(bad);
      EXPECT_EQ(isValidFieldValue(value), bad == '\t') << "byte " << bad << " at " << at;
    }
  }
}

// What may go into an answer's head as it is: only CR, LF and NUL break it,
// wherever they sit.
TEST(HeaderValues, OnlyLineBreaksAndNulBreakAHeadAtEveryPlace) {
  const std::string clean = "text/plain; charset=utf-8\t\x01\x7f\xff and a tail";
  ASSERT_TRUE(clean.size() > 32 && clean.size() % 16 != 0) << "two blocks and a tail";
  EXPECT_FALSE(breaksHead(clean));
  EXPECT_FALSE(breaksHead(""));
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at < clean.size(); ++at) {
      std::string value = clean;
      value[at] = static_cast<char>(c);
      ASSERT_EQ(breaksHead(value), c == '\r' || c == '\n' || c == 0) << "byte " << c << " at " << at;
    }
  }
}

TEST(HeaderMapLookup, MatchesAnyCaseOfTheSameNameOnly) {
  HeaderMap m;
  m.add("content-type", "a");
  m.add("X-Tilde~", "b");
  m.add("odd name", "c");  // not a token, kept as given
  m.add("a@b", "d");

  struct Case {
    const char* name;
    const char* value;  // "" when absent
  } cases[] = {
      {"Content-Type", "a"}, {"CONTENT-TYPE", "a"}, {"content-type", "a"}, {"Content-Typ", ""},
      {"Content-Typf", ""},  {"x-tilde~", "b"},     {"X-Tilde^", ""},  // '^' and '~' differ only in the case bit
      {"odd name", "c"},     {"Odd Name", ""},                         // other names match exactly
      {"a@b", "d"},          {"a`b", ""},                              // '@' and '`' too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.get(c.name), c.value) << c.name;
    EXPECT_EQ(m.has(c.name), *c.value != '\0') << c.name;
  }
}

TEST(HeaderMapLookup, SetReplacesEveryValueUnderTheNameAndKeepsThePlace) {
  HeaderMap m;
  m.add("Accept", "1");
  m.add("x-a", "2");
  m.add("Content-Length", "3");
  m.add("X-A", "4");
  EXPECT_EQ(m.values("X-a"), (std::vector<std::string>{"2", "4"}));
  m.set("X-A", "5");
  m.set("New-One", "6");
  std::vector<HeaderMap::Entry> want = {{"Accept", "1"}, {"X-A", "5"}, {"Content-Length", "3"}, {"New-One", "6"}};
  EXPECT_EQ(m.entries(), want);
}

}  // namespace
}  // namespace proxy
