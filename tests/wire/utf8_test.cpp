#include "wire/utf8.hpp"

#include <gtest/gtest.h>

namespace xoq {
namespace {

constexpr std::string_view R = "\xEF\xBF\xBD"; // U+FFFD

std::string rep(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += R;
  }
  return s;
}

struct Case {
  std::string_view input;
  std::string expected;
};

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}, // U+10FFFF
      {std::string_view("a\0b", 3), std::string("a\0b", 3)},
      // The worked example of the Unicode standard (U+FFFD substitution of
      // maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + rep(3) + "b" + R.data() + "c" + rep(2) + "d"},
      {"\xC0\x80", rep(2)},         // overlong NUL
      {"\xE0\x80\x80", rep(3)},     // overlong three-byte form
      {"\xED\xA0\x80", rep(3)},     // surrogate
      {"\xF4\x90\x80\x80", rep(4)}, // above U+10FFFF
      {"\xF5\x80", rep(2)},         // never a lead byte
      {"\xFF", rep(1)},
      {"x\xF0\x9F\x98", "x" + rep(1)}, // truncated at the end
      {"\xE2\x82x", rep(1) + "x"},     // truncated before ASCII
      {"\xC3\xC3\xA9", rep(1) + "\xC3\xA9"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << testing::PrintToString(std::string(c.input));
    EXPECT_EQ(is_valid_utf8(c.input), c.expected == c.input)
        << testing::PrintToString(std::string(c.input));
  }
}

TEST(Utf8Lossy, OutputIsAlwaysValid) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    for (int c = 0x70; c < 0xC8; c += 7) {
      all += static_cast<char>(b);
      all += static_cast<char>(c);
    }
  }
  EXPECT_FALSE(is_valid_utf8(all));
  EXPECT_TRUE(is_valid_utf8(utf8_lossy(all)));
}

} // namespace
} // namespace xoq
