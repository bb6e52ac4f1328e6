#include "probe/decoder.hpp"

#include "support/temp_dir.hpp"
#include "video/software_encoder.hpp"

#include <gtest/gtest.h>

namespace xoq::probe {
namespace {

TEST(AnnexB, PutsAStartCodeBeforeEverySetAndUnit) {
  VideoPayload v;
  v.parameterSets = {{0x67, 1}, {0x68, 2}};
  v.picture = {0, 0, 0, 2, 0x65, 9, 0, 0, 0, 1, 0x41};
  EXPECT_EQ(annexb_access_unit(v), (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2,
                                          0, 0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x41}));
  EXPECT_TRUE(annexb_access_unit(VideoPayload{}).empty());
}

// Flat BGRA pictures through the software encoder and back.
TEST(VideoDecoder, DecodesTheSoftwareEncodersPayloadsInTheirColours) {
  constexpr std::uint32_t w = 320, h = 180;
  auto encoder = video::SoftwareEncoder::create(w, h, 30, 4000, 2, 32768);
  ASSERT_TRUE(encoder) << encoder.error();
  auto decoder = VideoDecoder::create(false);
  ASSERT_TRUE(decoder) << decoder.error();
  struct Colour {
    std::uint8_t b, g, r;
  } colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {40, 120, 200}, {128, 128, 128}};
  std::vector<std::uint8_t> pixels(w * h * 4);
  for (const auto &c : colours) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = c.b;
      pixels[i + 1] = c.g;
      pixels[i + 2] = c.r;
      pixels[i + 3] = 255;
    }
    auto payload = encoder->encode(video::BgraFrame{pixels, w, h, w * 4});
    ASSERT_TRUE(payload) << payload.error();
    ASSERT_TRUE(*payload);
    ++encoder->frames_sent;
    auto v = parse_video_payload(**payload);
    ASSERT_TRUE(v);
    auto picture = decoder->decode(*v);
    ASSERT_TRUE(picture) << picture.error();
    ASSERT_TRUE(*picture);
    EXPECT_EQ((*picture)->width, static_cast<int>(w));
    EXPECT_EQ((*picture)->height, static_cast<int>(h));
    for (auto [x, y] : {std::pair{0, 0}, {160, 90}, {319, 179}}) {
      const auto px = (*picture)->at(x, y);
      EXPECT_NEAR(px.red, c.r, 12) << x << "," << y;
      EXPECT_NEAR(px.green, c.g, 12) << x << "," << y;
      EXPECT_NEAR(px.blue, c.b, 12) << x << "," << y;
    }
  }
}

TEST(VideoDecoder, RefusesBytesThatAreNoPicture) {
  auto decoder = VideoDecoder::create(false);
  ASSERT_TRUE(decoder);
  VideoPayload v;
  v.picture = {0, 0, 0, 4, 0x65, 0xff, 0xff, 0xff};
  auto picture = decoder->decode(v);
  EXPECT_TRUE(!picture || !*picture) << "a lone broken slice gives no picture";
}

TEST(Png, WritesAFileThatReadsBackTheSame) {
  test_support::TempDir dir("xoq-png");
  const std::string path = dir.file("frame.png");
  RgbPicture p;
  p.width = 7;
  p.height = 3;
  for (int i = 0; i < p.width * p.height * 3; ++i) {
    p.rgb.push_back(static_cast<std::uint8_t>(i * 37));
  }
  ASSERT_TRUE(write_png(path, p));
  auto back = read_png(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 7);
  EXPECT_EQ(back->height, 3);
  EXPECT_EQ(back->rgb, p.rgb);
  auto missing = write_png(dir.file("no/such/frame.png"), p);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos);
}

} // namespace
} // namespace xoq::probe
