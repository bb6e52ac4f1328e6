#include "video/convert.hpp"
#include "video/processors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace xoq::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Picture {
  Bytes pixels;
  std::uint64_t width, height, stride;
  BgraFrame frame() const { return {pixels, width, height, stride}; }
};

Picture random_picture(std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                       std::uint32_t seed) {
  Picture p{Bytes((height - 1) * stride + 4 * width), width, height, stride};
  std::mt19937 rng(seed);
  std::generate(p.pixels.begin(), p.pixels.end(), [&] { return static_cast<std::uint8_t>(rng()); });
  return p;
}

Picture solid(std::uint64_t width, std::uint64_t height, std::uint8_t b, std::uint8_t g,
              std::uint8_t r) {
  Picture p{Bytes(width * height * 4), width, height, width * 4};
  for (std::size_t i = 0; i < p.pixels.size(); i += 4) {
    p.pixels[i] = b;
    p.pixels[i + 1] = g;
    p.pixels[i + 2] = r;
    p.pixels[i + 3] = 0x5a;
  }
  return p;
}

// The conversion written out pixel by pixel, as plainly as possible.
Bytes reference(const Picture &s, std::uint64_t W, std::uint64_t H, Bytes i420) {
  i420.resize(W * H + 2 * (W / 2) * (H / 2));
  std::vector<std::uint64_t> col(W);
  for (std::uint64_t x = 0; x < W; ++x) {
    col[x] = std::min(x * s.width / W, s.width - 1) * 4;
  }
  auto sy = [&](std::uint64_t y) { return std::min(y * s.height / H, s.height - 1); };
  const std::uint8_t *px = s.pixels.data();
  std::uint8_t *Y = i420.data(), *U = Y + W * H, *V = U + (W / 2) * (H / 2);
  for (std::uint64_t y = 0; y < 2 * (H / 2); ++y) {
    for (std::uint64_t x = 0; x < W; ++x) {
      const std::uint8_t *p = px + sy(y) * s.stride + col[x];
      Y[y * W + x] =
          static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
    }
  }
  for (std::uint64_t cy = 0; cy < H / 2; ++cy) {
    for (std::uint64_t cx = 0; cx < W / 2; ++cx) {
      const std::uint8_t *q[4] = {px + sy(2 * cy) * s.stride + col[2 * cx],
                                  px + sy(2 * cy) * s.stride + col[2 * cx + 1],
                                  px + sy(2 * cy + 1) * s.stride + col[2 * cx],
                                  px + sy(2 * cy + 1) * s.stride + col[2 * cx + 1]};
      int m[3];
      for (int c = 0; c < 3; ++c) {
        m[c] = (q[0][c] + q[1][c] + q[2][c] + q[3][c] + 2) >> 2;
      }
      U[cy * (W / 2) + cx] =
          static_cast<std::uint8_t>(((112 * m[0] - 74 * m[1] - 38 * m[2] + 128) >> 8) + 128);
      V[cy * (W / 2) + cx] =
          static_cast<std::uint8_t>(((112 * m[2] - 94 * m[1] - 18 * m[0] + 128) >> 8) + 128);
    }
  }
  return i420;
}

Bytes convert(const Picture &p, std::uint64_t W, std::uint64_t H, const ConvertOptions &o = {},
              Bytes start = {}) {
  EXPECT_TRUE(bgra_to_i420(p.frame(), W, H, contiguous_i420(start, W, H), o).has_value());
  return start;
}

