// BGRA to I420: nearest-neighbour scaling and BT.601 conversion into three strided planes.
#pragma once

#include "video/bgra_frame.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xoq::video {

// How a conversion is carried out; the bytes it writes never depend on it.
struct ConvertOptions {
  // 0 picks the worker count from the picture size and the processors;
  // any other value is the worker count used.
  unsigned workers = 0;
  // Sample every column through the offset table even where a contiguous
  // (1:1) or every-second-column (2:1) fast path applies.
  bool general_path = false;
  // The kernels: the fastest the processor runs, AVX2 at most, or the
  // portable scalar ones.
  enum class Kernel { best, avx2, scalar };
  Kernel kernel = Kernel::best;
  // Start workers for this call only, instead of the persistent pool.
  bool fresh_threads = false;
};

// One destination plane: row r starts at byte r * stride of `bytes`.
struct Plane {
  std::span<std::uint8_t> bytes;
  std::uint64_t stride = 0;
};

// The three planes of an I420 picture; chroma has half the width and half
// the height, rounded down.
struct I420Planes {
  Plane y;
  Plane u;
  Plane v;
};

// Sizes `buffer` to width * height + 2 * (width / 2) * (height / 2) bytes and
// lays the three planes out in it one after the other, without padding.
I420Planes contiguous_i420(std::vector<std::uint8_t> &buffer, std::uint64_t width,
                           std::uint64_t height);

// Scales `source` (nearest neighbour) to width x height and converts it to
// I420 (BT.601 limited range, 2x2 chroma average) in `planes`; the bytes
// between a row's end and its stride are left as they were, and so is the
// last luma row of an odd height. Fails, without writing, when the picture
// is smaller than its size and stride say or a plane is smaller than the
// destination size and its stride say.
std::expected<void, std::string> bgra_to_i420(const BgraFrame &source, std::uint64_t width,
                                              std::uint64_t height, const I420Planes &planes,
                                              const ConvertOptions &options = {});

// The worker count the automatic choice gives for a destination size.
unsigned conversion_workers(std::uint64_t width, std::uint64_t height);
// The automatic choice of a conversion: by what it reads as well as what it
// writes, so that a small picture taken from a large one spreads the reads
// of the source rows it samples.
unsigned conversion_workers(const BgraFrame &source, std::uint64_t width, std::uint64_t height);

// Name of the kernels a choice runs on this processor: "avx512-vnni",
// "avx2" or "scalar".
std::string_view conversion_kernel(ConvertOptions::Kernel kernel = ConvertOptions::Kernel::best);

} // namespace xoq::video
