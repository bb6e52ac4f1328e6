#include "screen/platform/scaler.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>

namespace xoq::screen {

void Scaler::Free::operator()(SwsContext *c) const {
  sws_freeContext(c);
}

std::expected<Scaler, std::string> Scaler::create(int srcWidth, int srcHeight, int dstWidth,
                                                  int dstHeight) {
  Scaler s;
  bool cropOnly = (dstWidth == srcWidth || dstWidth == srcWidth - 1) &&
                  (dstHeight == srcHeight || dstHeight == srcHeight - 1);
  if (cropOnly) {
    return s;
  }
  // Area averaging when shrinking keeps thin strokes of text; bilinear when
  // growing.
  int filter = dstWidth <= srcWidth && dstHeight <= srcHeight ? SWS_AREA : SWS_BILINEAR;
  s.context_.reset(sws_getContext(srcWidth, srcHeight, AV_PIX_FMT_BGR0, dstWidth, dstHeight,
                                  AV_PIX_FMT_BGR0, filter, nullptr, nullptr, nullptr));
  if (!s.context_) {
    return std::unexpected("cannot set up the scaler");
  }
  return s;
}

void Scaler::run(const PixelView &src, BgraImage &dst) const {
  if (!context_) {
    std::size_t row = static_cast<std::size_t>(dst.width) * 4;
    for (int y = 0; y < dst.height; ++y) {
      std::memcpy(dst.pixels.data() + y * dst.stride, src.data + y * src.stride, row);
    }
    return;
  }
  const std::uint8_t *srcPlanes[4] = {src.data, nullptr, nullptr, nullptr};
  const int srcStrides[4] = {static_cast<int>(src.stride), 0, 0, 0};
  std::uint8_t *dstPlanes[4] = {dst.pixels.data(), nullptr, nullptr, nullptr};
  const int dstStrides[4] = {static_cast<int>(dst.stride), 0, 0, 0};
  sws_scale(context_.get(), srcPlanes, srcStrides, 0, src.height, dstPlanes, dstStrides);
}

} // namespace xoq::screen