// Converts into planes whose rows are `pad` bytes longer than the picture's,
// checks that the padding and the rows beyond the written ones keep their
// bytes, and returns the picture packed as contiguous_i420 lays it out.
Bytes convert_strided(const Picture &p, std::uint64_t W, std::uint64_t H, std::uint64_t pad,
                      const ConvertOptions &o = {}) {
  constexpr std::uint8_t kUntouched = 0xcd;
  const std::uint64_t CW = W / 2, CH = H / 2;
  const std::uint64_t ys = W + pad, cs = CW + pad;
  Bytes y(ys * H, kUntouched), u(cs * CH, kUntouched), v(cs * CH, kUntouched);
  const I420Planes planes{{y, ys}, {u, cs}, {v, cs}};
  EXPECT_TRUE(bgra_to_i420(p.frame(), W, H, planes, o).has_value());
  Bytes packed;
  auto take = [&](const Bytes &plane, std::uint64_t stride, std::uint64_t width, std::uint64_t rows,
                  std::uint64_t written) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      const auto row = plane.begin() + static_cast<std::ptrdiff_t>(r * stride);
      const auto end = row + static_cast<std::ptrdiff_t>(width);
      packed.insert(packed.end(), row, end);
      const bool padding_kept = std::all_of(end, row + static_cast<std::ptrdiff_t>(stride),
                                            [](std::uint8_t b) { return b == kUntouched; });
      EXPECT_TRUE(padding_kept) << "row " << r << " of stride " << stride;
      if (r >= written) {
        EXPECT_TRUE(std::all_of(row, end, [](std::uint8_t b) { return b == kUntouched; }));
        std::fill(packed.end() - static_cast<std::ptrdiff_t>(width), packed.end(), 0);
      }
    }
  };
  take(y, ys, W, H, 2 * CH);
  take(u, cs, CW, CH, CH);
  take(v, cs, CW, CH, CH);
  return packed;
}

TEST(Convert, ColourTable) {
  struct Case {
    const char *name;
    std::uint8_t b, g, r, y, u, v;
  };
  const std::vector<Case> cases = {
      {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
      {"red", 0, 0, 255, 82, 90, 240},         {"blue", 255, 0, 0, 41, 240, 110},
      {"green", 0, 255, 0, 144, 54, 34},
  };
  for (const Case &c : cases) {
    const Bytes out = convert(solid(2, 2, c.b, c.g, c.r), 2, 2);
    EXPECT_EQ(out, (Bytes{c.y, c.y, c.y, c.y, c.u, c.v})) << c.name;
  }
}

// Every path (SIMD or not, fast column paths or the offset table, any
// worker count) against the plain reference, on random pictures whose sizes
// and strides exercise the vector blocks, their tails and odd sizes, into
// contiguous planes and into planes with padded rows (dst_pad).
TEST(Convert, AllPathsMatchTheReference) {
  struct Case {
    std::uint64_t w, h, stride_pad, W, H, dst_pad;
  };
  const std::vector<Case> cases = {
      {64, 48, 0, 64, 48, 0},       {33, 17, 3, 33, 17, 0},       {95, 9, 1, 95, 9, 0},
      {200, 100, 4, 100, 50, 0},    {130, 70, 7, 65, 35, 0},      {201, 101, 0, 100, 50, 0},
      {300, 150, 12, 100, 50, 0},   {64, 36, 2, 128, 72, 0},      {97, 31, 5, 61, 47, 0},
      {1, 1, 0, 1, 1, 0},           {1, 3, 1, 1, 2, 0},           {5, 1, 0, 2, 1, 0},
      {7, 7, 0, 3, 4, 0},           {2, 2, 0, 0, 0, 0},           {64, 64, 0, 31, 2, 0},
      {128, 4, 0, 64, 2, 0},        {640, 362, 9, 640, 362, 0},   {1283, 723, 3, 641, 361, 0},
      {64, 48, 0, 64, 48, 64},      {33, 17, 3, 33, 17, 1},       {200, 100, 4, 100, 50, 28},
      {130, 70, 7, 65, 35, 3},      {300, 150, 12, 100, 50, 7},   {64, 36, 2, 128, 72, 32},
      {97, 31, 5, 61, 47, 13},      {1, 3, 1, 1, 2, 5},           {7, 7, 0, 3, 4, 1},
      {640, 362, 9, 640, 362, 128}, {1283, 723, 3, 641, 361, 63},
  };
  std::uint32_t seed = 1;
  for (const Case &c : cases) {
    const Picture p = random_picture(c.w, c.h, 4 * c.w + c.stride_pad, seed++);
    const Bytes expected = reference(p, c.W, c.H, {});
    for (auto kernel : {ConvertOptions::Kernel::best, ConvertOptions::Kernel::avx2,
                        ConvertOptions::Kernel::scalar}) {
      for (bool general : {false, true}) {
        for (unsigned workers : {0u, 1u, 3u, 8u}) {
          ConvertOptions o;
          o.kernel = kernel;
          o.general_path = general;
          o.workers = workers;
          const Bytes out =
              c.dst_pad == 0 ? convert(p, c.W, c.H, o) : convert_strided(p, c.W, c.H, c.dst_pad, o);
          EXPECT_EQ(out, expected)
              << c.w << "x" << c.h << " stride +" << c.stride_pad << " -> " << c.W << "x" << c.H
              << " stride +" << c.dst_pad << " " << conversion_kernel(kernel) << " general "
              << general << " workers " << workers;
        }
      }
    }
  }
}

TEST(Convert, HalvingSamplesEverySecondColumnAndRow) {
  const Picture p = random_picture(3840, 2160, 3840 * 4, 7);
  ASSERT_GT(conversion_workers(1920, 1080), 0u);
  const Bytes out = convert(p, 1920, 1080);
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t x = rng() % 1920, y = rng() % 1080;
    const std::uint8_t *s = p.pixels.data() + (2 * y) * p.stride + 2 * x * 4;
    const auto expected =
        static_cast<std::uint8_t>(((66 * s[2] + 129 * s[1] + 25 * s[0] + 128) >> 8) + 16);
    ASSERT_EQ(out[y * 1920 + x], expected) << x << "," << y;
  }
  ConvertOptions general;
  general.general_path = true;
  EXPECT_EQ(out, convert(p, 1920, 1080, general));
}

