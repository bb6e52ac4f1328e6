// AVX2 kernels of the conversion. They compute exactly the integer formulas
// of the scalar kernels, 32 columns at a time: every pixel is split into
// 16-bit (blue, red) and (green, alpha) pairs so that one multiply-add per
// pair gives the weighted sums in 32 bits, with alpha weighted 0.
#include "video/convert_rows.hpp"

#include <cstring>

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

// Eight sampled pixels starting at sampled column 0 of `p`.
template <unsigned Step> XOQ_AVX2 __m256i load8(const std::uint8_t *p) {
  if constexpr (Step == 1) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  } else {
    const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    const __m256 b =
        _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32)));
    const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_permute4x64_epi64(_mm256_castps_si256(even), _MM_SHUFFLE(3, 1, 2, 0));
  }
}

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

XOQ_AVX2 __m256i pack_luma(__m256i a, __m256i b, __m256i c, __m256i d, const Weights &w) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, w.pack_y);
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

template <unsigned Step>
XOQ_AVX2 void block32(const std::uint8_t *top, const std::uint8_t *bottom, std::size_t x,
                      const RowPairOut &out, const Weights &w) {
  constexpr std::size_t bytes8 = 32 * Step;
  Split t[4], b[4];
  for (int k = 0; k < 4; ++k) {
    t[k] = split(load8<Step>(top + k * bytes8), w);
    b[k] = split(load8<Step>(bottom + k * bytes8), w);
  }
  const __m256i y0 = pack_luma(luma8(t[0], w), luma8(t[1], w), luma8(t[2], w), luma8(t[3], w), w);
  const __m256i y1 = pack_luma(luma8(b[0], w), luma8(b[1], w), luma8(b[2], w), luma8(b[3], w), w);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out.y0 + x), y0);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out.y1 + x), y1);

  __m256i br[4], ga[4];
  for (int k = 0; k < 4; ++k) {
    br[k] = _mm256_add_epi16(t[k].br, b[k].br);
    ga[k] = _mm256_add_epi16(t[k].ga, b[k].ga);
  }
  // Chroma columns in the order 0 1 4 5 | 2 3 6 7 (and 8-15 alike).
  const __m256i br_lo = block_mean(br[0], br[1], w), br_hi = block_mean(br[2], br[3], w);
  const __m256i ga_lo = block_mean(ga[0], ga[1], w), ga_hi = block_mean(ga[2], ga[3], w);
  const __m256i u = _mm256_packs_epi32(chroma8(br_lo, ga_lo, w.u_br, w.u_ga, w),
                                       chroma8(br_hi, ga_hi, w.u_br, w.u_ga, w));
  const __m256i v = _mm256_packs_epi32(chroma8(br_lo, ga_lo, w.v_br, w.v_ga, w),
                                       chroma8(br_hi, ga_hi, w.v_br, w.v_ga, w));
  // Bytes: U 0 1 4 5 8 9 12 13, V alike | U 2 3 6 7 10 11 14 15, V alike.
  const __m256i uv = _mm256_permute4x64_epi64(_mm256_packus_epi16(u, v), _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i ordered = _mm256_shuffle_epi8(uv, w.pack_uv);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out.u + x / 2), _mm256_castsi256_si128(ordered));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out.v + x / 2),
                   _mm256_extracti128_si256(ordered, 1));
}

template <unsigned Step>
__attribute__((target("avx2"))) void pair_blocks(const std::uint8_t *top,
                                                 const std::uint8_t *bottom, std::size_t width,
                                                 const RowPairOut &out) {
  const Weights w = weights();
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    block32<Step>(top + x * 4 * Step, bottom + x * 4 * Step, x, out, w);
  }
  pair_scalar(top, bottom, 4 * Step, x, width, out);
}

} // namespace

void pair_avx2(const std::uint8_t *top, const std::uint8_t *bottom, unsigned step,
               std::size_t width, const RowPairOut &out) {
  if (step == 2) {
    pair_blocks<2>(top, bottom, width, out);
  } else {
    pair_blocks<1>(top, bottom, width, out);
  }
}

void pair_table_avx2(const std::uint8_t *top, const std::uint8_t *bottom,
                     const std::uint64_t *offsets, std::size_t width, const RowPairOut &out) {
  // Gather a run of sampled pixels into contiguous rows, then convert them
  // with the contiguous kernel; the runs stay in the first-level cache.
  constexpr std::size_t run = 256;
  alignas(32) std::uint8_t top_run[run * 4];
  alignas(32) std::uint8_t bottom_run[run * 4];
  for (std::size_t x0 = 0; x0 < width; x0 += run) {
    const std::size_t n = width - x0 < run ? width - x0 : run;
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(top_run + 4 * i, top + offsets[x0 + i], 4);
    }
    const std::uint8_t *bottom_src = top_run;
    if (bottom != top) {
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(bottom_run + 4 * i, bottom + offsets[x0 + i], 4);
      }
      bottom_src = bottom_run;
    }
    const RowPairOut part{out.y0 + x0, out.y1 + x0, out.u + x0 / 2, out.v + x0 / 2};
    pair_blocks<1>(top_run, bottom_src, n, part);
  }
}

#else

bool have_avx2() {
  return false;
}

void pair_avx2(const std::uint8_t *top, const std::uint8_t *bottom, unsigned step,
               std::size_t width, const RowPairOut &out) {
  pair_scalar(top, bottom, 4 * step, 0, width, out);
}

void pair_table_avx2(const std::uint8_t *top, const std::uint8_t *bottom,
                     const std::uint64_t *offsets, std::size_t width, const RowPairOut &out) {
  pair_table_scalar(top, bottom, offsets, width, out);
}

#endif

} // namespace xoq::video::detail
