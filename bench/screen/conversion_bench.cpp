// BGRA to I420 for the encoder: libswscale against xoq's own converter, at the
// test pattern's size and at 1080p, with libyuv as the reference of speed.
#include "screen/platform/i420_conversion.hpp"
#include "screen/platform/test_pattern_source.hpp"

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <cstdint>
#include <vector>

namespace {

using namespace xoq::screen;

// A picture with detail in it, so no converter gets an easy ride.
Frame busy_frame(int width, int height) {
  auto image = std::make_shared<BgraImage>();
  image->width = width;
  image->height = height;
  image->stride = static_cast<std::size_t>(width) * 4;
  image->pixels.resize(image->stride * static_cast<std::size_t>(height));
  std::uint32_t state = 12345;
  for (auto &b : image->pixels) {
    state = state * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(state >> 16);
  }
  return image;
}

void convert(benchmark::State &state, I420Converter converter) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const Frame frame = busy_frame(w, h);
  I420Conversion conversion(converter);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (!conversion.convert(*frame, w, h, out)) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Swscale(benchmark::State &state) {
  convert(state, I420Converter::swscale);
}
void BM_XoqVideo(benchmark::State &state) {
  convert(state, I420Converter::xoqVideo);
}

void BM_Libyuv(benchmark::State &state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const Frame frame = busy_frame(w, h);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3 / 2);
  std::uint8_t *y = out.data();
  std::uint8_t *u = y + static_cast<std::size_t>(w) * h;
  std::uint8_t *v = u + static_cast<std::size_t>(w / 2) * (h / 2);
  for (auto _ : state) {
    libyuv::ARGBToI420(frame->pixels.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Swscale)->Args({640, 360})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XoqVideo)->Args({640, 360})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libyuv)->Args({640, 360})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
