#include "video/convert.hpp"

#include "video/convert_rows.hpp"
#include "video/processors.hpp"
#include "video/worker_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace xoq::video {

namespace {

constexpr std::uint64_t kParallelPixels = 300'000;
constexpr unsigned kMaxWorkers = 8;
constexpr std::uint64_t kRowsPerRun = 8;

enum class Columns { contiguous, everySecond, table };

struct Conversion {
  const BgraFrame *source;
  std::uint64_t width;
  std::uint64_t height;
  std::uint8_t *y;
  std::uint8_t *u;
  std::uint8_t *v;
  std::uint64_t y_stride;
  std::uint64_t u_stride;
  std::uint64_t v_stride;
  Columns columns;
  detail::Simd simd;
  const std::uint64_t *offsets;
  const std::int32_t *offsets32;
  std::uint64_t rows_per_run;
  std::uint64_t chroma_rows;
};

std::uint64_t source_row(const Conversion &c, std::uint64_t y) {
  return std::min(y * c.source->height / c.height, c.source->height - 1);
}

void convert_pair(const Conversion &c, std::uint64_t cy) {
  const std::uint8_t *pixels = c.source->pixels.data();
  const std::uint8_t *top = pixels + source_row(c, 2 * cy) * c.source->stride;
  const std::uint8_t *bottom = pixels + source_row(c, 2 * cy + 1) * c.source->stride;
  detail::NextRows next;
  if (cy + 1 < c.chroma_rows) {
    next.top = pixels + source_row(c, 2 * cy + 2) * c.source->stride;
    next.bottom = pixels + source_row(c, 2 * cy + 3) * c.source->stride;
  }
  const detail::RowPairOut out{c.y + 2 * cy * c.y_stride, c.y + (2 * cy + 1) * c.y_stride,
                               c.u + cy * c.u_stride, c.v + cy * c.v_stride};
  switch (c.columns) {
  case Columns::contiguous:
  case Columns::everySecond: {
    const unsigned step = c.columns == Columns::contiguous ? 1 : 2;
    detail::pair_simd(c.simd, top, bottom, step, c.width, out, next);
    return;
  }
  case Columns::table:
    if (c.offsets32 != nullptr) {
      detail::pair_table_simd(c.simd, top, bottom, c.offsets, c.offsets32, c.width, out, next);
    } else {
      detail::pair_table_scalar(top, bottom, c.offsets, 0, c.width, out);
    }
    return;
  }
}

void run_job(void *context, std::size_t job) noexcept {
  const auto &c = *static_cast<const Conversion *>(context);
  const std::uint64_t first = job * c.rows_per_run;
  const std::uint64_t last = std::min(first + c.rows_per_run, c.chroma_rows);
  for (std::uint64_t cy = first; cy < last; ++cy) {
    convert_pair(c, cy);
  }
}

std::expected<void, std::string> check_source(const BgraFrame &f) {
  if (f.width == 0 || f.height == 0) {
    return std::unexpected(fmt::format("picture of {}x{} has no pixels", f.width, f.height));
  }
  std::uint64_t row_bytes = 0, rows_bytes = 0, needed = 0;
  if (__builtin_mul_overflow(f.width, std::uint64_t{4}, &row_bytes) || f.stride < row_bytes) {
    return std::unexpected(
        fmt::format("stride {} is shorter than a row of {} pixels", f.stride, f.width));
  }
  if (__builtin_mul_overflow(f.height - 1, f.stride, &rows_bytes) ||
      __builtin_add_overflow(rows_bytes, row_bytes, &needed) || f.pixels.size() < needed) {
    return std::unexpected(
        fmt::format("picture of {}x{} with stride {} needs more than its {} bytes", f.width,
                    f.height, f.stride, f.pixels.size()));
  }
  return {};
}

// Whether `rows` rows of `width` bytes, `stride` apart, fit in the plane.
bool plane_holds(const Plane &plane, std::uint64_t width, std::uint64_t rows) {
  if (width == 0 || rows == 0) {
    return true;
  }
  std::uint64_t rows_bytes = 0, needed = 0;
  return plane.stride >= width && !__builtin_mul_overflow(rows - 1, plane.stride, &rows_bytes) &&
         !__builtin_add_overflow(rows_bytes, width, &needed) && plane.bytes.size() >= needed;
}

std::expected<void, std::string> check_planes(const I420Planes &p, std::uint64_t width,
                                              std::uint64_t height) {
  const std::uint64_t luma_rows = 2 * (height / 2);
  const struct {
    const char *name;
    const Plane &plane;
    std::uint64_t width, rows;
  } planes[] = {{"Y", p.y, width, luma_rows},
                {"U", p.u, width / 2, height / 2},
                {"V", p.v, width / 2, height / 2}};
  for (const auto &each : planes) {
    if (!plane_holds(each.plane, each.width, each.rows)) {
      return std::unexpected(fmt::format(
          "{} plane of {} bytes with stride {} cannot hold {} rows of {} bytes", each.name,
          each.plane.bytes.size(), each.plane.stride, each.rows, each.width));
    }
  }
  return {};
}

Columns column_mode(const BgraFrame &f, std::uint64_t width, const ConvertOptions &options) {
  if (options.general_path) {
    return Columns::table;
  }
  if (f.width == width) {
    return Columns::contiguous;
  }
  if (f.width == 2 * width) {
    return Columns::everySecond;
  }
  return Columns::table;
}

void run_fresh_threads(std::size_t jobs, Conversion &c) {
  std::vector<std::thread> threads;
  threads.reserve(jobs);
  std::size_t job = 0;
  for (; job < jobs; ++job) {
    try {
      threads.emplace_back(run_job, &c, job);
    } catch (const std::system_error &) {
      break;
    }
  }
  // Whatever found no thread runs here.
  for (; job < jobs; ++job) {
    run_job(&c, job);
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
}

detail::Simd simd_for(ConvertOptions::Kernel kernel) {
  const detail::Simd best = detail::best_simd();
  switch (kernel) {
  case ConvertOptions::Kernel::best:
    return best;
  case ConvertOptions::Kernel::avx2:
    return best == detail::Simd::none ? best : detail::Simd::avx2;
  case ConvertOptions::Kernel::scalar:
    break;
  }
  return detail::Simd::none;
}

} // namespace

unsigned conversion_workers(std::uint64_t width, std::uint64_t height) {
  if (width * height <= kParallelPixels) {
    return 1;
  }
  const std::optional<unsigned> processors = available_processors();
  return processors ? std::min(*processors, kMaxWorkers) : 1;
}

unsigned conversion_workers(const BgraFrame &source, std::uint64_t width, std::uint64_t height) {
  // Scaling down, each sampled source row is read across its whole width:
  // its sampled pixels are closer together than a cache line.
  return conversion_workers(std::max(width, source.width), height);
}

std::string_view conversion_kernel(ConvertOptions::Kernel kernel) {
  switch (simd_for(kernel)) {
  case detail::Simd::avx512:
    return "avx512-vnni";
  case detail::Simd::avx2:
    return "avx2";
  case detail::Simd::none:
    break;
  }
  return "scalar";
}

I420Planes contiguous_i420(std::vector<std::uint8_t> &buffer, std::uint64_t width,
                           std::uint64_t height) {
  const std::uint64_t luma_bytes = width * height;
  const std::uint64_t chroma_bytes = (width / 2) * (height / 2);
  buffer.resize(luma_bytes + 2 * chroma_bytes);
  const std::span<std::uint8_t> all(buffer);
  return {{all.subspan(0, luma_bytes), width},
          {all.subspan(luma_bytes, chroma_bytes), width / 2},
          {all.subspan(luma_bytes + chroma_bytes, chroma_bytes), width / 2}};
}

std::expected<void, std::string> bgra_to_i420(const BgraFrame &source, std::uint64_t width,
                                              std::uint64_t height, const I420Planes &planes,
                                              const ConvertOptions &options) {
  if (auto valid = check_source(source); !valid) {
    return valid;
  }
  if (auto valid = check_planes(planes, width, height); !valid) {
    return valid;
  }

  std::vector<std::uint64_t> offsets;
  std::vector<std::int32_t> offsets32;
  const Columns columns = column_mode(source, width, options);
  if (columns == Columns::table) {
    offsets.resize(width);
    for (std::uint64_t x = 0; x < width; ++x) {
      offsets[x] = std::min(x * source.width / width, source.width - 1) * 4;
    }
    // The vector gathers take 32-bit signed offsets.
    if (source.width * 4 <= static_cast<std::uint64_t>(INT32_MAX)) {
      offsets32.assign(offsets.begin(), offsets.end());
    }
  }

  const unsigned workers =
      options.workers != 0 ? options.workers : conversion_workers(source, width, height);
  const std::uint64_t chroma_rows = height / 2;
  // One run of rows per worker for threads started for this call; the
  // pool deals out short runs instead, so that a worker that gets a
  // processor late leaves its rows to the others rather than holding up
  // the call.
  const std::uint64_t rows_per_job =
      std::max<std::uint64_t>(1, (chroma_rows + workers - 1) / workers);
  const std::uint64_t rows_per_run =
      options.fresh_threads ? rows_per_job : std::min(rows_per_job, kRowsPerRun);
  const std::uint64_t runs = (chroma_rows + rows_per_run - 1) / rows_per_run;
  Conversion c{&source,
               width,
               height,
               planes.y.bytes.data(),
               planes.u.bytes.data(),
               planes.v.bytes.data(),
               planes.y.stride,
               planes.u.stride,
               planes.v.stride,
               columns,
               simd_for(options.kernel),
               offsets.data(),
               offsets32.empty() ? nullptr : offsets32.data(),
               rows_per_run,
               chroma_rows};
  if (options.fresh_threads && runs > 1) {
    run_fresh_threads(runs, c);
  } else {
    WorkerPool::shared().run(runs, workers, run_job, &c);
  }
  return {};
}

} // namespace xoq::video
