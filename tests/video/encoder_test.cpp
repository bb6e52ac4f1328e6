#include "video/software_encoder.hpp"
#include "wire/video.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace xoq::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Colour {
  std::uint8_t b, g, r;
};

struct Picture {
  Bytes pixels;
  std::uint64_t width, height;
  BgraFrame frame() const { return {pixels, width, height, width * 4}; }
};

// Four flat quadrants and a grey square that moves with `step`.
Picture quadrants(std::uint64_t width, std::uint64_t height, const Colour (&colours)[4],
                  std::uint64_t step) {
  Picture p{Bytes(width * height * 4), width, height};
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      Colour c = colours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
      const std::uint64_t left = (step * 8) % (width - 16);
      if (x >= left && x < left + 16 && y < 16) {
        c = {128, 128, 128};
      }
      std::uint8_t *px = p.pixels.data() + (y * width + x) * 4;
      px[0] = c.b, px[1] = c.g, px[2] = c.r, px[3] = 255;
    }
  }
  return p;
}

Picture noise(std::uint64_t width, std::uint64_t height, std::uint32_t seed) {
  Picture p{Bytes(width * height * 4), width, height};
  std::mt19937 rng(seed);
  for (auto &byte : p.pixels) {
    byte = static_cast<std::uint8_t>(rng());
  }
  return p;
}

SoftwareEncoder make_encoder(std::uint64_t width, std::uint64_t height, std::uint32_t kbps = 4000,
                             std::uint32_t slice = 32768) {
  auto encoder = SoftwareEncoder::create(width, height, 30, kbps, default_encoder_threads(), slice);
  EXPECT_TRUE(encoder.has_value());
  return std::move(*encoder);
}

VideoPayload parse(const Bytes &payload) {
  auto parsed = parse_video_payload(payload);
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(VideoPayload{});
}

std::vector<std::span<const std::uint8_t>> picture_units(const VideoPayload &p) {
  auto units = split_length_prefixed(p.picture);
  EXPECT_TRUE(units.has_value());
  return units.value_or(std::vector<std::span<const std::uint8_t>>{});
}

Bytes encode_one(SoftwareEncoder &encoder, const Picture &picture) {
  auto payload = encoder.encode(picture.frame());
  EXPECT_TRUE(payload.has_value()) << payload.error();
  if (!payload || !*payload) {
    ADD_FAILURE() << "no payload";
    return {};
  }
  return **payload;
}

std::string max_resolution_error() {
  return "encode: OpenH264 encountered an error. Native:0. Decoding State:0. User "
         "Message:Some(\"Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical\"). "
         "Backtraces enabled.";
}

constexpr Colour kColours[4] = {{40, 180, 220}, {200, 60, 30}, {90, 90, 90}, {250, 250, 10}};