TEST(Convert, UpscalingRepeatsEachPixelInA2x2Block) {
  const Picture p = random_picture(640, 360, 640 * 4, 11);
  const Bytes out = convert(p, 1280, 720);
  const std::uint8_t *U = out.data() + 1280 * 720, *V = U + 640 * 360;
  for (std::uint64_t y = 0; y < 360; y += 7) {
    for (std::uint64_t x = 0; x < 640; x += 3) {
      const std::uint8_t *s = p.pixels.data() + y * p.stride + x * 4;
      const Bytes one = convert(solid(2, 2, s[0], s[1], s[2]), 2, 2);
      for (std::uint64_t dy = 0; dy < 2; ++dy) {
        for (std::uint64_t dx = 0; dx < 2; ++dx) {
          ASSERT_EQ(out[(2 * y + dy) * 1280 + 2 * x + dx], one[0]);
        }
      }
      ASSERT_EQ(U[y * 640 + x], one[4]);
      ASSERT_EQ(V[y * 640 + x], one[5]);
    }
  }
}

TEST(Convert, OneWorkerAndManyAreByteIdentical) {
  EXPECT_EQ(conversion_workers(640, 360), 1u);
  const unsigned processors = available_processors().value_or(1);
  EXPECT_EQ(conversion_workers(1280, 720), std::min(processors, 8u));
  const Picture small = random_picture(640, 360, 640 * 4, 1);
  EXPECT_EQ(conversion_workers(small.frame(), 640, 360), 1u);
  const BgraFrame large{small.pixels, 3840, 2160, 3840 * 4};
  EXPECT_EQ(conversion_workers(large, 640, 360), std::min(processors, 8u));
  const Picture p = random_picture(1920, 1080, 1920 * 4 + 12, 5);
  for (auto [W, H] :
       {std::pair<std::uint64_t, std::uint64_t>{1280, 720}, {1920, 1080}, {960, 540}}) {
    ConvertOptions one, fresh, many;
    one.workers = 1;
    fresh.fresh_threads = true;
    many.workers = 8;
    const Bytes single = convert(p, W, H, one);
    EXPECT_EQ(convert(p, W, H), single) << W;
    EXPECT_EQ(convert(p, W, H, fresh), single) << W;
    EXPECT_EQ(convert(p, W, H, many), single) << W;
  }
}

