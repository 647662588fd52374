/*
 * Checks ini::parse on text in memory and ini::load on real paths. For a good text, dump flattens
 * the parsed document into one line, so a single comparison covers sections, their order, keys and
 * values. For a bad text or path the exact error text is compared, since it names the offending
 * line or path. The load test makes its own temporary directory and file and removes them at the
 * end.
 */
#include "signing/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// "[name]k=v,k=v [name2]..." with line feeds shown as \n.
std::string dump(const proxy::ini::Document& doc) {
  // A line feed inside a value is printed as a backslash and an n, so a value over several lines
  // still gives one line of output.
  std::string out;
  for (const auto& s : doc.sections) {
    // An earlier section has left at least its brackets in out, so a non-empty out means a
    // separating space is due.
    if (!out.empty()) out += ' ';
    out += "[" + s.name + "]";
    bool first = true;
    // Keys print in the container's order, not that of the text: the quoted-key case gives a=b,
    // x:y, p"q and expects a=b, p"q, x:y.
    for (const auto& [k, v] : s.keys) {
      if (!first) out += ',';
      first = false;
      out += k + "=";
      for (char c : v) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
  }
  return out;
}

// Each row pins one parsing rule. [Default] folds to lower case and joins the default section,
// while [DEFAULT] stays apart. In the continuation row "one " keeps the blank before its
// backslash, and the next lines lose their leading blanks, which gives "one twothree".
TEST(IniParse, ReadsSectionsKeysAndValues) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"keys before any header join [default]", "a=1\n[default]\nb=2\n[Default]\nc=3\n", "[default]a=1,b=2,c=3"},
      {"DEFAULT in capitals is its own section", "a=1\n[DEFAULT]\nb=2\n", "[default]a=1 [DEFAULT]b=2"},
      {"empty unnamed default left out", "# only\n[DEFAULT]\nb=2\n", "[DEFAULT]b=2"},
      {"empty default kept when named", "[default]\n[x]\nb=2\n", "[default] [x]b=2"},
      {"empty text", "", ""},
      {"section and key names fold to lower case", "[Prod]\nZEL_Private_KEY = v\n", "[prod]zel_private_key=v"},
      {"section name is not trimmed", "[ x ]\na=1\n", "[ x ]a=1"},
      {"name runs to the last ]", "[a]b] ; c\nk=v\n", "[a]b]k=v"},
      {"section given twice is one", "[p]\na=1\n[q]\nb=2\n[p]\nc=3\n", "[p]a=1,c=3 [q]b=2"},
      {"byte-order mark skipped",
       "\xEF\xBB\xBF"
       "a=1\n",
       "[default]a=1"},
      {"comments and blank lines", "# c\n; c\n\n \t \n   # indented\n  a = 1\n", "[default]a=1"},
      {"colon delimiter and first delimiter wins", "a: 1\nb=x:y\nc:d=e\n", "[default]a=1,b=x:y,c=d=e"},
      {"key twice keeps last", "a=1\na=2\n", "[default]a=2"},
      {"empty value", "a =\nb=   \n", "[default]a=,b="},
      {"value trimmed, no trailing line feed", "a =   v w   ", "[default]a=v w"},
      {"double quotes removed", "a = \"x y\"\n", "[default]a=x y"},
      {"single quotes removed", "a = 'x y'\n", "[default]a=x y"},
      {"inner quote keeps the pair", "a = \"x\"y\"\n", "[default]a=\"x\"y\""},
      {"mismatched quotes kept", "a = \"x'\n", "[default]a=\"x'"},
      {"comment after blank cut", "a = v # note\n", "[default]a=v"},
      {"semicolon anywhere cuts", "a = x;y\n", "[default]a=x"},
      {"hash inside quotes still cuts", "a = \"x#y\"\n", "[default]a=\"x"},
      {"comment then quotes", "a = \"q\" ; note\n", "[default]a=q"},
      {"triple quotes keep everything", "a = \"\"\" x # y; \"\"\"\n", "[default]a= x # y; "},
      {"backquotes keep everything", "a = `x;y`\n", "[default]a=x;y"},
      {"triple quotes over lines", "a = \"\"\"l1\nl2 # not a comment\n\"\"\"\nb=2\n",
       "[default]a=l1\\nl2 # not a comment\\n,b=2"},
      {"backquotes over lines", "a = `\n-----BEGIN X-----\nAAAA\n-----END X-----\n`\n",
       "[default]a=\\n-----BEGIN X-----\\nAAAA\\n-----END X-----\\n"},
      {"continuation joins trimmed lines", "a = one \\\n   two\\\n three\nb=2\n", "[default]a=one twothree,b=2"},
      {"continuation ends at blank line", "a = one\\\n\nb=2\n", "[default]a=one,b=2"},
      {"quoted key may hold delimiters", "\"a=b\" = c\n`x:y`=z\n\"\"\"p\"q\"\"\" = r\n", "[default]a=b=c,p\"q=r,x:y=z"},
      {"CRLF line ends", "[s]\r\na = \"q\"\r\nb = v ; c\r\n", "[s]a=q,b=v"},
  };
  for (const auto& c : cases) {
    auto doc = proxy::ini::parse(c.text);
    // Stops at the first row that does not parse, because the next line reads the document out of
    // the result.
    ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error();
    EXPECT_EQ(dump(*doc), c.want) << c.name;
  }
}

// The error quotes the broken line with outer blanks and the line end trimmed: "  \t: v\r\n" is
// reported as ": v". An open value quote is quoted from its opening marks, without the key and
// without the lines that follow.
TEST(IniParse, ReportsBrokenLines) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a=1\n[abc\n", "unclosed section: [abc"},
      {"[]\n", "empty section name"},
      {"novalue\n", "key-value delimiter not found: novalue"},
      {"=v\n", "empty key name: =v"},
      {"  \t: v\r\n", "empty key name: : v"},
      {"\"\" = v\n", "empty key name: \"\" = v"},
      {"\"ab = v\n", "missing closing key quote: \"ab = v"},
      {"a = \"\"\"open\nstill open\n", "missing closing value quote: \"\"\"open"},
      {"a = `open", "missing closing value quote: `open"},
      // Bare opening marks at the very end of the text open a value as they
      // do before a line feed.
      {"a = \"\"\"", "missing closing value quote: \"\"\""},
      {"a = \"\"\"\n", "missing closing value quote: \"\"\""},
  };
  for (const auto& c : cases) {
    auto doc = proxy::ini::parse(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(doc.error(), c.error) << c.text;
  }
}

TEST(IniLoad, GivesTheSystemErrorNamingThePath) {
  auto missing = proxy::ini::load("/nonexistent-dir/credentials");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open /nonexistent-dir/credentials: no such file or directory");

  // An empty path is tried like any other, so nothing stands between "open " and the colon.
  auto empty = proxy::ini::load("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "open : no such file or directory");

  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/ini_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // A directory can be opened for reading and fails at the first read, hence "read" in this error
  // where the missing path says "open".
  auto directory = proxy::ini::load(dir);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), std::string("read ") + dir + ": is a directory");

  std::string path = std::string(dir) + "/credentials";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("[p]\nk = v\n", f);
  // Closing flushes the buffered text to disk; load would otherwise find an empty file.
  std::fclose(f);
  auto doc = proxy::ini::load(path);
  ASSERT_TRUE(doc.ok()) << doc.error();
  // Has to hold before sections[0] is touched below.
  ASSERT_EQ(doc->sections.size(), 1u);
  EXPECT_EQ(doc->sections[0].name, "p");
  EXPECT_EQ(doc->sections[0].keys.at("k"), "v");
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
