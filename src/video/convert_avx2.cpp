// AVX2 kernels of the conversion. They compute exactly the integer formulas
// of the scalar kernels, 32 columns at a time: every pixel is split into
// 16-bit (blue, red) and (green, alpha) pairs so that one multiply-add per
// pair gives the weighted sums in 32 bits, with alpha weighted 0.
#include "video/convert_rows.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define XOQ_HAVE_X86 1
#endif

namespace xoq::video::detail {

#ifdef XOQ_HAVE_X86

bool have_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

namespace {

#define XOQ_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Weights as 16-bit pairs: low half for blue (or green), high half for red
// (or alpha).
constexpr int pair_weights(int low, int high) {
  return static_cast<int>((static_cast<unsigned>(high) << 16) |
                          (static_cast<unsigned>(low) & 0xffffu));
}

struct Weights {
  __m256i y_br, y_ga, u_br, u_ga, v_br, v_ga, y_bias, uv_bias, low_bytes, two, pack_y, pack_uv;
};

XOQ_AVX2 Weights weights() {
  Weights w;
  w.y_br = _mm256_set1_epi32(pair_weights(25, 66));
  w.y_ga = _mm256_set1_epi32(pair_weights(129, 0));
  w.u_br = _mm256_set1_epi32(pair_weights(112, -38));
  w.u_ga = _mm256_set1_epi32(pair_weights(-74, 0));
  w.v_br = _mm256_set1_epi32(pair_weights(-18, 112));
  w.v_ga = _mm256_set1_epi32(pair_weights(-94, 0));
  // (s + 128) >> 8, plus 16 (luma) or 128 (chroma) folded into the bias.
  w.y_bias = _mm256_set1_epi32(128 + (16 << 8));
  w.uv_bias = _mm256_set1_epi32(128 + (128 << 8));
  w.low_bytes = _mm256_set1_epi16(0x00ff);
  w.two = _mm256_set1_epi16(2);
  w.pack_y = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  w.pack_uv = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2,
                               3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  return w;
}

// Where the sampled pixels of a row pair are: load(row, x) gives the eight
// sampled pixels from destination column x on.
struct Contiguous {
  // Bytes of a row that the 32 columns from x on read.
  std::size_t first(std::size_t x) const { return 4 * x; }
  std::size_t last(std::size_t x) const { return 4 * x + 127; }
  XOQ_AVX2 __m256i load(const std::uint8_t *row, std::size_t x) const {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + 4 * x));
  }
};

struct EverySecond {
  std::size_t first(std::size_t x) const { return 8 * x; }
  std::size_t last(std::size_t x) const { return 8 * x + 251; }
  XOQ_AVX2 __m256i load(const std::uint8_t *row, std::size_t x) const {
    const auto *p = reinterpret_cast<const __m256i *>(row + 8 * x);
    const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(p));
    const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(p + 1));
    const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_permute4x64_epi64(_mm256_castps_si256(even), _MM_SHUFFLE(3, 1, 2, 0));
  }
};

// Through the offset table, in 32 bits: hardware gathers keep many of the
// sparse reads of a downscale in flight.
struct Gathered {
  const std::int32_t *offsets;
  std::size_t first(std::size_t x) const { return static_cast<std::size_t>(offsets[x]); }
  std::size_t last(std::size_t x) const { return static_cast<std::size_t>(offsets[x + 31]) + 3; }
  XOQ_AVX2 __m256i load(const std::uint8_t *row, std::size_t x) const {
    const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(offsets + x));
    return _mm256_i32gather_epi32(reinterpret_cast<const int *>(row), index, 1);
  }
};

struct Split {
  __m256i br; // 16-bit blue, red
  __m256i ga; // 16-bit green, alpha
};

XOQ_AVX2 Split split(__m256i px, const Weights &w) {
  return {_mm256_and_si256(px, w.low_bytes), _mm256_srli_epi16(px, 8)};
}

XOQ_AVX2 __m256i luma8(const Split &s, const Weights &w) {
  const __m256i sum =
      _mm256_add_epi32(_mm256_madd_epi16(s.br, w.y_br), _mm256_madd_epi16(s.ga, w.y_ga));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, w.y_bias), 8);
}

// Rounded means of the 2x2 blocks of 16 columns: `x` and `y` hold the
// column sums of the two rows for columns 0-7 and 8-15. The 16-bit fields
// stay below 1024, so adding 32-bit lanes adds each field on its own.
XOQ_AVX2 __m256i block_mean(__m256i x, __m256i y, const Weights &w) {
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi32(x, y), w.two), 2);
}

XOQ_AVX2 __m256i chroma8(__m256i br, __m256i ga, __m256i wbr, __m256i wga, const Weights &w) {
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, wbr), _mm256_madd_epi16(ga, wga));
  // The biased sum is never negative, so a logical shift floors it.
  return _mm256_srli_epi32(_mm256_add_epi32(sum, w.uv_bias), 8);
}

