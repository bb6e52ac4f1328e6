// SIMD kernels of the conversion, 32 columns of a row pair at a time. They
// compute exactly the integer formulas of the scalar kernels.
//
// AVX2: every pixel is split into 16-bit (blue, red) and (green, alpha)
// pairs, so that one multiply-add per pair gives the weighted sums in 32
// bits, with alpha weighted 0.
// AVX-512 VNNI (on 256-bit vectors): the luma weights go straight onto the
// pixel bytes with 4-way byte dot products (129 = 64 + 65, as the signed
// byte weights stop at 127), and the chroma means are packed back into
// bytes for the same.
#include "video/convert_rows.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define XOQ_HAVE_X86 1
#endif

namespace xoq::video::detail {

#ifdef XOQ_HAVE_X86

Simd best_simd() {
  static const Simd best = [] {
    if (__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw")) {
      return Simd::avx512;
    }
    return __builtin_cpu_supports("avx2") ? Simd::avx2 : Simd::none;
  }();
  return best;
}

namespace {

#define XOQ_AVX2 __attribute__((target("avx2"), always_inline)) inline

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

XOQ_AVX2 Split split(__m256i px) {
  return {_mm256_and_si256(px, _mm256_set1_epi16(0x00ff)), _mm256_srli_epi16(px, 8)};
}

// Rounded means of the 2x2 blocks of 16 columns: `x` and `y` hold the
// column sums of the two rows for columns 0-7 and 8-15. The 16-bit fields
// stay below 1024, so adding 32-bit lanes adds each field on its own.
XOQ_AVX2 __m256i block_mean(__m256i x, __m256i y) {
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi32(x, y), _mm256_set1_epi16(2)), 2);
}

struct Half {
  __m256i y0, y1, u, v;
};

// Asks for the cache lines holding bytes [first, last] of a row.
inline void prefetch(const std::uint8_t *row, std::size_t first, std::size_t last) {
  for (std::size_t b = first & ~std::size_t{63}; b <= last; b += 64) {
    __builtin_prefetch(row + b);
  }
}

// (s + 128) >> 8, plus 16 (luma) or 128 (chroma) folded into the bias.
constexpr int kLumaBias = 128 + (16 << 8);
constexpr int kChromaBias = 128 + (128 << 8);

// 16-bit weight pairs: low half for blue (or green), high half for red (or
// alpha).
constexpr int pair_weights(int low, int high) {
  return static_cast<int>((static_cast<unsigned>(high) << 16) |
                          (static_cast<unsigned>(low) & 0xffffu));
}

// Signed byte weights for blue, green, red and alpha.
constexpr int byte_weights(int b, int g, int r) {
  return static_cast<int>((static_cast<unsigned>(b) & 0xffu) |
                          ((static_cast<unsigned>(g) & 0xffu) << 8) |
                          ((static_cast<unsigned>(r) & 0xffu) << 16));
}

namespace avx2 {

#define XOQ_KERNEL_INLINE __attribute__((target("avx2"), always_inline)) inline
#define XOQ_KERNEL __attribute__((target("avx2")))

struct Weights {
  __m256i y_br, y_ga, u_br, u_ga, v_br, v_ga;
};

XOQ_KERNEL_INLINE Weights weights() {
  return {_mm256_set1_epi32(pair_weights(25, 66)),   _mm256_set1_epi32(pair_weights(129, 0)),
          _mm256_set1_epi32(pair_weights(112, -38)), _mm256_set1_epi32(pair_weights(-74, 0)),
          _mm256_set1_epi32(pair_weights(-18, 112)), _mm256_set1_epi32(pair_weights(-94, 0))};
}

XOQ_KERNEL_INLINE __m256i luma8(__m256i, const Split &s, const Weights &w) {
  const __m256i sum =
      _mm256_add_epi32(_mm256_madd_epi16(s.br, w.y_br), _mm256_madd_epi16(s.ga, w.y_ga));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kLumaBias)), 8);
}