TEST(SoftwareEncoder, FirstPayloadIsAKeyframeWithBothParameterSets) {
  SoftwareEncoder encoder = make_encoder(320, 240);
  EXPECT_EQ(encoder.width(), 320u);
  EXPECT_EQ(encoder.fps(), 30u);
  // The library warns on its error stream while initialising, about the
  // settings it turns off for screen content, unless kept quiet.
  testing::internal::CaptureStderr();
  const VideoPayload first = parse(encode_one(encoder, quadrants(320, 240, kColours, 0)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(first.header, VideoHeader(1, true, false, 320, 240, 2));
  ASSERT_EQ(first.parameterSets.size(), 2u);
  EXPECT_EQ(first.parameterSets[0][0] & 0x1f, 7);
  EXPECT_EQ(first.parameterSets[1][0] & 0x1f, 8);
  for (auto unit : picture_units(first)) {
    EXPECT_EQ(unit[0] & 0x1f, 5);
  }
  // Without the owner counting, every payload is frame 1; counting numbers them.
  const VideoPayload second = parse(encode_one(encoder, quadrants(320, 240, kColours, 1)));
  EXPECT_EQ(second.header, VideoHeader(1, false, false, 320, 240, 0));
  EXPECT_TRUE(second.parameterSets.empty());
  encoder.frames_sent = 2;
  const VideoPayload third = parse(encode_one(encoder, quadrants(320, 240, kColours, 2)));
  EXPECT_EQ(third.header.frame, 3u);
  EXPECT_FALSE(third.header.keyframe);
  for (auto unit : picture_units(third)) {
    EXPECT_EQ(unit[0] & 0x1f, 1);
  }
}

TEST(SoftwareEncoder, ForcedKeyframeCarriesTheParameterSets) {
  SoftwareEncoder encoder = make_encoder(320, 240);
  for (std::uint64_t step = 0; step < 3; ++step) {
    encode_one(encoder, quadrants(320, 240, kColours, step));
  }
  encoder.force_keyframe();
  const VideoPayload forced = parse(encode_one(encoder, quadrants(320, 240, kColours, 3)));
  EXPECT_TRUE(forced.header.keyframe);
  EXPECT_EQ(forced.header.parameterSets, 2);
  EXPECT_EQ(forced.parameterSets.size(), 2u);
  const VideoPayload after = parse(encode_one(encoder, quadrants(320, 240, kColours, 4)));
  EXPECT_FALSE(after.header.keyframe);
}

// Two encoders fed the same pictures, one through each entry point: the
// message is the framed payload, in a buffer reused from the last one.
TEST(SoftwareEncoder, MessageIsTheFramedPayload) {
  auto a = SoftwareEncoder::create(320, 240, 30, 4000, 1, 0);
  auto b = SoftwareEncoder::create(320, 240, 30, 4000, 1, 0);
  ASSERT_TRUE(a && b);
  Bytes message;
  for (std::uint64_t step = 0; step < 6; ++step) {
    if (step == 3) {
      a->force_keyframe();
      b->force_keyframe();
    }
    const Picture picture = quadrants(320, 240, kColours, step);
    const Bytes payload = encode_one(*a, picture);
    auto written = b->encode_message(picture.frame(), message);
    ASSERT_TRUE(written.has_value()) << written.error();
    ASSERT_TRUE(*written);
    EXPECT_EQ(message, Wire::frame(Wire::video, payload)) << step;
    ++a->frames_sent;
    ++b->frames_sent;
  }
  const Bytes before = message;
  auto too_big = SoftwareEncoder::create(4096, 2160, 30, 4000, 1, 0);
  ASSERT_TRUE(too_big);
  const Picture picture = quadrants(320, 240, kColours, 0);
  EXPECT_FALSE(too_big->encode_message(picture.frame(), message).has_value());
  EXPECT_EQ(message, before);
}

TEST(SoftwareEncoder, SliceLimits) {
  const Picture picture = noise(640, 480, 1);
  SoftwareEncoder single = make_encoder(640, 480, 20000, 0);
  EXPECT_EQ(picture_units(parse(encode_one(single, picture))).size(), 1u);

  SoftwareEncoder sliced = make_encoder(640, 480, 20000, 8000);
  const VideoPayload keyframe = parse(encode_one(sliced, picture));
  const auto units = picture_units(keyframe);
  EXPECT_GT(units.size(), 1u);
  std::size_t largest = 0;
  for (auto unit : units) {
    EXPECT_LE(unit.size(), 8000u);
    largest = std::max(largest, unit.size());
  }
  // Slices fill up to the limit asked for, not the library's 1,500 bytes.
  EXPECT_GT(largest, 1500u);
}

TEST(SoftwareEncoder, ResolutionLimits) {
  const Picture small = quadrants(64, 64, kColours, 0);
  struct Case {
    std::uint64_t width, height;
    bool accepted;
  };
  for (const Case &c : {Case{4096, 2160, false}, Case{2160, 3840, true}, Case{3840, 2161, false},
                        Case{3840, 2160, true}, Case{std::uint64_t{1} << 32, 64, false}}) {
    SoftwareEncoder encoder = make_encoder(c.width, c.height);
    for (int attempt = 0; attempt < (c.accepted ? 1 : 2); ++attempt) {
      auto payload = encoder.encode(small.frame());
      if (c.accepted) {
        ASSERT_TRUE(payload.has_value()) << c.width << "x" << c.height << ": " << payload.error();
        ASSERT_TRUE(payload->has_value());
        EXPECT_TRUE(parse(**payload).header.keyframe);
      } else {
        ASSERT_FALSE(payload.has_value()) << c.width << "x" << c.height;
        EXPECT_EQ(payload.error(), max_resolution_error());
      }
    }
  }
}

TEST(SoftwareEncoder, BitRateLimit) {
  const Picture small = quadrants(64, 64, kColours, 0);
  auto over = SoftwareEncoder::create(64, 64, 30, 2'147'484, 1, 0);
  ASSERT_TRUE(over.has_value());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto payload = over->encode(small.frame());
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error(),
              "encode: OpenH264 encountered an error. Native:0. Decoding State:0. User "
              "Message:Some(\"Could not covert value: number too large to fit in target "
              "type\"). Backtraces enabled.");
  }
  auto under = SoftwareEncoder::create(64, 64, 30, 2'147'483, 1, 0);
  ASSERT_TRUE(under.has_value());
  // Just under 2^31 bits per second passes our check (the library itself
  // may still refuse such a rate for a tiny picture).
  auto payload = under->encode(small.frame());
  if (!payload) {
    EXPECT_EQ(payload.error().find("Could not covert"), std::string::npos) << payload.error();
  }
}

TEST(SoftwareEncoder, ErrorTexts) {
  EXPECT_EQ(openh264_error(-3, std::nullopt),
            "OpenH264 encountered an error. Native:-3. Decoding State:0. User Message:None. "
            "Backtraces enabled.");
  EXPECT_EQ(openh264_error(0, "a \"b\"\\\n"),
            "OpenH264 encountered an error. Native:0. Decoding State:0. User Message:Some(\"a "
            "\\\"b\\\"\\\\\\n\"). Backtraces enabled.");
}

