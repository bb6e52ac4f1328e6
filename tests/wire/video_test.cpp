#include "wire/video.hpp"

#include <gtest/gtest.h>

namespace xoq {
namespace {

const Bytes knownHeader{0x01, 0x00, 0x00, 0x00, 0x01, 0x80, 0x02,
                        0x68, 0x01, 0x02, 0x00, 0x00, 0x00};

TEST(VideoHeader, EncodesTheKnownBytes) {
  const VideoHeader h(1, true, false, 640, 360, 2);
  EXPECT_EQ(h.reserved, 0);
  const auto bytes = h.encoded();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), knownHeader);
}

TEST(VideoHeader, DecodesBackAndIgnoresTheFillAndExtraBytes) {
  const VideoHeader h(1, true, false, 640, 360, 2);
  EXPECT_EQ(VideoHeader::decode(knownHeader), h);
  EXPECT_FALSE(VideoHeader::decode(std::span(knownHeader).first(12)));
  Bytes longer = knownHeader;
  longer[12] = 0x77;
  longer.push_back(0x99);
  EXPECT_EQ(VideoHeader::decode(longer), h);
}

TEST(VideoHeader, FlagsAndReserved) {
  struct Case {
    std::uint8_t flags;
    bool keyframe;
    bool hevc;
  };
  for (auto c : {Case{0x00, false, false}, Case{0x01, true, false}, Case{0x03, true, true},
                 Case{0xFE, false, true}, Case{0xFC, false, false}}) {
    Bytes b = knownHeader;
    b[4] = c.flags;
    auto h = VideoHeader::decode(b);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->keyframe, c.keyframe) << int(c.flags);
    EXPECT_EQ(h->hevc, c.hevc) << int(c.flags);
  }
  VideoHeader h(0xA1B2C3D4, false, true, 0xFFFF, 1, 0);
  h.reserved = 0xBEEF;
  const auto bytes = h.encoded();
  EXPECT_EQ(bytes[4], 0x02);
  EXPECT_EQ(bytes[10], 0xEF);
  EXPECT_EQ(bytes[11], 0xBE);
  EXPECT_EQ(bytes[12], 0);
  EXPECT_EQ(VideoHeader::decode(bytes), h);
  VideoHeader other = h;
  other.reserved = 0;
  EXPECT_NE(other, h);
}

TEST(VideoPayload, BuildsAndParsesBack) {
  const std::vector<Bytes> sets{{0x67, 1, 2, 3}, {0x68, 4}};
  const Bytes picture{0, 0, 0, 3, 0x65, 9, 9, 0, 0, 0, 1, 0x06};
  const Bytes payload = build_video_payload(7, true, false, 1920, 1080, sets, picture);
  ASSERT_EQ(payload.size(), 13u + 2 + 4 + 2 + 2 + picture.size());
  EXPECT_EQ(payload[9], 2);                                                    // parameterSets
  EXPECT_EQ(Bytes(payload.begin() + 13, payload.begin() + 15), (Bytes{4, 0})); // LE length

  auto parsed = parse_video_payload(payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header, VideoHeader(7, true, false, 1920, 1080, 2));
  EXPECT_EQ(parsed->parameterSets, sets);
  EXPECT_EQ(parsed->picture, picture);

  auto units = split_length_prefixed(parsed->picture);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ(Bytes((*units)[0].begin(), (*units)[0].end()), (Bytes{0x65, 9, 9}));
  EXPECT_EQ(Bytes((*units)[1].begin(), (*units)[1].end()), (Bytes{0x06}));
}

TEST(VideoPayload, HeaderOnlyIsValid) {
  const Bytes payload = build_video_payload(3, false, false, 640, 360, {}, {});
  ASSERT_EQ(payload.size(), 13u);
  auto parsed = parse_video_payload(payload);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->parameterSets.empty());
  EXPECT_TRUE(parsed->picture.empty());
  EXPECT_EQ(split_length_prefixed(parsed->picture)->size(), 0u);
}

TEST(VideoPayload, NoParameterSetsMeansPictureFollowsTheHeader) {
  const Bytes picture{0, 0, 0, 1, 0x41};
  const Bytes payload = build_video_payload(4, false, false, 64, 36, {}, picture);
  EXPECT_EQ(Bytes(payload.begin() + 13, payload.end()), picture);
}

TEST(VideoPayload, TruncatedInputGivesNothing) {
  const Bytes payload = build_video_payload(1, true, true, 64, 36, std::vector<Bytes>{{1, 2, 3}},
                                            Bytes{0, 0, 0, 2, 7, 7});
  EXPECT_FALSE(parse_video_payload(std::span(payload).first(12)));
  EXPECT_FALSE(parse_video_payload(std::span(payload).first(14))); // half a set length
  EXPECT_FALSE(parse_video_payload(std::span(payload).first(17))); // set cut short
  EXPECT_TRUE(parse_video_payload(std::span(payload).first(18)));
  EXPECT_FALSE(split_length_prefixed(Bytes{0, 0, 0}));
  EXPECT_FALSE(split_length_prefixed(Bytes{0, 0, 0, 2, 7}));
}

// The message built in place is the framed payload, whether the picture
// comes as NAL units, as prefixed data or both, and whatever the buffer
// held before.
TEST(VideoMessage, IsTheFramedPayload) {
  const std::vector<Bytes> sets{{0x67, 1, 2, 3}, {0x68, 4}};
  const std::vector<std::span<const std::uint8_t>> set_views(sets.begin(), sets.end());
  const Bytes first{0x65, 9, 9}, second{0x06};
  const std::vector<std::span<const std::uint8_t>> units{first, second};
  const Bytes prefixed{0, 0, 0, 3, 0x65, 9, 9, 0, 0, 0, 1, 0x06};
  const Bytes tail{0, 0, 0, 1, 0x41};
  struct Case {
    const char *name;
    VideoParts parts;
    Bytes payload;
  };
  const std::vector<Case> cases = {
      {"units",
       {7, true, false, 1920, 1080, set_views, units, {}},
       build_video_payload(7, true, false, 1920, 1080, sets, prefixed)},
      {"prefixed",
       {7, true, true, 1920, 1080, set_views, {}, prefixed},
       build_video_payload(7, true, true, 1920, 1080, sets, prefixed)},
      {"units then prefixed",
       {9, false, false, 64, 36, {}, units, tail},
       build_video_payload(9, false, false, 64, 36, {},
                           [&] {
                             Bytes all = prefixed;
                             all.insert(all.end(), tail.begin(), tail.end());
                             return all;
                           }())},
      {"header only",
       {3, false, false, 640, 360, {}, {}, {}},
       build_video_payload(3, false, false, 640, 360, {}, {})},
  };
  Bytes message(100'000, 0xee); // a bigger earlier message
  for (const Case &c : cases) {
    build_video_message(message, c.parts);
    EXPECT_EQ(message, Wire::frame(Wire::video, c.payload)) << c.name;
    Bytes appended{1, 2};
    append_video_payload(appended, c.parts);
    EXPECT_EQ(Bytes(appended.begin() + 2, appended.end()), c.payload) << c.name;
  }
}

TEST(VideoPayload, SizesBeyondTheFieldsAreFaults) {
  EXPECT_DEATH(build_video_payload(1, false, false, 65536, 2, {}, {}), "16 bits");
  EXPECT_DEATH(build_video_payload(1, true, false, 2, 2, std::vector<Bytes>{Bytes(65536)}, {}),
               "16-bit length");
}

} // namespace
} // namespace xoq
