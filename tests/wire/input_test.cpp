#include "wire/input.hpp"
#include "wire/reader.hpp"

#include <gtest/gtest.h>

namespace xoq {
namespace {

TEST(InputPayloads, MinimumLengths) {
  EXPECT_EQ(AckPayload::minSize, 4u);
  EXPECT_EQ(PointerPayload::minSize, 9u);
  EXPECT_EQ(ScrollPayload::minSize, 8u);
  EXPECT_EQ(KeyPayload::minSize, 11u);
  const Bytes long_enough(16, 0);
  for (std::size_t n = 0; n <= long_enough.size(); ++n) {
    const auto p = std::span(long_enough).first(n);
    EXPECT_EQ(AckPayload::decode(p).has_value(), n >= 4) << n;
    EXPECT_EQ(PointerPayload::decode(p).has_value(), n >= 9) << n;
    EXPECT_EQ(ScrollPayload::decode(p).has_value(), n >= 8) << n;
    EXPECT_EQ(KeyPayload::decode(p).has_value(), n >= 11) << n;
  }
}

TEST(InputPayloads, EncodedFormsHaveTheMinimumLengthAndReadBack) {
  const AckPayload ack{0xCAFEBABE};
  const PointerPayload pointer{0.5f, 0.25f, 0x05};
  const ScrollPayload scroll{-3.5f, 120.0f};
  const KeyPayload key{36, true, 0x0000000000100108ULL};
  EXPECT_EQ(ack.encoded().size(), AckPayload::minSize);
  EXPECT_EQ(pointer.encoded().size(), PointerPayload::minSize);
  EXPECT_EQ(scroll.encoded().size(), ScrollPayload::minSize);
  EXPECT_EQ(key.encoded().size(), KeyPayload::minSize);
  EXPECT_EQ(AckPayload::decode(ack.encoded()), ack);
  EXPECT_EQ(PointerPayload::decode(pointer.encoded()), pointer);
  EXPECT_EQ(ScrollPayload::decode(scroll.encoded()), scroll);
  EXPECT_EQ(KeyPayload::decode(key.encoded()), key);
}

TEST(InputPayloads, PointerFieldsAndExtraBytes) {
  Bytes p;
  appendLE(p, 0.5f);
  appendLE(p, 0.25f);
  p.push_back(0xFF);
  p.push_back(0x42); // not read
  auto got = PointerPayload::decode(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->x * 640, 320.0f);
  EXPECT_EQ(got->y * 360, 90.0f);
  EXPECT_EQ(got->buttons, 0xFF);
}

TEST(InputPayloads, KeyFlagsComeFromBytes3To10) {
  const Bytes p{0x31, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE};
  auto got = KeyPayload::decode(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, 49);
  EXPECT_TRUE(got->down); // any non-zero byte
  EXPECT_EQ(got->flags, 0x0807060504030201ULL);
  EXPECT_FALSE(KeyPayload::decode(std::span(p).first(10)));
  EXPECT_FALSE(KeyPayload::decode(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})->down);
}

TEST(InputPayloads, TextIsDecodedWithReplacement) {
  const Bytes text{'h', 0xC3, 0xA9, 0xFF, '!', 0xE2, 0x82};
  EXPECT_EQ(decode_text(text), "h\xC3\xA9\xEF\xBF\xBD!\xEF\xBF\xBD");
  EXPECT_EQ(decode_text(Bytes{}), "");
}

} // namespace
} // namespace xoq
