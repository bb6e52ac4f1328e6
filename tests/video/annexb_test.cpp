#include "video/annexb.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace xoq::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> split(const Bytes &stream) {
  std::vector<Bytes> out;
  for (const NalUnit &nal : split_annexb(stream)) {
    out.emplace_back(nal.begin(), nal.end());
  }
  return out;
}

struct SplitCase {
  const char *name;
  Bytes stream;
  std::vector<Bytes> units;
};

TEST(AnnexB, SplitsStreams) {
  const std::vector<SplitCase> cases = {
      {"three-byte start codes",
       {0, 0, 1, 0x67, 0xaa, 0, 0, 1, 0x68, 0xbb, 0, 0, 1, 0x65, 0xcc},
       {{0x67, 0xaa}, {0x68, 0xbb}, {0x65, 0xcc}}},
      {"four-byte start codes lose the extra zero",
       {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x68, 0xbb, 0, 0, 0, 1, 0x65, 0xcc},
       {{0x67, 0xaa}, {0x68, 0xbb}, {0x65, 0xcc}}},
      {"trailing zeros go except on the last unit",
       {0, 0, 1, 0x67, 0xaa, 0, 0, 0, 0, 0, 1, 0x65, 0xcc, 0, 0},
       {{0x67, 0xaa}, {0x65, 0xcc, 0, 0}}},
      {"no start code at all", {0x65, 0x01, 0x02, 0, 0, 0x02, 0}, {}},
      {"bytes before the first start code are not a unit",
       {0x12, 0x34, 0, 0, 1, 0x41, 0x99},
       {{0x41, 0x99}}},
      {"empty units are dropped", {0, 0, 1, 0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
      {"too short for a start code", {0, 0}, {}},
      {"empty stream", {}, {}},
      {"zero bytes inside a unit stay", {0, 0, 1, 0x41, 0, 0, 2, 0, 3}, {{0x41, 0, 0, 2, 0, 3}}},
  };
  for (const SplitCase &c : cases) {
    EXPECT_EQ(split(c.stream), c.units) << c.name;
  }
}

TEST(AnnexB, SplitViewsPointIntoTheStream) {
  const Bytes stream = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x65, 3};
  const std::vector<NalUnit> units = split_annexb(stream);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].data(), stream.data() + 4);
  EXPECT_EQ(units[1].data(), stream.data() + 10);
}

TEST(AnnexB, ClassifiesUnits) {
  struct Case {
    Codec codec;
    std::uint8_t first;
    bool parameter_set;
    bool keyframe;
  };
  const std::vector<Case> cases = {
      {Codec::h264, 0x67, true, false},     // SPS (7)
      {Codec::h264, 0x68, true, false},     // PPS (8)
      {Codec::h264, 0x65, false, true},     // IDR slice (5)
      {Codec::h264, 0x41, false, false},    // non-IDR slice (1)
      {Codec::h264, 0x06, false, false},    // SEI (6)
      {Codec::hevc, 32 << 1, true, false},  // VPS
      {Codec::hevc, 33 << 1, true, false},  // SPS
      {Codec::hevc, 34 << 1, true, false},  // PPS
      {Codec::hevc, 35 << 1, false, false}, // access unit delimiter
      {Codec::hevc, 19 << 1, false, true},  // IDR_W_RADL
      {Codec::hevc, 21 << 1, false, true},  // CRA
      {Codec::hevc, 1 << 1, false, false},  // TRAIL_R
      {Codec::hevc, 0x67, false, false},    // H.264 SPS byte is type 51 in HEVC
  };
  for (const Case &c : cases) {
    const Bytes nal = {c.first, 0x01};
    EXPECT_EQ(is_parameter_set(c.codec, nal), c.parameter_set) << int(c.first);
    EXPECT_EQ(is_keyframe_unit(c.codec, nal), c.keyframe) << int(c.first);
  }
  EXPECT_FALSE(is_parameter_set(Codec::h264, NalUnit{}));
}

TEST(AnnexB, LengthPrefixIsFourBytesBigEndian) {
  Bytes out = {0xee};
  const Bytes nal(300, 0x41);
  append_length_prefixed(out, nal);
  ASSERT_EQ(out.size(), 1u + 4 + 300);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0xee, 0x00, 0x00, 0x01, 0x2c}));
  EXPECT_EQ(out.back(), 0x41);
}

TEST(AnnexB, SortsParameterSetsFromPictureUnits) {
  const Bytes stream = {0, 0, 0, 1,    0x67, 0xa1, 0, 0, 0,    1,    0x68, 0xb2,
                        0, 0, 1, 0x65, 0xc3, 0,    0, 1, 0x65, 0xd4, 0xd5};
  const std::vector<NalUnit> units = split_annexb(stream);
  const SortedUnits sorted = sort_units(Codec::h264, units);
  ASSERT_EQ(sorted.parameter_sets.size(), 2u);
  EXPECT_EQ(Bytes(sorted.parameter_sets[0].begin(), sorted.parameter_sets[0].end()),
            (Bytes{0x67, 0xa1}));
  EXPECT_EQ(Bytes(sorted.parameter_sets[1].begin(), sorted.parameter_sets[1].end()),
            (Bytes{0x68, 0xb2}));
  EXPECT_TRUE(sorted.keyframe);
  EXPECT_EQ(sorted.picture, (Bytes{0, 0, 0, 2, 0x65, 0xc3, 0, 0, 0, 3, 0x65, 0xd4, 0xd5}));

  const Bytes later = {0, 0, 1, 0x41, 0x01};
  const SortedUnits p = sort_units(Codec::h264, split_annexb(later));
  EXPECT_FALSE(p.keyframe);
  EXPECT_TRUE(p.parameter_sets.empty());
  EXPECT_EQ(p.picture, (Bytes{0, 0, 0, 2, 0x41, 0x01}));
}

} // namespace
} // namespace xoq::video
