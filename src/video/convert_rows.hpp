// Row-pair kernels of the conversion: two luma rows and one chroma row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xoq::video::detail {

// Destination of one chroma row and its two luma rows.
struct RowPairOut {
  std::uint8_t *y0;
  std::uint8_t *y1;
  std::uint8_t *u;
  std::uint8_t *v;
};

// Source rows of the next row pair, for prefetching; null when there is
// none.
struct NextRows {
  const std::uint8_t *top = nullptr;
  const std::uint8_t *bottom = nullptr;
};

inline std::uint8_t luma(const std::uint8_t *p) {
  const unsigned b = p[0], g = p[1], r = p[2];
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// Chroma of four sampled pixels; writes U and V.
inline void chroma(const std::uint8_t *p0, const std::uint8_t *p1, const std::uint8_t *p2,
                   const std::uint8_t *p3, std::uint8_t *u, std::uint8_t *v) {
  const int b = static_cast<int>((p0[0] + p1[0] + p2[0] + p3[0] + 2u) >> 2);
  const int g = static_cast<int>((p0[1] + p1[1] + p2[1] + p3[1] + 2u) >> 2);
  const int r = static_cast<int>((p0[2] + p1[2] + p2[2] + p3[2] + 2u) >> 2);
  // Arithmetic shift of a signed sum: rounds toward minus infinity.
  *u = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
  *v = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Columns [begin, end) of a row pair whose sampled pixels sit `pitch` bytes
// apart from `top` and `bottom`; `begin` is even. Chroma covers the whole
// column pairs of the range.
void pair_scalar(const std::uint8_t *top, const std::uint8_t *bottom, std::size_t pitch,
                 std::size_t begin, std::size_t end, const RowPairOut &out);

// The same through the offset table: column x samples byte offsets[x].
void pair_table_scalar(const std::uint8_t *top, const std::uint8_t *bottom,
                       const std::uint64_t *offsets, std::size_t begin, std::size_t end,
                       const RowPairOut &out);

// Instruction sets the kernels come in, from none (scalar only) up.
enum class Simd { none, avx2, avx512 };

// The best one this processor runs.
Simd best_simd();

// SIMD kernels, for an instruction set the processor runs. `step` is 1 (the
// sampled pixels are contiguous) or 2 (every second source pixel).
void pair_simd(Simd simd, const std::uint8_t *top, const std::uint8_t *bottom, unsigned step,
               std::size_t width, const RowPairOut &out, const NextRows &next);
// `offsets32` holds the same offsets in 32 bits (they must fit).
void pair_table_simd(Simd simd, const std::uint8_t *top, const std::uint8_t *bottom,
                     const std::uint64_t *offsets, const std::int32_t *offsets32, std::size_t width,
                     const RowPairOut &out, const NextRows &next);

} // namespace xoq::video::detail
