#include "wire/frame_parser.hpp"
#include "wire/wire.hpp"

#include <gtest/gtest.h>

namespace xoq {
namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

Bytes header(std::uint8_t type, std::uint32_t length) {
  return {type, std::uint8_t(length), std::uint8_t(length >> 8), std::uint8_t(length >> 16),
          std::uint8_t(length >> 24)};
}

TEST(WireFrame, KnownBytes) {
  EXPECT_EQ(Wire::frame(Wire::keyframe, Bytes{}), (Bytes{0x10, 0, 0, 0, 0}));
  const Bytes ack = Wire::frame(Wire::ack, Bytes{7, 0, 0, 0});
  EXPECT_EQ(ack, (Bytes{0x0B, 0x04, 0, 0, 0, 7, 0, 0, 0}));
  const Bytes text = Wire::frame(Wire::error, std::string_view("no display"));
  ASSERT_EQ(text.size(), 15u);
  EXPECT_EQ(text[0], 3);
  EXPECT_EQ(text[1], 10);
  EXPECT_EQ(std::string(text.begin() + 5, text.end()), "no display");
}

TEST(WireFrame, LengthIsLittleEndian) {
  const Bytes big = Wire::frame(Wire::video, Bytes(0x010203, 0xAA));
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 5), (Bytes{2, 0x03, 0x02, 0x01, 0x00}));
  EXPECT_EQ(big.size(), 5u + 0x010203);
}

TEST(FrameParser, ManyFramesInOnePushComeBackInOrder) {
  const std::vector<Message> sent = {
      {Wire::ack, {1, 0, 0, 0}},
      {Wire::keyframe, {}},
      {200, {9, 9}}, // unassigned type
      {Wire::text, {'h', 'i'}},
      {0, {}},
  };
  Bytes stream;
  for (const Message &m : sent) {
    auto f = Wire::frame(m.type, m.payload);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const Bytes tail = Wire::frame(Wire::paste, Bytes{'a', 'b', 'c'});
  stream.insert(stream.end(), tail.begin(), tail.end() - 2);

  FrameParser parser;
  auto got = parser.push(stream);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sent);
  EXPECT_EQ(parser.buffered(), tail.size() - 2);

  auto rest = parser.push(Bytes(tail.end() - 2, tail.end()));
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (std::vector<Message>{{Wire::paste, {'a', 'b', 'c'}}}));
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(FrameParser, SingleBytePushesGiveOneFrameAtTheLastByte) {
  const Bytes frame = Wire::frame(Wire::pointer, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
  FrameParser parser;
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    auto got = parser.push(Bytes{frame[i]});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty()) << "after byte " << i;
  }
  auto last = parser.push(Bytes{frame.back()});
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ(last->front().type, Wire::pointer);
  EXPECT_EQ(last->front().payload, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(FrameParser, EverySplitOfAStreamGivesTheSameFrames) {
  const Bytes stream =
      concat({Wire::frame(Wire::ack, Bytes{5, 0, 0, 0}), Wire::frame(Wire::keyframe, Bytes{}),
              Wire::frame(Wire::text, std::string_view("h\xC3\xA9llo"))});
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); ++b) {
      FrameParser parser;
      std::vector<Message> got;
      for (auto [from, to] : {std::pair{std::size_t{0}, a}, {a, b}, {b, stream.size()}}) {
        auto part = parser.push(std::span(stream).subspan(from, to - from));
        ASSERT_TRUE(part);
        got.insert(got.end(), part->begin(), part->end());
      }
      ASSERT_EQ(got.size(), 3u) << a << " " << b;
      EXPECT_EQ(got[2].payload.size(), 6u);
      EXPECT_EQ(parser.buffered(), 0u);
    }
  }
}

TEST(FrameParser, PayloadIsAnIndependentCopy) {
  FrameParser parser;
  Bytes input = Wire::frame(Wire::paste, Bytes{1, 2, 3});
  auto got = parser.push(input);
  ASSERT_TRUE(got);
  input.assign(input.size(), 0xFF);
  ASSERT_TRUE(parser.push(Wire::frame(Wire::paste, Bytes{9, 9, 9})));
  EXPECT_EQ(got->at(0).payload, (Bytes{1, 2, 3}));
}

struct LimitCase {
  const char *name;
  FrameLimit limit;
  const char *oversizedText;
};

class FrameParserLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(FrameParserLimit, LimitIsAcceptedAndWaitsForTheWholePayload) {
  const std::uint32_t max = GetParam().limit.maxPayload;
  FrameParser parser(GetParam().limit);
  EXPECT_EQ(parser.maxPayload(), max);
  auto got = parser.push(header(Wire::video, max));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  got = parser.push(Bytes(max - 1, 0x5A));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  got = parser.push(Bytes{0x5A});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().payload.size(), max);
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST_P(FrameParserLimit, LimitPlusOneFailsOnTheHeaderAlone) {
  const std::uint32_t over = GetParam().limit.maxPayload + 1;
  FrameParser parser(GetParam().limit);
  const Bytes h = header(Wire::video, over);
  ASSERT_TRUE(parser.push(std::span(h).first(4)));
  auto got = parser.push(std::span(h).subspan(4));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, WireError::Kind::oversized);
  EXPECT_EQ(got.error().length, over);
  EXPECT_EQ(got.error().text(), GetParam().oversizedText);
}

TEST_P(FrameParserLimit, OversizedAfterCompleteFramesReturnsNeither) {
  FrameParser parser(GetParam().limit);
  const Bytes stream =
      concat({Wire::frame(Wire::ack, Bytes{1, 0, 0, 0}), Wire::frame(Wire::keyframe, Bytes{}),
              header(Wire::start, GetParam().limit.maxPayload + 1)});
  auto got = parser.push(stream);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().length, GetParam().limit.maxPayload + 1);
  // The buffer is left as it was: nothing was consumed.
  EXPECT_EQ(parser.buffered(), stream.size());
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, FrameParserLimit,
    testing::Values(LimitCase{"screen", screenFrameLimit,
                              "message of 33554433 bytes: the stream is out of step"},
                    LimitCase{"testServer", testServerFrameLimit, "message of 1048577 bytes"},
                    LimitCase{"tiny", FrameLimit{3, "message of {} bytes"}, "message of 4 bytes"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FrameParser, LargestAnnouncedLengthIsReportedUnsigned) {
  FrameParser parser(testServerFrameLimit);
  auto got = parser.push(Bytes{2, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().length, 4294967295);
  EXPECT_EQ(got.error().text(), "message of 4294967295 bytes");
}

TEST(FrameParser, DefaultLimitIsTheScreenAgents) {
  FrameParser parser;
  EXPECT_EQ(parser.maxPayload(), 33'554'432u);
}

} // namespace
} // namespace xoq
