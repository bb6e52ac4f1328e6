// OpenH264 behind one class: BGRA pictures in, video payloads or whole messages out.
#pragma once

#include "video/bgra_frame.hpp"
#include "video/convert.hpp"
#include "wire/video.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct XoqOpenH264;

namespace xoq::video {

// min(available processors, 8), or 4 when they cannot be counted.
std::uint16_t default_encoder_threads();

// "OpenH264 encountered an error. Native:... User Message:..." for a result
// code of the library (message empty) or an error of our own (native 0).
std::string openh264_error(std::int64_t native, std::optional<std::string_view> message);

// Encodes BGRA pictures into complete `video` payloads with OpenH264
// (screen content, bit-rate rate control), initialising the library on the
// first picture. Used by one thread at a time.
class SoftwareEncoder {
public:
  static std::expected<SoftwareEncoder, std::string>
  create(std::uint64_t width, std::uint64_t height, std::uint32_t fps, std::uint32_t kbps,
         std::uint16_t threads, std::uint32_t slice_bytes);

  SoftwareEncoder(SoftwareEncoder &&) noexcept;
  SoftwareEncoder &operator=(SoftwareEncoder &&) noexcept;
  ~SoftwareEncoder();

  // A payload, nothing when the rate control skipped the picture, or an
  // error ("encode: ..."). Does not change frames_sent.
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string>
  encode(const BgraFrame &frame);
  // The same picture as a whole `video` message (frame header, then the
  // payload) in `message`, whose buffer is reused: true when written,
  // false when the picture was skipped (`message` is then left as it was).
  std::expected<bool, std::string> encode_message(const BgraFrame &frame,
                                                  std::vector<std::uint8_t> &message);

  // The next encoded picture is an IDR picture with the parameter sets.
  void force_keyframe();

  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }

  // The owner adds one per delivered payload; the next payload carries
  // frames_sent + 1.
  std::uint32_t frames_sent = 0;

  // Options of the colour conversion (benchmarks and tests).
  ConvertOptions conversion;

private:
  struct Deleter {
    void operator()(XoqOpenH264 *encoder) const;
  };
  struct Settings {
    std::optional<std::uint32_t> slice_limit;
    std::uint64_t target_bitrate;
    float max_frame_rate;
    std::uint16_t threads;
  };

  SoftwareEncoder(std::unique_ptr<XoqOpenH264, Deleter> encoder, Settings settings,
                  std::uint64_t width, std::uint64_t height, std::uint32_t fps);

  using Units = std::vector<std::span<const std::uint8_t>>;

  std::expected<void, std::string> initialise(int width, int height);
  // The encoded picture (empty when skipped), valid until the next call.
  std::expected<std::span<const std::uint8_t>, std::string> encode_stream(const BgraFrame &frame);
  // The payload's parts; views into `stream` and the unit lists below.
  VideoParts package(std::span<const std::uint8_t> stream);

  std::unique_ptr<XoqOpenH264, Deleter> encoder_;
  Settings settings_;
  std::uint64_t width_;
  std::uint64_t height_;
  std::uint32_t fps_;
  bool initialised_ = false;
  int initialised_width_ = 0;
  int initialised_height_ = 0;
  // Kept between pictures so that a picture allocates nothing.
  std::vector<std::uint8_t> picture_;
  std::vector<std::uint8_t> stream_;
  Units units_;
  Units sets_;
  Units picture_units_;
  struct FrameInfo;
  std::unique_ptr<FrameInfo> info_;
};

} // namespace xoq::video
