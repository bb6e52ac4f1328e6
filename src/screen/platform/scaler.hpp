// Fits a captured rectangle into the frame size with a filtering scaler, so
// that screen text stays legible; a size that differs only by the rounding
// to even numbers is cropped instead, which keeps every pixel sharp.
#pragma once

#include "screen/platform/frame.hpp"
#include "screen/platform/pixel_view.hpp"

#include <expected>
#include <memory>
#include <string>

struct SwsContext;

namespace xoq::screen {

class Scaler {
public:
  static std::expected<Scaler, std::string> create(int srcWidth, int srcHeight, int dstWidth,
                                                   int dstHeight);
  // Writes `src` into `dst`, which has the destination size.
  void run(const PixelView &src, BgraImage &dst) const;
  bool crops() const { return !context_; }

private:
  struct Free {
    void operator()(SwsContext *c) const;
  };
  std::unique_ptr<SwsContext, Free> context_;
};

} // namespace xoq::screen
