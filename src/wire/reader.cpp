#include "wire/reader.hpp"

#include "wire/fault.hpp"

namespace xoq {

std::span<const std::uint8_t> Reader::take(std::size_t n) {
  if (n > remaining()) {
    wire_detail::fault("payload read past its end");
  }
  auto out = data_.subspan(offset_, n);
  offset_ += n;
  return out;
}

std::uint8_t Reader::u8() {
  return take(1)[0];
}

std::uint16_t Reader::u16() {
  auto b = take(2);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

std::uint32_t Reader::u32() {
  auto b = take(4);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::uint64_t Reader::u64() {
  const std::uint64_t low = u32();
  const std::uint64_t high = u32();
  return low | high << 32;
}

float Reader::f32() {
  return std::bit_cast<float>(u32());
}

Bytes Reader::bytes(std::size_t n) {
  auto b = take(n);
  return Bytes(b.begin(), b.end());
}

Bytes Reader::rest() {
  return bytes(remaining());
}

} // namespace xoq
