// A body's relay buffer: small pieces in the connection's own buffer until
// the body is long, then larger pieces in pages of its own.
#include "upstream/relay_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace proxy {
namespace {

constexpr size_t kOwn = 4096;
constexpr uint64_t kLongAfter = 4 * kOwn;
constexpr size_t kLong = 4 * kOwn;

TEST(RelayBuffer, GoesOnInPagesOfItsOwnOnlyOnceTheBodyIsLongAndAPieceCameFull) {
  std::array<char, kOwn> own{};
  RelayBuffer buffer(own.data(), own.size(), kLongAfter, kLong);
  // Partial pieces never make a body long, however much of it went through.
  for (int i = 0; i < 8; ++i) buffer.filled(kOwn - 1);
  EXPECT_EQ(buffer.data(), own.data());
  // Full pieces short of the length: still the connection's own buffer.
  RelayBuffer counted(own.data(), own.size(), kLongAfter, kLong);
  for (int i = 0; i < 3; ++i) counted.filled(kOwn);
  EXPECT_EQ(counted.data(), own.data());
  EXPECT_EQ(counted.size(), kOwn);
  // The full piece that reaches the length: the next ones are long.
  counted.filled(kOwn);
  ASSERT_NE(counted.data(), own.data());
  EXPECT_EQ(counted.size(), kLong);
  // The pages are usable whole, and stay for the rest of the body.
  std::memset(counted.data(), 'x', counted.size());
  char* const pages = counted.data();
  counted.filled(10);
  counted.filled(kLong);
  EXPECT_EQ(counted.data(), pages);
}

// Pages that cannot be had leave the body on the small pieces, for good.
TEST(RelayBuffer, StaysWithItsOwnPiecesWhenNoPagesCanBeHad) {
  MappedPages none(~size_t{0});
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.size(), 0u);

  std::array<char, kOwn> own{};
  RelayBuffer buffer(own.data(), own.size(), kLongAfter, ~size_t{0});
  for (int i = 0; i < 12; ++i) {
    buffer.filled(kOwn);
    ASSERT_EQ(buffer.data(), own.data()) << "piece " << i;
    ASSERT_EQ(buffer.size(), kOwn) << "piece " << i;
  }
}

}  // namespace
}  // namespace proxy
