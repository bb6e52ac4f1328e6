#include "video/software_encoder.hpp"

#include "common/json_writer.hpp"
#include "video/annexb.hpp"
#include "video/openh264_api.h"
#include "video/openh264_params.hpp"
#include "video/processors.hpp"
#include "wire/video.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace xoq::video {

namespace {

constexpr std::string_view kMaxResolution =
    "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";
constexpr std::string_view kBitrateTooLarge =
    "Could not covert value: number too large to fit in target type";
constexpr std::string_view kMissingEntry = "VTable missing function.";

std::string encoder_error(std::int64_t native) {
  return "encoder: " + openh264_error(native, {});
}
std::string encode_error(std::int64_t native) {
  return "encode: " + openh264_error(native, {});
}
std::string encode_error(std::string_view message) {
  return "encode: " + openh264_error(0, message);
}

// Sizes as OpenH264 takes them: a size that does not fit counts as too big.
std::optional<int> as_int(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

bool beyond_limit(int width, int height) {
  return std::max(width, height) > 3840 || std::min(width, height) > 2160;
}

std::size_t layer_bytes(const SLayerBSInfo &layer) {
  std::size_t bytes = 0;
  for (int n = 0; n < layer.iNalCount; ++n) {
    bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
  }
  return bytes;
}

// The NAL units of every layer, in order, as one byte stream. The layers
// usually lie back to back in the library's buffer; they are copied
// together into `scratch` only when they do not.
std::span<const std::uint8_t> bitstream(const SFrameBSInfo &info,
                                        std::vector<std::uint8_t> &scratch) {
  const std::uint8_t *start = nullptr;
  const std::uint8_t *end = nullptr;
  bool contiguous = true;
  std::size_t total = 0;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo &layer = info.sLayerInfo[l];
    const std::size_t bytes = layer_bytes(layer);
    if (bytes == 0) {
      continue;
    }
    if (start == nullptr) {
      start = layer.pBsBuf;
    } else if (layer.pBsBuf != end) {
      contiguous = false;
    }
    end = layer.pBsBuf + bytes;
    total += bytes;
  }
  if (contiguous) {
    return {start, total};
  }
  scratch.clear();
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo &layer = info.sLayerInfo[l];
    scratch.insert(scratch.end(), layer.pBsBuf, layer.pBsBuf + layer_bytes(layer));
  }
  return scratch;
}

} // namespace

struct SoftwareEncoder::FrameInfo {
  SFrameBSInfo info;
};

SoftwareEncoder::SoftwareEncoder(SoftwareEncoder &&) noexcept = default;
SoftwareEncoder &SoftwareEncoder::operator=(SoftwareEncoder &&) noexcept = default;
SoftwareEncoder::~SoftwareEncoder() = default;

void SoftwareEncoder::Deleter::operator()(XoqOpenH264 *encoder) const {
  xoq_openh264_destroy(encoder);
}

std::string openh264_error(std::int64_t native, std::optional<std::string_view> message) {
  std::string user = "None";
  if (message) {
    // Quoted and escaped like a string literal; the messages are plain
    // text, for which the JSON escapes are the same.
    user = "Some(";
    append_json_string(user, *message);
    user += ')';
  }
  return fmt::format(
      "OpenH264 encountered an error. Native:{}. Decoding State:{}. User Message:{}. Backtraces "
      "enabled.",
      native, 0, user);
}

std::uint16_t default_encoder_threads() {
  const std::optional<unsigned> processors = available_processors();
  if (!processors) {
    return 4;
  }
  return static_cast<std::uint16_t>(std::min(*processors, 8u));
}

SoftwareEncoder::SoftwareEncoder(std::unique_ptr<XoqOpenH264, Deleter> encoder, Settings settings,
                                 std::uint64_t width, std::uint64_t height, std::uint32_t fps)
    : encoder_(std::move(encoder)), settings_(settings), width_(width), height_(height), fps_(fps),
      info_(std::make_unique<FrameInfo>()) {}

std::expected<SoftwareEncoder, std::string>
SoftwareEncoder::create(std::uint64_t width, std::uint64_t height, std::uint32_t fps,
                        std::uint32_t kbps, std::uint16_t threads, std::uint32_t slice_bytes) {
  if (const char *missing = xoq_openh264_load(); missing != nullptr) {
    return std::unexpected("encoder: " + openh264_error(0, std::string_view(missing)));
  }
  XoqOpenH264 *raw = nullptr;
  const int created = xoq_openh264_create(&raw);
  if (created != 0) {
    return std::unexpected(encoder_error(created));
  }
  std::unique_ptr<XoqOpenH264, Deleter> encoder(raw);
  if (xoq_openh264_missing_entry(encoder.get()) != 0) {
    return std::unexpected("encoder: " + openh264_error(0, kMissingEntry));
  }
  Settings settings{};
  if (slice_bytes > 0) {
    settings.slice_limit = slice_bytes;
  }
  settings.target_bitrate = std::uint64_t{kbps} * 1000;
  settings.max_frame_rate = static_cast<float>(fps);
  settings.threads = threads;
  return SoftwareEncoder(std::move(encoder), settings, width, height, fps);
}

void SoftwareEncoder::force_keyframe() {
  xoq_openh264_force_intra_frame(encoder_.get(), 1);
}

