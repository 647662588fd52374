#include "signing/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using proxy::crypto::base64Std;
using proxy::crypto::base64Url;
using proxy::crypto::decodeBase64Std;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Base64, EncodesBothAlphabetsWithPadding) {
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Std(bytes(c.in)), c.std);
    EXPECT_EQ(base64Url(bytes(c.in)), c.url);
  }
}

TEST(Base64, DecodesStrictlySkippingLineBreaks) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"Zm9v", true, "foo"},   {"Zm\r\n9v", true, "foo"}, {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},    {"Zg", false, ""},     // missing padding
      {"Zg=", false, ""},      {"Z m9v", false, ""},  // blank is not skipped
      {"Zm9v-_==", false, ""},                        // URL alphabet refused
      {"Zg==Zg==", false, ""},                        // padding only at the end
  };
  for (const auto& c : cases) {
    auto r = decodeBase64Std(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (r.ok() && c.ok) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.out) << c.in;
    }
  }
}

TEST(Fips, TestProcessRunsInFipsMode) {
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 1);
  uint8_t buf[16] = {};
  proxy::crypto::randomBytes(buf);
}

}  // namespace
