// Streaming from the real xoq-screen's test pattern: keyframes and parameter
// sets, decoding, pacing without acknowledgements, numbering across starts,
// late acknowledgements, keyframe requests.
#include "screen_process.hpp"

#include "probe/decoder.hpp"
#include "video/test_pattern_colour.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace xoq::screen::testing {
namespace {

class Stream : public ::testing::Test {
protected:
  void SetUp() override {
    auto c = probe::connect_screen_socket(server.socket, patience);
    ASSERT_TRUE(c) << c.error();
    conn.emplace(std::move(*c));
  }

  probe::Client &client() { return conn->client; }

  VideoPayload next_video() {
    auto m = client().receive_type(Wire::video, patience);
    if (!m) {
      throw std::runtime_error("no video: " + m.error().text());
    }
    auto v = probe::decode_video(*m);
    if (!v) {
      throw std::runtime_error(v.error());
    }
    return *v;
  }

  // Everything that arrives within `window`; statistics parsed on the way.
  std::vector<Message> collect(std::chrono::milliseconds window) {
    std::vector<Message> out;
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return out;
      }
      auto m = client().receive(left);
      if (!m) {
        return out;
      }
      out.push_back(std::move(*m));
    }
  }

  AgentStats next_stats() {
    auto m = client().receive_type(Wire::stats, patience);
    if (!m) {
      throw std::runtime_error("no stats");
    }
    return decode_agent_stats(m->payload).value();
  }

  TempDir dir;
  PatternServer server{dir};
  std::optional<probe::Connection> conn;
};

// Whether `colour` is the test pattern's colour of some frame, allowing for
// the lossy coding and the colour conversions on the way.
bool is_pattern_colour(const probe::RgbPicture::Rgb &colour) {
  for (std::uint32_t n = 0; n < 256; ++n) {
    const auto bgra = video::test_pattern_colour(n);
    if (std::abs(colour.red - bgra[2]) <= 8 && std::abs(colour.green - bgra[1]) <= 8 &&
        std::abs(colour.blue - bgra[0]) <= 8) {
      return true;
    }
  }
  return false;
}

class StreamCodec : public Stream, public ::testing::WithParamInterface<bool> {};

TEST_P(StreamCodec, FramesStartWithAKeyframeAndDecodeToThePattern) {
  const bool hevc = GetParam();
  ASSERT_TRUE(client().send_start(start_request(30, hevc)));
  auto decoder = probe::VideoDecoder::create(hevc);
  ASSERT_TRUE(decoder) << decoder.error();
  int pictures = 0;
  for (std::uint32_t i = 1; i <= 12; ++i) {
    const VideoPayload v = next_video();
    ASSERT_EQ(v.header.frame, i);
    EXPECT_EQ(v.header.hevc, hevc);
    EXPECT_EQ(v.header.width, 640);
    EXPECT_EQ(v.header.height, 360);
    EXPECT_EQ(v.header.parameterSets, v.parameterSets.size());
    if (i == 1) {
      EXPECT_TRUE(v.header.keyframe);
      EXPECT_EQ(v.parameterSets.size(), hevc ? 3u : 2u);
    } else if (!v.header.keyframe) {
      EXPECT_TRUE(v.parameterSets.empty());
    }
    auto picture = decoder->decode(v);
    ASSERT_TRUE(picture) << picture.error();
    ASSERT_TRUE(*picture) << "frame " << i << " gave no picture";
    const auto &p = **picture;
    ASSERT_EQ(p.width, 640);
    ASSERT_EQ(p.height, 360);
    const auto centre = p.at(320, 180);
    EXPECT_TRUE(is_pattern_colour(centre))
        << int(centre.red) << "," << int(centre.green) << "," << int(centre.blue);
    // One colour over the whole picture.
    for (auto [x, y] : {std::pair{0, 0}, {639, 0}, {0, 359}, {639, 359}}) {
      const auto corner = p.at(x, y);
      EXPECT_NEAR(corner.red, centre.red, 6);
      EXPECT_NEAR(corner.green, centre.green, 6);
      EXPECT_NEAR(corner.blue, centre.blue, 6);
    }
    ++pictures;
    ASSERT_TRUE(client().send_ack(v.header.frame));
  }
  EXPECT_EQ(pictures, 12);
  bool sawStream = false;
  for (int i = 0; i < 3 && !sawStream; ++i) {
    const AgentStats s = next_stats();
    if (s.fps > 0) {
      sawStream = true;
      EXPECT_EQ(s.codec, hevc ? "HEVC" : "H.264");
      EXPECT_EQ(s.width, 640);
      EXPECT_EQ(s.height, 360);
      EXPECT_GT(s.encodeMs, 0);
      EXPECT_GT(s.kbps, 0);
    }
  }
  EXPECT_TRUE(sawStream);
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamCodec, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "HEVC" : "H264"; });

TEST_F(Stream, WithoutAcknowledgementsExactlyTwoFramesGoOutWhileSkippedGrows) {
  ASSERT_TRUE(client().send_start(start_request(60, false)));
  EXPECT_EQ(next_video().header.frame, 1u);
  EXPECT_EQ(next_video().header.frame, 2u);
  int reports = 0;
  std::int64_t skipped = 0;
  while (reports < 3) {
    auto m = client().receive(patience);
    ASSERT_TRUE(m);
    ASSERT_NE(m->type, Wire::video) << "a third frame without acknowledgements";
    if (m->type == Wire::stats) {
      const auto s = decode_agent_stats(m->payload).value();
      ++reports;
      skipped += s.skipped;
      if (reports > 1) {
        EXPECT_GT(s.skipped, 0);
      }
    }
  }
  EXPECT_GT(skipped, 30);
}

