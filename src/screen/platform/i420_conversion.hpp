// BGRA to I420 (BT.601, limited range) for the encoder, by one of two
// converters; the benchmark in bench/screen chose the default.
#pragma once

#include "screen/platform/frame.hpp"
#include "video/convert.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace xoq::screen {

enum class I420Converter : std::uint8_t {
  // libswscale, bilinear when scaling.
  swscale,
  // xoq's own converter (SIMD, nearest neighbour when scaling).
  xoqVideo,
};

inline constexpr I420Converter defaultI420Converter = I420Converter::xoqVideo;

class I420Conversion {
public:
  // `workers` for xoq's converter: 0 picks them from the picture size.
  explicit I420Conversion(I420Converter converter = defaultI420Converter, unsigned workers = 0);
  ~I420Conversion();
  I420Conversion(I420Conversion &&) noexcept;
  I420Conversion &operator=(I420Conversion &&) noexcept;

  // Fills `i420` with the three planes of a `width` × `height` picture (even
  // sizes), Y then U then V, rows without padding. Fails on a picture whose
  // buffer is smaller than its size says.
  std::expected<void, std::string> convert(const BgraImage &source, int width, int height,
                                           std::vector<std::uint8_t> &i420);
  // The same into planes the caller owns (recycled buffers, padded rows);
  // fails, writing nothing, when a plane is smaller than its stride says.
  std::expected<void, std::string> convert(const BgraImage &source, int width, int height,
                                           const video::I420Planes &planes);

private:
  struct Scaler;
  I420Converter converter_;
  unsigned workers_;
  std::unique_ptr<Scaler> scaler_;
};

} // namespace xoq::screen
