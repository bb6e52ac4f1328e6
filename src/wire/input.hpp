// The app's fixed-layout input payloads (ack, pointer, scroll, key) with
// their minimum lengths, and the decoding of the text payloads.
#pragma once

#include "wire/wire.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace xoq {

// Each decode gives nothing for a payload shorter than `minSize` and ignores
// bytes beyond the fields.

struct AckPayload {
  static constexpr std::size_t minSize = 4;
  std::uint32_t frame = 0;

  Bytes encoded() const;
  static std::optional<AckPayload> decode(std::span<const std::uint8_t> payload);
  bool operator==(const AckPayload &) const = default;
};

struct PointerPayload {
  static constexpr std::size_t minSize = 9;
  float x = 0; // fraction of the display's width, 0 = left edge
  float y = 0; // fraction of the display's height, 0 = top edge
  // Pressed buttons: bit 0 left, bit 1 middle, bit 2 right.
  std::uint8_t buttons = 0;

  Bytes encoded() const;
  static std::optional<PointerPayload> decode(std::span<const std::uint8_t> payload);
  bool operator==(const PointerPayload &) const = default;
};

struct ScrollPayload {
  static constexpr std::size_t minSize = 8;
  float dx = 0;
  float dy = 0;

  Bytes encoded() const;
  static std::optional<ScrollPayload> decode(std::span<const std::uint8_t> payload);
  bool operator==(const ScrollPayload &) const = default;
};

struct KeyPayload {
  static constexpr std::size_t minSize = 11;
  std::uint16_t code = 0; // macOS virtual key code
  bool down = false;
  std::uint64_t flags = 0; // Quartz event flags

  Bytes encoded() const;
  static std::optional<KeyPayload> decode(std::span<const std::uint8_t> payload);
  bool operator==(const KeyPayload &) const = default;
};

// The payload of `text`, `paste`, `error` and `clipboard` as UTF-8, each
// malformed sequence replaced by U+FFFD.
std::string decode_text(std::span<const std::uint8_t> payload);

} // namespace xoq