XOQ_KERNEL_INLINE void chroma8(__m256i br, __m256i ga, const Weights &w, __m256i &u, __m256i &v) {
  const __m256i bias = _mm256_set1_epi32(kChromaBias);
  const __m256i su = _mm256_add_epi32(_mm256_madd_epi16(br, w.u_br), _mm256_madd_epi16(ga, w.u_ga));
  const __m256i sv = _mm256_add_epi32(_mm256_madd_epi16(br, w.v_br), _mm256_madd_epi16(ga, w.v_ga));
  // The biased sums are never negative, so a logical shift floors them.
  u = _mm256_srli_epi32(_mm256_add_epi32(su, bias), 8);
  v = _mm256_srli_epi32(_mm256_add_epi32(sv, bias), 8);
}

#include "video/convert_blocks.inc"

#undef XOQ_KERNEL_INLINE
#undef XOQ_KERNEL

} // namespace avx2

namespace avx512 {

#define XOQ_KERNEL_INLINE                                                                          \
  __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) inline
#define XOQ_KERNEL __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni")))

struct Weights {
  __m256i y_a, y_b, u, v;
};

XOQ_KERNEL_INLINE Weights weights() {
  return {_mm256_set1_epi32(byte_weights(25, 64, 66)), _mm256_set1_epi32(byte_weights(0, 65, 0)),
          _mm256_set1_epi32(byte_weights(112, -74, -38)),
          _mm256_set1_epi32(byte_weights(-18, -94, 112))};
}

XOQ_KERNEL_INLINE __m256i luma8(__m256i px, const Split &, const Weights &w) {
  const __m256i sum =
      _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(_mm256_set1_epi32(kLumaBias), px, w.y_a), px, w.y_b);
  return _mm256_srli_epi32(sum, 8);
}

XOQ_KERNEL_INLINE void chroma8(__m256i br, __m256i ga, const Weights &w, __m256i &u, __m256i &v) {
  // Means below 256: bytes blue, green, red, alpha again.
  const __m256i means = _mm256_or_si256(br, _mm256_slli_epi16(ga, 8));
  const __m256i bias = _mm256_set1_epi32(kChromaBias);
  u = _mm256_srli_epi32(_mm256_dpbusd_epi32(bias, means, w.u), 8);
  v = _mm256_srli_epi32(_mm256_dpbusd_epi32(bias, means, w.v), 8);
}

#include "video/convert_blocks.inc"

#undef XOQ_KERNEL_INLINE
#undef XOQ_KERNEL

} // namespace avx512

} // namespace

void pair_simd(Simd simd, const std::uint8_t *top, const std::uint8_t *bottom, unsigned step,
               std::size_t width, const RowPairOut &out, const NextRows &next) {
  std::size_t done = 0;
  if (simd == Simd::avx512) {
    done = avx512::pair(top, bottom, step, width, out, next);
  } else if (simd == Simd::avx2) {
    done = avx2::pair(top, bottom, step, width, out, next);
  }
  pair_scalar(top, bottom, 4 * step, done, width, out);
}

void pair_table_simd(Simd simd, const std::uint8_t *top, const std::uint8_t *bottom,
                     const std::uint64_t *offsets, const std::int32_t *offsets32, std::size_t width,
                     const RowPairOut &out, const NextRows &next) {
  std::size_t done = 0;
  if (simd == Simd::avx512) {
    done = avx512::pair_table(top, bottom, offsets32, width, out, next);
  } else if (simd == Simd::avx2) {
    done = avx2::pair_table(top, bottom, offsets32, width, out, next);
  }
  pair_table_scalar(top, bottom, offsets, done, width, out);
}

#else

Simd best_simd() {
  return Simd::none;
}

void pair_simd(Simd, const std::uint8_t *top, const std::uint8_t *bottom, unsigned step,
               std::size_t width, const RowPairOut &out, const NextRows &) {
  pair_scalar(top, bottom, 4 * step, 0, width, out);
}

void pair_table_simd(Simd, const std::uint8_t *top, const std::uint8_t *bottom,
                     const std::uint64_t *offsets, const std::int32_t *, std::size_t width,
                     const RowPairOut &out, const NextRows &) {
  pair_table_scalar(top, bottom, offsets, 0, width, out);
}

#endif

} // namespace xoq::video::detail
