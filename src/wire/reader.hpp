// Little-endian reading (Reader) and writing (appendLE) of payload fields.
#pragma once

#include "wire/wire.hpp"

#include <bit>
#include <concepts>
#include <cstdint>
#include <span>

namespace xoq {

// A cursor over one payload. Reading past the end is a programming fault
// (callers check the payload's minimum length first) and aborts.
class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - offset_; }
  std::size_t offset() const { return offset_; }

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  float f32();
  Bytes bytes(std::size_t n);
  Bytes rest();

private:
  std::span<const std::uint8_t> take(std::size_t n);

  std::span<const std::uint8_t> data_;
  std::size_t offset_ = 0;
};

template <typename T>
requires(std::integral<T> && !std::same_as<T, bool>) void appendLE(Bytes &out, T value) {
  auto u = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
}

inline void appendLE(Bytes &out, float value) {
  appendLE(out, std::bit_cast<std::uint32_t>(value));
}

} // namespace xoq
