#include "wire/video.hpp"

#include "wire/fault.hpp"
#include "wire/reader.hpp"

#include <limits>

namespace xoq {

namespace {

constexpr std::uint8_t keyframeBit = 0x01;
constexpr std::uint8_t hevcBit = 0x02;

} // namespace

std::array<std::uint8_t, VideoHeader::size> VideoHeader::encoded() const {
  Bytes out;
  out.reserve(size);
  appendLE(out, frame);
  out.push_back(static_cast<std::uint8_t>((keyframe ? keyframeBit : 0) | (hevc ? hevcBit : 0)));
  appendLE(out, width);
  appendLE(out, height);
  appendLE(out, parameterSets);
  appendLE(out, reserved);
  out.push_back(0);
  std::array<std::uint8_t, size> bytes{};
  std::copy(out.begin(), out.end(), bytes.begin());
  return bytes;
}

std::optional<VideoHeader> VideoHeader::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < size) {
    return std::nullopt;
  }
  Reader r(bytes);
  VideoHeader h;
  h.frame = r.u32();
  const std::uint8_t flags = r.u8();
  h.keyframe = (flags & keyframeBit) != 0;
  h.hevc = (flags & hevcBit) != 0;
  h.width = r.u16();
  h.height = r.u16();
  h.parameterSets = r.u8();
  h.reserved = r.u16();
  return h;
}

void append_video_payload(Bytes &out, const VideoParts &parts) {
  constexpr auto max16 = std::numeric_limits<std::uint16_t>::max();
  if (parts.width > max16 || parts.height > max16) {
    wire_detail::fault("video size does not fit in 16 bits");
  }
  if (parts.parameterSets.size() > std::numeric_limits<std::uint8_t>::max()) {
    wire_detail::fault("more than 255 parameter sets");
  }
  std::size_t total = VideoHeader::size + parts.prefixedPicture.size();
  for (std::span<const std::uint8_t> set : parts.parameterSets) {
    if (set.size() > max16) {
      wire_detail::fault("parameter set does not fit a 16-bit length");
    }
    total += 2 + set.size();
  }
  for (std::span<const std::uint8_t> unit : parts.units) {
    if (unit.size() > std::numeric_limits<std::uint32_t>::max()) {
      wire_detail::fault("NAL unit does not fit a 32-bit length");
    }
    total += 4 + unit.size();
  }
  const VideoHeader header(parts.frame, parts.keyframe, parts.hevc,
                           static_cast<std::uint16_t>(parts.width),
                           static_cast<std::uint16_t>(parts.height),
                           static_cast<std::uint8_t>(parts.parameterSets.size()));
  out.reserve(out.size() + total);
  const auto head = header.encoded();
  out.insert(out.end(), head.begin(), head.end());
  for (std::span<const std::uint8_t> set : parts.parameterSets) {
    appendLE(out, static_cast<std::uint16_t>(set.size()));
    out.insert(out.end(), set.begin(), set.end());
  }
  for (std::span<const std::uint8_t> unit : parts.units) {
    const auto length = static_cast<std::uint32_t>(unit.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    out.insert(out.end(), unit.begin(), unit.end());
  }
  out.insert(out.end(), parts.prefixedPicture.begin(), parts.prefixedPicture.end());
}

void build_video_message(Bytes &message, const VideoParts &parts) {
  message.assign(Wire::headerSize, 0);
  append_video_payload(message, parts);
  const std::size_t payload = message.size() - Wire::headerSize;
  if (payload > std::numeric_limits<std::uint32_t>::max()) {
    wire_detail::fault("frame payload does not fit in 32 bits");
  }
  message[0] = Wire::video;
  for (std::size_t i = 0; i < 4; ++i) {
    message[1 + i] = static_cast<std::uint8_t>(payload >> (8 * i));
  }
}

Bytes build_video_payload(std::uint32_t frame, bool keyframe, bool hevc, std::uint32_t width,
                          std::uint32_t height, std::span<const Bytes> parameterSets,
                          std::span<const std::uint8_t> picture) {
  std::vector<std::span<const std::uint8_t>> sets(parameterSets.begin(), parameterSets.end());
  Bytes out;
  append_video_payload(out, {frame, keyframe, hevc, width, height, sets, {}, picture});
  return out;
}

std::optional<VideoPayload> parse_video_payload(std::span<const std::uint8_t> payload) {
  auto header = VideoHeader::decode(payload);
  if (!header) {
    return std::nullopt;
  }
  Reader r(payload);
  r.bytes(VideoHeader::size);
  VideoPayload out{*header, {}, {}};
  for (std::uint8_t i = 0; i < header->parameterSets; ++i) {
    if (r.remaining() < 2) {
      return std::nullopt;
    }
    const std::uint16_t length = r.u16();
    if (r.remaining() < length) {
      return std::nullopt;
    }
    out.parameterSets.push_back(r.bytes(length));
  }
  out.picture = r.rest();
  return out;
}

std::optional<std::vector<std::span<const std::uint8_t>>>
split_length_prefixed(std::span<const std::uint8_t> picture) {
  std::vector<std::span<const std::uint8_t>> units;
  std::size_t pos = 0;
  while (pos < picture.size()) {
    if (picture.size() - pos < 4) {
      return std::nullopt;
    }
    const std::size_t length = static_cast<std::size_t>(picture[pos]) << 24 |
                               static_cast<std::size_t>(picture[pos + 1]) << 16 |
                               static_cast<std::size_t>(picture[pos + 2]) << 8 |
                               static_cast<std::size_t>(picture[pos + 3]);
    pos += 4;
    if (picture.size() - pos < length) {
      return std::nullopt;
    }
    units.push_back(picture.subspan(pos, length));
    pos += length;
  }
  return units;
}

} // namespace xoq