TEST(Convert, BufferTakesTheNewSize) {
  const Picture p = random_picture(64, 64, 256, 9);
  const Bytes big = convert(p, 64, 64);
  const Bytes small = convert(p, 32, 32, {}, big);
  EXPECT_EQ(small.size(), 32u * 32 + 2 * 16 * 16);
  EXPECT_EQ(small, reference(p, 32, 32, {}));
}

TEST(Convert, OddHeightLeavesTheLastRowAsItWas) {
  const Picture p = random_picture(8, 3, 32, 4);
  Bytes buffer(8 * 3 + 2 * 4 * 1, 0xab);
  const Bytes out = convert(p, 8, 3, {}, buffer);
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(out[2 * 8 + x], 0xab);
  }
  const Bytes fresh = convert(p, 8, 3);
  EXPECT_EQ(fresh[2 * 8], 0);
}

TEST(Convert, RefusesPicturesShorterThanTheirSize) {
  Picture p = random_picture(16, 16, 64, 2);
  p.pixels.pop_back();
  Bytes buffer;
  const I420Planes planes = contiguous_i420(buffer, 16, 16);
  std::fill(buffer.begin(), buffer.end(), 7);
  EXPECT_FALSE(bgra_to_i420(p.frame(), 16, 16, planes).has_value());
  BgraFrame narrow{p.pixels, 16, 8, 60};
  EXPECT_FALSE(bgra_to_i420(narrow, 16, 16, planes).has_value());
  BgraFrame empty{p.pixels, 0, 8, 64};
  EXPECT_FALSE(bgra_to_i420(empty, 16, 16, planes).has_value());
  EXPECT_EQ(buffer, Bytes(16 * 16 + 2 * 8 * 8, 7));
}

// A plane too short for its stride and rows, or with a stride shorter than
// its rows, is refused before anything is written.
TEST(Convert, RefusesPlanesSmallerThanTheDestination) {
  const Picture p = random_picture(16, 16, 64, 3);
  Bytes buffer(1024, 7);
  const std::span<std::uint8_t> all(buffer);
  const Plane y{all.subspan(0, 256), 16}, u{all.subspan(256, 64), 8}, v{all.subspan(320, 64), 8};
  ASSERT_TRUE(bgra_to_i420(p.frame(), 16, 16, {y, u, v}).has_value());
  std::fill(buffer.begin(), buffer.end(), 7);
  struct Case {
    const char *name;
    I420Planes planes;
  };
  const std::vector<Case> cases = {
      {"Y one byte short", {{all.subspan(0, 255), 16}, u, v}},
      {"Y stride below the width", {{all.subspan(0, 256), 15}, u, v}},
      {"Y stride too long for the span", {{all.subspan(0, 256), 17}, u, v}},
      {"U one byte short", {y, {all.subspan(256, 63), 8}, v}},
      {"U stride below the width", {y, {all.subspan(256, 64), 7}, v}},
      {"V one byte short", {y, u, {all.subspan(320, 63), 8}}},
      {"V stride overflowing", {y, u, {all.subspan(320, 64), UINT64_MAX / 2}}},
  };
  for (const Case &c : cases) {
    const auto done = bgra_to_i420(p.frame(), 16, 16, c.planes);
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_NE(done.error().find("plane"), std::string::npos) << c.name << ": " << done.error();
  }
  EXPECT_EQ(buffer, Bytes(1024, 7));
}

} // namespace
} // namespace xoq::video
