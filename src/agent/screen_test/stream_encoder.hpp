// The encoder of one test-screen stream, as the session sees it, and its OpenH264 adapter.
#pragma once

#include "wire/wire.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace xoq::agent {

struct EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
  std::uint32_t kbps = 100;
  std::uint16_t threads = 0;
  std::uint32_t slice_bytes = 0;
};

// What the session needs of the encoder of one stream: BGRA pictures of the
// test pattern in, whole `video` messages out.
class StreamEncoder {
public:
  virtual ~StreamEncoder() = default;

  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // A whole `video` message, frame header included, whose payload's frame
  // number is one above the delivered count; valid until the next call.
  // Nothing for a skipped picture, or an error text.
  virtual std::expected<std::optional<std::span<const std::uint8_t>>, std::string>
  encode(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
         std::uint32_t stride) = 0;
  virtual void force_keyframe() = 0;
  // One more payload went out.
  virtual void delivered() = 0;
  // The payloads delivered so far: the frame number of the last one.
  virtual std::uint32_t delivered_count() const = 0;
};

using EncoderFactory = std::function<std::expected<std::unique_ptr<StreamEncoder>, std::string>(
    const EncoderSettings &)>;

// The OpenH264 software encoder.
EncoderFactory software_encoder_factory();

// Threads for a new encoder: the processors available, at most 8.
std::uint16_t encoder_threads();

} // namespace xoq::agent
