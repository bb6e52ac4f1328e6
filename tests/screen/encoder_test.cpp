// The libavcodec encoder: key frames with their parameter sets, forced IDR
// pictures, the once-only completion, the refusal text, and pictures that
// decode to what went in.
#include "screen/platform/avcodec_encoder.hpp"
#include "screen/platform/test_pattern_source.hpp"

#include "probe/decoder.hpp"
#include "video/annexb.hpp"
#include "video/test_pattern_colour.hpp"
#include "wire/video.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <random>

namespace xoq::screen {
namespace {

using namespace std::chrono_literals;

std::optional<EncoderOutput> encode_one(Encoder &encoder, const Frame &frame, std::int64_t pts,
                                        bool keyframe) {
  std::promise<std::optional<EncoderOutput>> result;
  auto future = result.get_future();
  encoder.encode(frame, pts, keyframe,
                 [&result](std::optional<EncoderOutput> out) { result.set_value(std::move(out)); });
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "encode did not complete";
    std::abort();
  }
  return future.get();
}

class EncoderCodec : public ::testing::TestWithParam<bool> {};

TEST_P(EncoderCodec, KeyframesCarryTheParameterSetsAndForcedOnesAreIdr) {
  const bool hevc = GetParam();
  auto encoder = createAvcodecEncoder({640, 360, 30, 1000, hevc});
  ASSERT_TRUE(encoder) << encoder.error();
  Encoder &e = **encoder;
  EXPECT_EQ(e.hevc(), hevc);
  EXPECT_EQ(e.width(), 640);
  EXPECT_EQ(e.height(), 360);
  const auto codec = hevc ? video::Codec::hevc : video::Codec::h264;
  auto decoder = probe::VideoDecoder::create(hevc);
  ASSERT_TRUE(decoder);
  for (std::uint32_t n = 0; n < 8; ++n) {
    const bool force = n == 0 || n == 5;
    auto out = encode_one(e, testPatternFrame(640, 360, n * 20), 1'000'000 + n * 33'333, force);
    ASSERT_TRUE(out) << "frame " << n;
    EXPECT_EQ(out->keyframe, force) << "frame " << n;
    ASSERT_EQ(out->parameterSets.size(), force ? (hevc ? 3u : 2u) : 0u) << "frame " << n;
    for (std::size_t i = 0; i < out->parameterSets.size(); ++i) {
      const auto type = video::nal_type(codec, out->parameterSets[i]);
      EXPECT_EQ(type, hevc ? 32 + i : 7 + i);
    }
    // Length-prefixed units only, no parameter set among them, and an IDR
    // slice exactly on key frames.
    auto units = split_length_prefixed(out->data);
    ASSERT_TRUE(units);
    ASSERT_FALSE(units->empty());
    bool idr = false;
    for (const auto &u : *units) {
      EXPECT_FALSE(video::is_parameter_set(codec, u));
      const auto type = video::nal_type(codec, u);
      idr = idr || (hevc ? (type == 19 || type == 20) : type == 5);
    }
    std::string types;
    for (const auto &u : *units) {
      types += std::to_string(video::nal_type(codec, u)) + " ";
    }
    EXPECT_EQ(idr, force) << "frame " << n << " units " << types;

    VideoPayload payload;
    payload.header = VideoHeader(n + 1, out->keyframe, hevc, 640, 360,
                                 static_cast<std::uint8_t>(out->parameterSets.size()));
    payload.parameterSets = out->parameterSets;
    payload.picture = out->data;
    auto picture = decoder->decode(payload);
    ASSERT_TRUE(picture) << picture.error();
    ASSERT_TRUE(*picture);
    const auto colour = video::test_pattern_colour(n * 20);
    const auto rgb = (*picture)->at(100, 100);
    EXPECT_NEAR(rgb.red, colour[2], 8) << "frame " << n;
    EXPECT_NEAR(rgb.green, colour[1], 8) << "frame " << n;
    EXPECT_NEAR(rgb.blue, colour[0], 8) << "frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderCodec, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "HEVC" : "H264"; });

// Lines of small dark glyph strokes on white, like a terminal: the content
// a low rate blurs most. `seed` picks the text.
Frame text_frame(int width, int height, unsigned seed) {
  auto image = std::make_shared<BgraImage>();
  image->width = width;
  image->height = height;
  image->stride = static_cast<std::size_t>(width) * 4;
  image->pixels.assign(image->stride * static_cast<std::size_t>(height), 0xf0);
  std::mt19937 rng(seed);
  for (int row = 2; row + 12 < height; row += 12) {
    for (int col = 2; col + 7 < width; col += 7) {
      const unsigned strokes = rng();
      for (int k = 0; k < 9; ++k) {
        if ((strokes >> k & 1) == 0) {
          continue;
        }
        for (int d = 0; d < 3; ++d) {
          const bool down = (k & 1) != 0;
          const int x = col + (k % 3) * 2 + (down ? 0 : d);
          const int y = row + (k / 3) * 3 + (down ? d : 0);
          auto *p = &image->pixels[static_cast<std::size_t>(y) * image->stride +
                                   static_cast<std::size_t>(x) * 4];
          p[0] = 0x30;
          p[1] = 0x20;
          p[2] = 0x20;
        }
      }
    }
  }
  return image;
}

double psnr(const probe::RgbPicture &decoded, const BgraImage &source) {
  double squares = 0;
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      const auto *p = &source.pixels[static_cast<std::size_t>(y) * source.stride +
                                     static_cast<std::size_t>(x) * 4];
      const auto rgb = decoded.at(x, y);
      for (const auto &[a, b] : {std::pair{rgb.red, p[2]}, {rgb.green, p[1]}, {rgb.blue, p[0]}}) {
        const double d = double(a) - double(b);
        squares += d * d;
      }
    }
  }
  const double mean = squares / (3.0 * source.width * source.height);
  return mean == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

// A changed text picture at a low rate comes out blurred; refinement
// pictures of the same frame, decoded after it, bring it closer to the
// source and report finer quantisers, until the target.
TEST_P(EncoderCodec, RefiningARestingPictureBringsItCloserToTheSource) {
  const bool hevc = GetParam();
  constexpr int w = 320;
  constexpr int h = 192;
  auto encoder = createAvcodecEncoder({w, h, 30, 600, hevc});
  ASSERT_TRUE(encoder) << encoder.error();
  Encoder &e = **encoder;
  auto decoder = probe::VideoDecoder::create(hevc);
  ASSERT_TRUE(decoder);
  std::uint32_t number = 0;
  std::int64_t pts = 1'000'000;
  auto decode = [&](const EncoderOutput &out) -> probe::RgbPicture {
    VideoPayload payload;
    payload.header = VideoHeader(++number, out.keyframe, hevc, w, h,
                                 static_cast<std::uint8_t>(out.parameterSets.size()));
    payload.parameterSets = out.parameterSets;
    payload.picture = out.data;
    auto picture = decoder->decode(payload);
    EXPECT_TRUE(picture && *picture);
    return picture && *picture ? **picture : probe::RgbPicture{};
  };
  const Frame before = text_frame(w, h, 1);
  auto first = encode_one(e, before, pts, true);
  ASSERT_TRUE(first);
  decode(*first);
  // The text changes in one picture, then rests.
  const Frame after = text_frame(w, h, 2);
  pts += 33'333;
  auto changed = encode_one(e, after, pts, false);
  ASSERT_TRUE(changed);
  ASSERT_TRUE(changed->quantiser);
  const double blurred = psnr(decode(*changed), *after);
  int quantiser = *changed->quantiser;
  double resting = blurred;
  for (int n = 0; n < 30 && quantiser > 18; ++n) {
    pts += 33'333;
    std::promise<std::optional<EncoderOutput>> result;
    auto future = result.get_future();
    e.refine(after, pts, 18, false,
             [&result](std::optional<EncoderOutput> out) { result.set_value(std::move(out)); });
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    auto out = future.get();
    ASSERT_TRUE(out) << "refinement " << n;
    EXPECT_FALSE(out->keyframe);
    ASSERT_TRUE(out->quantiser);
    quantiser = *out->quantiser;
    resting = psnr(decode(*out), *after);
  }
  // x265 takes no finer rate factor on the fly; its own rate control stops
  // just above the target. Through 4:2:0 the RGB ceiling of such text is
  // below 40 dB.
  EXPECT_LE(quantiser, hevc ? 20 : 18);
  EXPECT_GT(resting, blurred + 6) << "first picture after the change " << blurred << " dB";
}

TEST(Encoder, RefusesSizesNoCandidateTakes) {
  for (auto [w, h] : {std::pair{0, 0}, {1, 1}, {640, 0}}) {
    auto encoder = createAvcodecEncoder({w, h, 30, 1000, false});
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error(), fmt::format("no hardware video encoder for {}x{}", w, h));
  }
}

TEST(Encoder, ExtremeRequestValuesDoNotOverflow) {
  auto encoder = createAvcodecEncoder({64, 36, std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::max(), false});
  if (encoder) {
    EXPECT_TRUE(encode_one(**encoder, testPatternFrame(64, 36, 1), 1, true));
  } else {
    EXPECT_EQ(encoder.error(), "no hardware video encoder for 64x36");
  }
}

TEST(Encoder, ScalesFramesOfAnotherSize) {
  auto encoder = createAvcodecEncoder({320, 180, 30, 1000, false});
  ASSERT_TRUE(encoder);
  auto out = encode_one(**encoder, testPatternFrame(640, 360, 3), 10, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->keyframe);
}

TEST(Encoder, PendingEncodesCompleteOnceEvenWhenTheEncoderGoes) {
  std::atomic<int> completions = 0;
  {
    auto encoder = createAvcodecEncoder({640, 360, 30, 1000, false});
    ASSERT_TRUE(encoder);
    for (int i = 0; i < 10; ++i) {
      (*encoder)->encode(testPatternFrame(640, 360, static_cast<std::uint32_t>(i)), i * 1000,
                         i == 0, [&](std::optional<EncoderOutput>) { ++completions; });
    }
  }
  EXPECT_EQ(completions.load(), 10);
}

TEST(Encoder, CandidatesTryHevcThenH264) {
  const auto hevc = encoderCandidates(true);
  ASSERT_EQ(hevc.size(), 2u);
  EXPECT_EQ(hevc[0].codec, "libx265");
  EXPECT_TRUE(hevc[0].hevc);
  EXPECT_EQ(hevc[1].codec, "libx264");
  const auto h264 = encoderCandidates(false);
  ASSERT_EQ(h264.size(), 1u);
  EXPECT_EQ(h264[0].codec, "libx264");
  // Only libx264 takes a finer rate factor on the fly through libavcodec.
  EXPECT_TRUE(h264[0].retunes);
  EXPECT_FALSE(hevc[0].retunes);
  EXPECT_EQ(h264[0].rateFactor, 23);
  EXPECT_EQ(hevc[0].rateFactor, 23);
  EXPECT_EQ(h264[0].maxThreads, 4);
}

TEST(Encoder, ThreadsFollowThePixelRate) {
  struct Case {
    std::int64_t pixelsPerSecond;
    int most;
    int threads;
  };
  constexpr std::int64_t perThread = 150'000'000;
  for (const auto &c : {Case{0, 4, 1}, Case{1920 * 1080 * 30, 4, 1}, Case{1920 * 1080 * 60, 4, 1},
                        Case{2560 * 1440 * 60, 4, 2}, Case{3840 * 2160 * 60, 4, 4},
                        Case{3840 * 2160 * 60, 2, 2}, Case{1920 * 1080 * 60, 0, 1}}) {
    EXPECT_EQ(encoderThreads(c.pixelsPerSecond, perThread, c.most), c.threads)
        << c.pixelsPerSecond << " pixels a second, at most " << c.most;
  }
}

} // namespace
} // namespace xoq::screen
