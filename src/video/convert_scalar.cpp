#include "video/convert_rows.hpp"

namespace xoq::video::detail {

void pair_scalar(const std::uint8_t *top, const std::uint8_t *bottom, std::size_t pitch,
                 std::size_t begin, std::size_t end, const RowPairOut &out) {
  for (std::size_t x = begin; x < end; ++x) {
    out.y0[x] = luma(top + x * pitch);
    out.y1[x] = luma(bottom + x * pitch);
  }
  for (std::size_t cx = begin / 2; cx < end / 2; ++cx) {
    const std::size_t a = 2 * cx * pitch;
    const std::size_t b = a + pitch;
    chroma(top + a, top + b, bottom + a, bottom + b, out.u + cx, out.v + cx);
  }
}

void pair_table_scalar(const std::uint8_t *top, const std::uint8_t *bottom,
                       const std::uint64_t *offsets, std::size_t begin, std::size_t end,
                       const RowPairOut &out) {
  for (std::size_t x = begin; x < end; ++x) {
    out.y0[x] = luma(top + offsets[x]);
    out.y1[x] = luma(bottom + offsets[x]);
  }
  for (std::size_t cx = begin / 2; cx < end / 2; ++cx) {
    const std::uint64_t a = offsets[2 * cx];
    const std::uint64_t b = offsets[2 * cx + 1];
    chroma(top + a, top + b, bottom + a, bottom + b, out.u + cx, out.v + cx);
  }
}

} // namespace xoq::video::detail