TEST(SoftwareEncoder, DefaultThreads) {
  const std::uint16_t threads = default_encoder_threads();
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, 8);
}

// libavcodec's decoder, as an independent check of what we send.
class Decoder {
public:
  Decoder() {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
      return;
    }
    context_.reset(avcodec_alloc_context3(codec));
    if (context_ && avcodec_open2(context_.get(), codec, nullptr) != 0) {
      context_.reset();
    }
  }
  bool ready() const { return context_ && packet_ && frame_; }

  // Decodes one access unit; appends each picture (Y, U, V planes packed).
  bool decode(const Bytes &annexb, std::vector<std::pair<Bytes, std::pair<int, int>>> &out) {
    Bytes padded = annexb;
    padded.resize(annexb.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded.data();
    packet_->size = static_cast<int>(annexb.size());
    const int sent = avcodec_send_packet(context_.get(), annexb.empty() ? nullptr : packet_.get());
    av_packet_unref(packet_.get());
    if (sent != 0) {
      return false;
    }
    while (avcodec_receive_frame(context_.get(), frame_.get()) == 0) {
      const AVFrame &f = *frame_;
      Bytes planes;
      for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? f.width : f.width / 2;
        const int h = plane == 0 ? f.height : f.height / 2;
        for (int y = 0; y < h; ++y) {
          const std::uint8_t *row =
              f.data[plane] + static_cast<std::ptrdiff_t>(y) * f.linesize[plane];
          planes.insert(planes.end(), row, row + w);
        }
      }
      out.push_back({std::move(planes), {f.width, f.height}});
      av_frame_unref(frame_.get());
    }
    return true;
  }

private:
  struct FreeContext {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
  };
  struct FreePacket {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
  };
  struct FreeFrame {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
  };
  std::unique_ptr<AVCodecContext, FreeContext> context_;
  std::unique_ptr<AVPacket, FreePacket> packet_{av_packet_alloc()};
  std::unique_ptr<AVFrame, FreeFrame> frame_{av_frame_alloc()};
};

Bytes to_annexb(const VideoPayload &payload) {
  Bytes out;
  const std::uint8_t start[4] = {0, 0, 0, 1};
  for (const Bytes &set : payload.parameterSets) {
    out.insert(out.end(), start, start + 4);
    out.insert(out.end(), set.begin(), set.end());
  }
  for (auto unit : picture_units(payload)) {
    out.insert(out.end(), start, start + 4);
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

TEST(SoftwareEncoder, StreamDecodesWithLibavcodecToTheSourceColours) {
  constexpr std::uint64_t W = 320, H = 240;
  Decoder decoder;
  ASSERT_TRUE(decoder.ready());
  SoftwareEncoder encoder = make_encoder(W, H);
  std::vector<std::pair<Bytes, std::pair<int, int>>> pictures;
  int payloads = 0;
  for (std::uint64_t step = 0; step < 12; ++step) {
    auto payload = encoder.encode(quadrants(W, H, kColours, step).frame());
    ASSERT_TRUE(payload.has_value()) << payload.error();
    if (!*payload) {
      continue;
    }
    const VideoPayload parsed = parse(**payload);
    EXPECT_EQ(parsed.header.frame, encoder.frames_sent + 1);
    ++encoder.frames_sent;
    ++payloads;
    ASSERT_TRUE(decoder.decode(to_annexb(parsed), pictures)) << "payload " << payloads;
  }
  ASSERT_TRUE(decoder.decode({}, pictures));
  ASSERT_GE(payloads, 10);
  ASSERT_EQ(static_cast<int>(pictures.size()), payloads);
  for (const auto &[planes, size] : pictures) {
    ASSERT_EQ(size, (std::pair<int, int>{int(W), int(H)}));
    ASSERT_EQ(planes.size(), W * H * 3 / 2);
    for (int q = 0; q < 4; ++q) {
      const Colour c = kColours[q];
      const int y = ((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16;
      const int u = ((112 * c.b - 74 * c.g - 38 * c.r + 128) >> 8) + 128;
      const int v = ((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128;
      // Centre of the quadrant.
      const std::uint64_t cx = (q % 2) * (W / 2) + W / 4, cy = (q / 2) * (H / 2) + H / 4;
      const std::uint8_t *U = planes.data() + W * H, *V = U + (W / 2) * (H / 2);
      EXPECT_NEAR(planes[cy * W + cx], y, 4) << "quadrant " << q;
      EXPECT_NEAR(U[(cy / 2) * (W / 2) + cx / 2], u, 4) << "quadrant " << q;
      EXPECT_NEAR(V[(cy / 2) * (W / 2) + cx / 2], v, 4) << "quadrant " << q;
    }
  }
}

} // namespace
} // namespace xoq::video
