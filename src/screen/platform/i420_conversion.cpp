#include "screen/platform/i420_conversion.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace xoq::screen {
namespace {

bool fits(const video::Plane &plane, std::size_t width, std::size_t rows) {
  return rows == 0 ||
         (plane.stride >= width && plane.bytes.size() >= plane.stride * (rows - 1) + width);
}

bool acceptable(const BgraImage &source, int width, int height) {
  return source.width >= 1 && source.height >= 1 && width >= 2 && height >= 2 &&
         source.stride >= static_cast<std::size_t>(source.width) * 4 &&
         source.pixels.size() >= source.stride * static_cast<std::size_t>(source.height);
}

} // namespace

struct I420Conversion::Scaler {
  ~Scaler() { sws_freeContext(context); }
  SwsContext *context = nullptr;
};

I420Conversion::I420Conversion(I420Converter converter, unsigned workers)
    : converter_(converter), workers_(workers), scaler_(std::make_unique<Scaler>()) {}
I420Conversion::~I420Conversion() = default;
I420Conversion::I420Conversion(I420Conversion &&) noexcept = default;
I420Conversion &I420Conversion::operator=(I420Conversion &&) noexcept = default;

std::expected<void, std::string> I420Conversion::convert(const BgraImage &source, int width,
                                                         int height,
                                                         std::vector<std::uint8_t> &i420) {
  if (!acceptable(source, width, height)) {
    return std::unexpected(std::string("frame buffer smaller than its size"));
  }
  return convert(source, width, height,
                 video::contiguous_i420(i420, static_cast<std::uint64_t>(width),
                                        static_cast<std::uint64_t>(height)));
}

std::expected<void, std::string> I420Conversion::convert(const BgraImage &source, int width,
                                                         int height,
                                                         const video::I420Planes &planes) {
  if (!acceptable(source, width, height)) {
    return std::unexpected(std::string("frame buffer smaller than its size"));
  }
  if (converter_ == I420Converter::xoqVideo) {
    video::BgraFrame frame{source.pixels, static_cast<std::uint64_t>(source.width),
                           static_cast<std::uint64_t>(source.height), source.stride};
    return video::bgra_to_i420(frame, static_cast<std::uint64_t>(width),
                               static_cast<std::uint64_t>(height), planes,
                               video::ConvertOptions{.workers = workers_});
  }
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  if (!fits(planes.y, w, h) || !fits(planes.u, w / 2, h / 2) || !fits(planes.v, w / 2, h / 2)) {
    return std::unexpected(std::string("destination plane smaller than its size"));
  }
  const int flags = (source.width == width && source.height == height) ? SWS_POINT : SWS_BILINEAR;
  scaler_->context =
      sws_getCachedContext(scaler_->context, source.width, source.height, AV_PIX_FMT_BGRA, width,
                           height, AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
  if (scaler_->context == nullptr) {
    return std::unexpected(std::string("no colour converter for this size"));
  }
  // BT.601 coefficients, limited range on the output.
  const int *coefficients = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(scaler_->context, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
  std::uint8_t *destination[3] = {planes.y.bytes.data(), planes.u.bytes.data(),
                                  planes.v.bytes.data()};
  const int strides[3] = {static_cast<int>(planes.y.stride), static_cast<int>(planes.u.stride),
                          static_cast<int>(planes.v.stride)};
  const std::uint8_t *src[1] = {source.pixels.data()};
  const int srcStride[1] = {static_cast<int>(source.stride)};
  sws_scale(scaler_->context, src, srcStride, 0, source.height, destination, strides);
  return {};
}

} // namespace xoq::screen
