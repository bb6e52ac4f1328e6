// The OpenH264 settings SoftwareEncoder encodes with, in one place so that
// the raw-library baseline of the benchmarks uses exactly the same.
#pragma once

#include <wels/codec_app_def.h>

#include <cstdint>
#include <optional>

namespace xoq::video {

struct OpenH264Settings {
  int width = 0;
  int height = 0;
  int bitrate = 0; // bits per second
  float frame_rate = 0;
  std::uint16_t threads = 0;
  // Bytes per slice; one slice per picture without it.
  std::optional<std::uint32_t> slice_limit;
};

// Screen content, bit-rate rate control with frame skipping, one spatial and
// temporal layer, set over the library's defaults already in `params`.
void apply_openh264_settings(SEncParamExt &params, const OpenH264Settings &settings);

} // namespace xoq::video