TEST_F(Stream, NumberingContinuesAcrossARestartWhichBeginsWithAKeyframe) {
  ASSERT_TRUE(client().send_start(start_request(30, false)));
  for (std::uint32_t i = 1; i <= 3; ++i) {
    const auto v = next_video();
    ASSERT_EQ(v.header.frame, i);
    ASSERT_TRUE(client().send_ack(i));
  }
  ASSERT_TRUE(client().send_start(start_request(30, true)));
  // Frames of the first stream may still be on their way.
  VideoPayload v = next_video();
  while (!v.header.hevc) {
    ASSERT_TRUE(client().send_ack(v.header.frame));
    v = next_video();
  }
  EXPECT_GE(v.header.frame, 4u);
  EXPECT_TRUE(v.header.keyframe);
  EXPECT_EQ(v.parameterSets.size(), 3u);
  const std::uint32_t first = v.header.frame;
  ASSERT_TRUE(client().send_ack(first));
  EXPECT_EQ(next_video().header.frame, first + 1);
}

TEST_F(Stream, LateAcknowledgementsOfTheOldStreamAddNoLatency) {
  ASSERT_TRUE(client().send_start(start_request(30, false)));
  const auto a = next_video();
  const auto b = next_video();
  ASSERT_TRUE(client().send_start(start_request(30, false)));
  // The new stream starts with an empty window: two frames without acks.
  const auto c = next_video();
  const auto d = next_video();
  EXPECT_TRUE(c.header.keyframe);
  EXPECT_EQ(d.header.frame, c.header.frame + 1);
  // Long after they were sent, the old frames are acknowledged: the window
  // opens again but no latency is measured.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(client().send_ack(a.header.frame));
  ASSERT_TRUE(client().send_ack(b.header.frame));
  // Everything from now on: more frames (the window opened), and ackMs 0 in
  // every report, since nothing of the new stream was acknowledged.
  int videos = 0;
  int reports = 0;
  while (reports < 2) {
    auto m = client().receive(patience);
    ASSERT_TRUE(m);
    if (m->type == Wire::video) {
      ++videos;
    } else if (m->type == Wire::stats) {
      ++reports;
      EXPECT_EQ(decode_agent_stats(m->payload).value().ackMs, 0);
    }
  }
  EXPECT_EQ(videos, 2);
}

TEST_F(Stream, BadStartRequestLeavesTheStreamRunning) {
  ASSERT_TRUE(client().send_start(start_request(30, false)));
  auto v = next_video();
  ASSERT_TRUE(client().send_ack(v.header.frame));
  ASSERT_TRUE(client().send(Wire::start, std::string_view(R"({"display":1,"scale":1.0})")));
  bool sawError = false;
  std::uint32_t last = v.header.frame;
  while (last < 10) {
    auto m = client().receive(patience);
    ASSERT_TRUE(m);
    if (m->type == Wire::error) {
      EXPECT_EQ(std::string(m->payload.begin(), m->payload.end()), "bad start request");
      sawError = true;
    } else if (m->type == Wire::video) {
      const auto next = probe::decode_video(*m).value();
      ASSERT_EQ(next.header.frame, last + 1);
      // The same stream: no restart keyframe.
      EXPECT_FALSE(next.header.keyframe);
      last = next.header.frame;
      ASSERT_TRUE(client().send_ack(last));
    }
  }
  EXPECT_TRUE(sawError);
}

TEST_F(Stream, UnknownDisplayStreamsTheFirstOneAndScaleDoesNotResizeThePattern) {
  ASSERT_TRUE(client().send_start(StartRequest{99, 0.0, 30, 1000, false}));
  const auto v = next_video();
  EXPECT_EQ(v.header.frame, 1u);
  EXPECT_EQ(v.header.width, 640);
  EXPECT_EQ(v.header.height, 360);
}

TEST_F(Stream, KeyframeRequestMakesTheNextFrameAKeyframe) {
  ASSERT_TRUE(client().send_start(start_request(30, false)));
  const auto a = next_video();
  ASSERT_TRUE(a.header.keyframe);
  const auto b = next_video();
  EXPECT_FALSE(b.header.keyframe);
  // Blocked with two unacknowledged frames: nothing is being encoded.
  ASSERT_TRUE(collect(200ms).size() < 10);
  ASSERT_TRUE(client().send_keyframe());
  ASSERT_TRUE(client().send_ack(a.header.frame));
  const auto c = next_video();
  EXPECT_EQ(c.header.frame, b.header.frame + 1);
  EXPECT_TRUE(c.header.keyframe);
  EXPECT_EQ(c.parameterSets.size(), 2u);
  ASSERT_TRUE(client().send_ack(b.header.frame));
  const auto d = next_video();
  EXPECT_FALSE(d.header.keyframe);
  EXPECT_TRUE(d.parameterSets.empty());
}

} // namespace
} // namespace xoq::screen::testing
