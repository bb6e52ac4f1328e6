#include "agent/screen_test/key_codes.hpp"
#include "agent/screen_test/test_pattern.hpp"

#include <gtest/gtest.h>

namespace xoq::agent {
namespace {

TEST(KeyCodes, MapsMacCodesToWindowsVirtualKeys) {
  struct Case {
    std::uint16_t mac;
    int vk;
  } cases[] = {
      {0, 65},   {1, 83},   {10, -1},  {36, 13},  {49, 32},  {51, 8},     {53, 27},   {54, 163},
      {55, 162}, {58, 164}, {59, 162}, {61, 165}, {63, 91},  {96, 116},   {122, 112}, {123, 37},
      {124, 39}, {125, 40}, {126, 38}, {127, -1}, {200, -1}, {65535, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(windows_vk(c.mac), c.vk) << c.mac;
  }
}

TEST(TestPattern, PaintsTheColourSequenceOverTheWholePicture) {
  TestPatternGenerator g;
  const auto &first = g.next();
  ASSERT_EQ(first.size(), 640u * 360u * 4u);
  const auto &second = g.next();
  EXPECT_EQ(g.counter(), 2u);
  for (std::size_t i : {std::size_t{0}, second.size() / 2 / 4 * 4, second.size() - 4}) {
    EXPECT_EQ(second[i], 242);
    EXPECT_EQ(second[i + 1], 91);
    EXPECT_EQ(second[i + 2], 37);
    EXPECT_EQ(second[i + 3], 255);
  }
}

} // namespace
} // namespace xoq::agent