std::expected<void, std::string> SoftwareEncoder::initialise(int width, int height) {
  SEncParamExt params;
  std::memset(&params, 0, sizeof params);
  if (const int rc = xoq_openh264_get_default_params(encoder_.get(), &params); rc != 0) {
    return std::unexpected(encode_error(rc));
  }
  if (settings_.target_bitrate > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(encode_error(kBitrateTooLarge));
  }
  apply_openh264_settings(params,
                          {width, height, static_cast<int>(settings_.target_bitrate),
                           settings_.max_frame_rate, settings_.threads, settings_.slice_limit});

  int trace_level = WELS_LOG_QUIET;
  int format = videoFormatI420;
  if (!initialised_) {
    // Quiet before initialising too: initialisation logs warnings about
    // settings it adjusts for screen content.
    xoq_openh264_set_option(encoder_.get(), ENCODER_OPTION_TRACE_LEVEL, &trace_level);
    if (const int rc = xoq_openh264_initialize_ext(encoder_.get(), &params); rc != 0) {
      return std::unexpected(encode_error(rc));
    }
    if (const int rc =
            xoq_openh264_set_option(encoder_.get(), ENCODER_OPTION_TRACE_LEVEL, &trace_level);
        rc != 0) {
      return std::unexpected(encode_error(rc));
    }
    if (const int rc = xoq_openh264_set_option(encoder_.get(), ENCODER_OPTION_DATAFORMAT, &format);
        rc != 0) {
      return std::unexpected(encode_error(rc));
    }
  } else {
    if (const int rc =
            xoq_openh264_set_option(encoder_.get(), ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params);
        rc != 0) {
      return std::unexpected(encode_error(rc));
    }
    xoq_openh264_force_intra_frame(encoder_.get(), 1);
  }
  initialised_ = true;
  initialised_width_ = width;
  initialised_height_ = height;
  return {};
}

std::expected<std::span<const std::uint8_t>, std::string>
SoftwareEncoder::encode_stream(const BgraFrame &frame) {
  const std::optional<int> width = as_int(width_);
  const std::optional<int> height = as_int(height_);
  if (!width || !height) {
    return std::unexpected(encode_error(kMaxResolution));
  }
  const bool needs_init =
      !initialised_ || *width != initialised_width_ || *height != initialised_height_;
  if (needs_init && beyond_limit(*width, *height)) {
    return std::unexpected(encode_error(kMaxResolution));
  }
  if (auto converted = bgra_to_i420(frame, width_, height_,
                                    contiguous_i420(picture_, width_, height_), conversion);
      !converted) {
    return std::unexpected(encode_error(converted.error()));
  }
  if (needs_init) {
    if (auto ready = initialise(*width, *height); !ready) {
      initialised_ = false;
      return std::unexpected(ready.error());
    }
  }

  const std::size_t luma = width_ * height_;
  const std::size_t chroma = (width_ / 2) * (height_ / 2);
  SSourcePicture source;
  std::memset(&source, 0, sizeof source);
  source.iColorFormat = videoFormatI420;
  source.iStride[0] = *width;
  source.iStride[1] = *width / 2;
  source.iStride[2] = *width / 2;
  source.pData[0] = picture_.data();
  source.pData[1] = picture_.data() + luma;
  source.pData[2] = picture_.data() + luma + chroma;
  source.iPicWidth = *width;
  source.iPicHeight = *height;
  source.uiTimeStamp = 0;
  SFrameBSInfo &info = info_->info;
  if (const int rc = xoq_openh264_encode_frame(encoder_.get(), &source, &info); rc != 0) {
    return std::unexpected(encode_error(rc));
  }
  return bitstream(info, stream_);
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string>
SoftwareEncoder::encode(const BgraFrame &frame) {
  auto stream = encode_stream(frame);
  if (!stream) {
    return std::unexpected(std::move(stream.error()));
  }
  if (stream->empty()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> payload;
  append_video_payload(payload, package(*stream));
  return payload;
}

std::expected<bool, std::string>
SoftwareEncoder::encode_message(const BgraFrame &frame, std::vector<std::uint8_t> &message) {
  auto stream = encode_stream(frame);
  if (!stream) {
    return std::unexpected(std::move(stream.error()));
  }
  if (stream->empty()) {
    return false;
  }
  build_video_message(message, package(*stream));
  return true;
}

VideoParts SoftwareEncoder::package(std::span<const std::uint8_t> stream) {
  split_annexb(stream, units_);
  sets_.clear();
  picture_units_.clear();
  bool keyframe = false;
  for (const NalUnit &nal : units_) {
    if (is_parameter_set(Codec::h264, nal)) {
      // A record's length is 16 bits and the count 8 bits; a set beyond
      // either cannot be sent and is left out.
      if (nal.size() <= 0xffff && sets_.size() < 0xff) {
        sets_.push_back(nal);
      }
      continue;
    }
    keyframe = keyframe || is_keyframe_unit(Codec::h264, nal);
    picture_units_.push_back(nal);
  }
  if (!keyframe) {
    sets_.clear();
  }
  return {frames_sent + 1,
          keyframe,
          false,
          static_cast<std::uint32_t>(width_),
          static_cast<std::uint32_t>(height_),
          sets_,
          picture_units_,
          {}};
}

} // namespace xoq::video
