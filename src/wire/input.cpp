#include "wire/input.hpp"

#include "wire/reader.hpp"
#include "wire/utf8.hpp"

#include <string_view>

namespace xoq {

Bytes AckPayload::encoded() const {
  Bytes out;
  appendLE(out, frame);
  return out;
}

std::optional<AckPayload> AckPayload::decode(std::span<const std::uint8_t> payload) {
  if (payload.size() < minSize) {
    return std::nullopt;
  }
  Reader r(payload);
  return AckPayload{r.u32()};
}

Bytes PointerPayload::encoded() const {
  Bytes out;
  appendLE(out, x);
  appendLE(out, y);
  appendLE(out, buttons);
  return out;
}

std::optional<PointerPayload> PointerPayload::decode(std::span<const std::uint8_t> payload) {
  if (payload.size() < minSize) {
    return std::nullopt;
  }
  Reader r(payload);
  PointerPayload p;
  p.x = r.f32();
  p.y = r.f32();
  p.buttons = r.u8();
  return p;
}

Bytes ScrollPayload::encoded() const {
  Bytes out;
  appendLE(out, dx);
  appendLE(out, dy);
  return out;
}

std::optional<ScrollPayload> ScrollPayload::decode(std::span<const std::uint8_t> payload) {
  if (payload.size() < minSize) {
    return std::nullopt;
  }
  Reader r(payload);
  ScrollPayload s;
  s.dx = r.f32();
  s.dy = r.f32();
  return s;
}

Bytes KeyPayload::encoded() const {
  Bytes out;
  appendLE(out, code);
  out.push_back(down ? 1 : 0);
  appendLE(out, flags);
  return out;
}

std::optional<KeyPayload> KeyPayload::decode(std::span<const std::uint8_t> payload) {
  if (payload.size() < minSize) {
    return std::nullopt;
  }
  Reader r(payload);
  KeyPayload k;
  k.code = r.u16();
  k.down = r.u8() != 0;
  k.flags = r.u64();
  return k;
}

std::string decode_text(std::span<const std::uint8_t> payload) {
  return utf8_lossy(
      std::string_view(reinterpret_cast<const char *>(payload.data()), payload.size()));
}

} // namespace xoq
