#include "wire/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace xoq {
namespace {

TEST(Reader, U16PairAndRemaining) {
  const Bytes data{0x01, 0x02, 0x03, 0x04};
  Reader r(data);
  EXPECT_EQ(r.remaining(), 4u);
  EXPECT_EQ(r.u16(), 0x0201);
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(r.u16(), 0x0403);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Reader, WidthsAndRest) {
  const Bytes data{0xFE, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 0x88, 9, 10};
  Reader r(data);
  EXPECT_EQ(r.u8(), 0xFE);
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u32(), 0x12345678u);
  EXPECT_EQ(r.u64(), 0x8807060504030201u);
  EXPECT_EQ(r.bytes(1), (Bytes{9}));
  EXPECT_EQ(r.rest(), (Bytes{10}));
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.rest(), Bytes{});
}

TEST(Reader, ReadingPastTheEndIsAFault) {
  const Bytes data{1, 2, 3};
  EXPECT_DEATH(
      {
        Reader r(data);
        r.u32();
      },
      "payload read past its end");
}

TEST(AppendLE, RoundTripsThroughReader) {
  Bytes out;
  appendLE(out, std::uint8_t{0xAB});
  appendLE(out, std::int16_t{-2});
  appendLE(out, std::uint32_t{0xDEADBEEF});
  appendLE(out, std::int64_t{-5});
  appendLE(out, std::numeric_limits<std::uint64_t>::max() - 1);
  appendLE(out, 0.5f);
  appendLE(out, -std::numeric_limits<float>::infinity());
  ASSERT_EQ(out.size(), 1u + 2 + 4 + 8 + 8 + 4 + 4);
  EXPECT_EQ(out[1], 0xFE);
  EXPECT_EQ(out[2], 0xFF);
  // 0.5f is 0x3F000000.
  EXPECT_EQ(Bytes(out.begin() + 23, out.begin() + 27), (Bytes{0, 0, 0, 0x3F}));

  Reader r(out);
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(static_cast<std::int16_t>(r.u16()), -2);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(static_cast<std::int64_t>(r.u64()), -5);
  EXPECT_EQ(r.u64(), std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(r.f32(), 0.5f);
  EXPECT_EQ(r.f32(), -std::numeric_limits<float>::infinity());
}

TEST(AppendLE, NanKeepsItsBitPattern) {
  Bytes out;
  appendLE(out, std::bit_cast<float>(std::uint32_t{0x7FC00001}));
  Reader r(out);
  const float f = r.f32();
  EXPECT_TRUE(std::isnan(f));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f), 0x7FC00001u);
}

} // namespace
} // namespace xoq
