#include "common/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace proxy {
namespace {

TEST(SplitHostPort, SplitsOrSaysWhatIsMissing) {
  struct Case {
    std::string in;
    std::string host, port;                // when it splits
    std::optional<HostPortError> failure;  // when it does not
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", {}},
      {"example.com:8443", "example.com", "8443", {}},
      {"[::1]:80", "::1", "80", {}},
      {"[fe80::1%en0]:9", "fe80::1%en0", "9", {}},
      // Empty parts split; the callers decide what they mean.
      {":80", "", "80", {}},
      {"[]:80", "", "80", {}},
      {"127.0.0.1:", "127.0.0.1", "", {}},
      {"[::1]:", "::1", "", {}},
      // The port is not checked here.
      {"h:8a", "h", "8a", {}},
      {"", "", "", HostPortError::MissingPort},
      {"127.0.0.1", "", "", HostPortError::MissingPort},
      {"[::1]", "", "", HostPortError::MissingPort},
      {"[::1]x:80", "", "", HostPortError::MissingPort},
      {"[::1:80", "", "", HostPortError::MissingBracket},
      {"::1:80", "", "", HostPortError::TooManyColons},
      {"a:b:80", "", "", HostPortError::TooManyColons},
      {"[::1]:80:80", "", "", HostPortError::TooManyColons},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.failure) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error(), *c.failure) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
}

TEST(HostAndPort, FallsBackToTheWholeHostAndTheDefaultPort) {
  struct Case {
    std::string in, host, port, text;
  } cases[] = {
      {"example.com:8080", "example.com", "8080", "example.com:8080"},
      {"example.com", "example.com", "443", "example.com:443"},
      {"example.com:", "example.com", "443", "example.com:443"},
      {"[::1]:80", "::1", "80", "[::1]:80"},
      {"[::1]", "::1", "443", "[::1]:443"},
      {"[::1]:", "::1", "443", "[::1]:443"},
      // Without brackets the digits after the last colon are still the port.
      {"::1:9000", "::1", "9000", "[::1]:9000"},
  };
  for (const auto& c : cases) {
    HostPort got = hostAndPort(c.in, "443");
    EXPECT_EQ(got.host, c.host) << c.in;
    EXPECT_EQ(got.port, c.port) << c.in;
    EXPECT_EQ(got.text(), c.text) << c.in;
  }
}

TEST(EscapePathSegments, EncodesEachSegment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a b/c;d", "/a%20b/c%3Bd"},
      {"/x$&+:=@~y", "/x$&+:=@~y"},
      {"/AZaz09-._", "/AZaz09-._"},
      {"/100%", "/100%25"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/a,b?c#d\"e", "/a%2Cb%3Fc%23d%22e"},
      {"//a//", "//a//"},
      {std::string("/\x00\x7f\xff", 4), "/%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegments(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace proxy
