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

Bytes build_video_payload(std::uint32_t frame, bool keyframe, bool hevc, std::uint32_t width,
                          std::uint32_t height, std::span<const Bytes> parameterSets,
                          std::span<const std::uint8_t> picture) {
  constexpr auto max16 = std::numeric_limits<std::uint16_t>::max();
  if (width > max16 || height > max16) {
    wire_detail::fault("video size does not fit in 16 bits");
  }
  if (parameterSets.size() > std::numeric_limits<std::uint8_t>::max()) {
    wire_detail::fault("more than 255 parameter sets");
  }
  std::size_t total = VideoHeader::size + picture.size();
  for (const Bytes &set : parameterSets) {
    if (set.size() > max16) {
      wire_detail::fault("parameter set does not fit a 16-bit length");
    }
    total += 2 + set.size();
  }
  const VideoHeader header(frame, keyframe, hevc, static_cast<std::uint16_t>(width),
                           static_cast<std::uint16_t>(height),
                           static_cast<std::uint8_t>(parameterSets.size()));
  Bytes out;
  out.reserve(total);
  const auto head = header.encoded();
  out.insert(out.end(), head.begin(), head.end());
  for (const Bytes &set : parameterSets) {
    appendLE(out, static_cast<std::uint16_t>(set.size()));
    out.insert(out.end(), set.begin(), set.end());
  }
  out.insert(out.end(), picture.begin(), picture.end());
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
