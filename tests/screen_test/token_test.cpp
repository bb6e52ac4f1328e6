#include "agent/screen_test/token.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

namespace xoq::agent {
namespace {

// The shared rounds checked against the published SipHash-2-4 vector: key
// 00..0f, message 00..0e.
TEST(Token, SipHashRoundsMatchTheReferenceVector) {
  std::array<std::uint8_t, 15> message{};
  for (std::size_t i = 0; i < message.size(); ++i) {
    message[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(siphash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message),
            0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, {}), 0x726fdb47dd0e0e31ULL);
}

TEST(Token, IsThirtyTwoLowercaseHexDigitsThatDependOnKeyAndTime) {
  const std::string a = make_token({1, 2}, 1'700'000'000'000'000'000ULL);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_EQ(a, make_token({1, 2}, 1'700'000'000'000'000'000ULL));
  EXPECT_NE(a, make_token({1, 2}, 1'700'000'000'000'000'001ULL));
  EXPECT_NE(a, make_token({1, 3}, 1'700'000'000'000'000'000ULL));
  EXPECT_NE(a.substr(0, 16), a.substr(16));
}

TEST(Token, FreshTokensDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = fresh_token();
    ASSERT_TRUE(t) << t.error();
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Token, ComparisonNeedsEveryByteAndTheLength) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  auto bytes = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    std::string given;
    bool equal;
  } cases[] = {
      {token, true},
      {"1123456789abcdef0123456789abcdef", false}, // first byte
      {"0123456789abcdef0123456789abcdee", false}, // last byte
      {token.substr(0, 31), false},
      {token + "0", false},
      {"", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tokens_equal(bytes(c.given), token), c.equal) << c.given;
  }
}

} // namespace
} // namespace xoq::agent