// Sixteen columns of the row pair: luma of both rows as 16-bit values, and
// the eight chroma samples of U and V as 32-bit values.
struct Half {
  __m256i y0, y1, u, v;
};

template <class Loader>
XOQ_AVX2 Half half16(const Loader &l, const std::uint8_t *top, const std::uint8_t *bottom,
                     std::size_t x, const Weights &w) {
  const Split t0 = split(l.load(top, x), w), t1 = split(l.load(top, x + 8), w);
  const Split b0 = split(l.load(bottom, x), w), b1 = split(l.load(bottom, x + 8), w);
  Half h;
  h.y0 = _mm256_packs_epi32(luma8(t0, w), luma8(t1, w));
  h.y1 = _mm256_packs_epi32(luma8(b0, w), luma8(b1, w));
  // Chroma columns in the order 0 1 4 5 | 2 3 6 7.
  const __m256i br = block_mean(_mm256_add_epi16(t0.br, b0.br), _mm256_add_epi16(t1.br, b1.br), w);
  const __m256i ga = block_mean(_mm256_add_epi16(t0.ga, b0.ga), _mm256_add_epi16(t1.ga, b1.ga), w);
  h.u = chroma8(br, ga, w.u_br, w.u_ga, w);
  h.v = chroma8(br, ga, w.v_br, w.v_ga, w);
  return h;
}

template <class Loader>
XOQ_AVX2 void block32(const Loader &l, const std::uint8_t *top, const std::uint8_t *bottom,
                      std::size_t x, const RowPairOut &out, const Weights &w) {
  const Half lo = half16(l, top, bottom, x, w);
  const Half hi = half16(l, top, bottom, x + 16, w);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out.y0 + x),
                      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo.y0, hi.y0), w.pack_y));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out.y1 + x),
                      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo.y1, hi.y1), w.pack_y));
  const __m256i u = _mm256_packs_epi32(lo.u, hi.u);
  const __m256i v = _mm256_packs_epi32(lo.v, hi.v);
  // Bytes: U 0 1 4 5 8 9 12 13, V alike | U 2 3 6 7 10 11 14 15, V alike.
  const __m256i uv = _mm256_permute4x64_epi64(_mm256_packus_epi16(u, v), _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i ordered = _mm256_shuffle_epi8(uv, w.pack_uv);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out.u + x / 2), _mm256_castsi256_si128(ordered));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out.v + x / 2),
                   _mm256_extracti128_si256(ordered, 1));
}

// Asks for the cache lines holding bytes [first, last] of a row.
inline void prefetch(const std::uint8_t *row, std::size_t first, std::size_t last) {
  for (std::size_t b = first & ~std::size_t{63}; b <= last; b += 64) {
    __builtin_prefetch(row + b);
  }
}

// The whole 32-column blocks of a row pair; returns where they end. Each
// block also prefetches what the same columns of the next row pair will
// read: left alone, the reads of a row pair keep too few cache misses in
// flight to use the memory's bandwidth.
template <class Loader>
__attribute__((target("avx2"))) std::size_t
pair_blocks(const Loader &l, const std::uint8_t *top, const std::uint8_t *bottom, std::size_t width,
            const RowPairOut &out, const NextRows &next) {
  const Weights w = weights();
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    if (next.top != nullptr) {
      prefetch(next.top, l.first(x), l.last(x));
      if (next.bottom != next.top) {
        prefetch(next.bottom, l.first(x), l.last(x));
      }
    }
    block32(l, top, bottom, x, out, w);
  }
  return x;
}

} // namespace

void pair_avx2(const std::uint8_t *top, const std::uint8_t *bottom, unsigned step,
               std::size_t width, const RowPairOut &out, const NextRows &next) {
  const std::size_t done = step == 2 ? pair_blocks(EverySecond{}, top, bottom, width, out, next)
                                     : pair_blocks(Contiguous{}, top, bottom, width, out, next);
  pair_scalar(top, bottom, 4 * step, done, width, out);
}

void pair_table_avx2(const std::uint8_t *top, const std::uint8_t *bottom,
                     const std::uint64_t *offsets, const std::int32_t *offsets32, std::size_t width,
                     const RowPairOut &out, const NextRows &next) {
  const std::size_t done = pair_blocks(Gathered{offsets32}, top, bottom, width, out, next);
  pair_table_scalar(top, bottom, offsets, done, width, out);
}

#else

bool have_avx2() {
  return false;
}

void pair_avx2(const std::uint8_t *top, const std::uint8_t *bottom, unsigned step,
               std::size_t width, const RowPairOut &out, const NextRows &) {
  pair_scalar(top, bottom, 4 * step, 0, width, out);
}

void pair_table_avx2(const std::uint8_t *top, const std::uint8_t *bottom,
                     const std::uint64_t *offsets, const std::int32_t *, std::size_t width,
                     const RowPairOut &out, const NextRows &) {
  pair_table_scalar(top, bottom, offsets, 0, width, out);
}

#endif

} // namespace xoq::video::detail
