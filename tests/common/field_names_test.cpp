#include "common/field_names.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <cctype>
#include <string>

#include "common/headers.h"

namespace {

namespace bhttp = boost::beast::http;
using proxy::canonicalFieldName;
using proxy::canonicalHeaderName;

// A recognised name is looked up, not worked out: the table must give what
// working it out gives, however the peer cased it.
TEST(FieldNames, EveryKnownNameInAnyCaseIsCanonical) {
  for (unsigned i = 1; i <= static_cast<unsigned>(bhttp::field::xref); ++i) {
    const auto known = static_cast<bhttp::field>(i);
    const auto text = bhttp::to_string(known);
    std::string lower(text.data(), text.size());
    std::string upper = lower;
    std::string mixed = lower;
    for (size_t k = 0; k < lower.size(); ++k) {
      const auto c = static_cast<unsigned char>(lower[k]);
      lower[k] = static_cast<char>(std::tolower(c));
      upper[k] = static_cast<char>(std::toupper(c));
      mixed[k] = static_cast<char>(k % 2 ? std::toupper(c) : std::tolower(c));
    }
    for (const std::string& sent : {lower, upper, mixed})
      ASSERT_EQ(canonicalFieldName(known, sent), canonicalHeaderName(sent)) << sent;
  }
}

TEST(FieldNames, UnknownOrMismatchedNamesAreWorkedOut) {
  EXPECT_EQ(canonicalFieldName(bhttp::field::unknown, "x-prometheus-remote-write-version"),
            "X-Prometheus-Remote-Write-Version");
  EXPECT_EQ(canonicalFieldName(bhttp::field::unknown, "bad name"), "bad name");
  // A text whose length is not that of the field's name is worked out too.
  EXPECT_EQ(canonicalFieldName(bhttp::field::content_type, "x-other"), "X-Other");
  EXPECT_EQ(canonicalFieldName(bhttp::field::www_authenticate, "www-authenticate"), "Www-Authenticate");
}

}  // namespace
