// The `video` payload: the 13-byte VideoHeader, the length-prefixed
// parameter sets and the picture data.
#pragma once

#include "wire/wire.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace xoq {

struct VideoHeader {
  static constexpr std::size_t size = 13;

  std::uint32_t frame = 0;
  bool keyframe = false;
  bool hevc = false;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t parameterSets = 0;
  std::uint16_t reserved = 0;

  VideoHeader() = default;
  VideoHeader(std::uint32_t frame, bool keyframe, bool hevc, std::uint16_t width,
              std::uint16_t height, std::uint8_t parameterSets)
      : frame(frame), keyframe(keyframe), hevc(hevc), width(width), height(height),
        parameterSets(parameterSets) {}

  std::array<std::uint8_t, size> encoded() const;
  // Nothing for fewer than 13 bytes; bytes from 12 on are not looked at.
  static std::optional<VideoHeader> decode(std::span<const std::uint8_t> bytes);

  bool operator==(const VideoHeader &) const = default;
};

// The header (with `parameterSets` = the number of sets), each set with its
// 16-bit little-endian length, then the picture data (NAL units with 4-byte
// big-endian lengths). More than 255 sets, a set of 64 KiB or more, or a size
// beyond 16 bits is a programming fault and aborts.
Bytes build_video_payload(std::uint32_t frame, bool keyframe, bool hevc, std::uint32_t width,
                          std::uint32_t height, std::span<const Bytes> parameterSets,
                          std::span<const std::uint8_t> picture);

// The parts of one `video` payload, borrowed from the caller.
struct VideoParts {
  std::uint32_t frame = 0;
  bool keyframe = false;
  bool hevc = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::span<const std::uint8_t>> parameterSets;
  // The picture data: these NAL units, each written with its 4-byte
  // big-endian length, then `prefixedPicture`, data already in that form.
  std::span<const std::span<const std::uint8_t>> units;
  std::span<const std::uint8_t> prefixedPicture;
};

// Appends the payload build_video_payload makes of `parts` to `out`, with
// the same faults.
void append_video_payload(Bytes &out, const VideoParts &parts);

// A whole `video` message in `message`, whose buffer is reused: the frame
// header Wire::frame writes, then the payload, written in place with no
// copy of the payload afterwards. A payload of 4 GiB or more aborts too.
void build_video_message(Bytes &message, const VideoParts &parts);

// A `video` payload taken apart, as the app reads it.
struct VideoPayload {
  VideoHeader header;
  std::vector<Bytes> parameterSets;
  Bytes picture;

  bool operator==(const VideoPayload &) const = default;
};

// Nothing when the header is short or a parameter set runs past the end.
std::optional<VideoPayload> parse_video_payload(std::span<const std::uint8_t> payload);

// Splits picture data into its NAL units (4-byte big-endian lengths).
// Nothing when a length runs past the end.
std::optional<std::vector<std::span<const std::uint8_t>>>
split_length_prefixed(std::span<const std::uint8_t> picture);

} // namespace xoq
