// The software video pipeline against its baselines, in one process:
// bgra_to_i420 against libyuv (ARGBScale kFilterNone + ARGBToI420) and
// against the memory floor (a plain memcpy of what the conversion has to
// read and write), single-threaded and with the default workers; and
// SoftwareEncoder::encode against raw OpenH264 EncodeFrame on pictures
// converted beforehand, with the same settings; and the allocations of one
// frame of the test screen server's road, payload then framed copy against
// the message built in place.
#include "agent/bench/bench_picture.hpp"
#include "video/convert.hpp"
#include "video/openh264_params.hpp"
#include "video/software_encoder.hpp"

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <wels/codec_api.h>

#include "allocation_count.hpp"
#include "wire/video.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

using xoq::video::BgraFrame;
using xoq::video::ConvertOptions;

struct Size {
  std::uint64_t src_w, src_h, dst_w, dst_h;
};

constexpr Size kSizes[] = {{3840, 2160, 1920, 1080}, {3840, 2160, 1280, 720}, {640, 360, 640, 360}};

const std::vector<std::uint8_t> &source(std::uint64_t w, std::uint64_t h) {
  static std::vector<std::uint8_t> big = xoq::agent::bench_source_picture();
  static std::vector<std::uint8_t> small = [] {
    std::vector<std::uint8_t> p(640 * 360 * 4);
    std::mt19937 rng(1);
    std::generate(p.begin(), p.end(), [&] { return static_cast<std::uint8_t>(rng()); });
    return p;
  }();
  return w == 3840 && h == 2160 ? big : small;
}

void label(benchmark::State &state, const Size &s) {
  state.SetLabel(std::to_string(s.src_w) + "x" + std::to_string(s.src_h) + "->" +
                 std::to_string(s.dst_w) + "x" + std::to_string(s.dst_h));
}

void BM_Convert(benchmark::State &state, ConvertOptions options) {
  const Size s = kSizes[state.range(0)];
  const auto &pixels = source(s.src_w, s.src_h);
  const BgraFrame frame{pixels, s.src_w, s.src_h, s.src_w * 4};
  std::vector<std::uint8_t> i420;
  const xoq::video::I420Planes planes = xoq::video::contiguous_i420(i420, s.dst_w, s.dst_h);
  for (auto _ : state) {
    auto done = xoq::video::bgra_to_i420(frame, s.dst_w, s.dst_h, planes, options);
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(i420.data());
  }
  label(state, s);
}

ConvertOptions single() {
  ConvertOptions o;
  o.workers = 1;
  return o;
}
ConvertOptions single_scalar() {
  ConvertOptions o = single();
  o.kernel = ConvertOptions::Kernel::scalar;
  return o;
}
ConvertOptions fresh_threads() {
  ConvertOptions o;
  o.fresh_threads = true;
  return o;
}

void BM_Libyuv(benchmark::State &state) {
  const Size s = kSizes[state.range(0)];
  const auto &pixels = source(s.src_w, s.src_h);
  std::vector<std::uint8_t> scaled(s.dst_w * s.dst_h * 4);
  std::vector<std::uint8_t> i420(s.dst_w * s.dst_h * 3 / 2);
  const int w = static_cast<int>(s.dst_w), h = static_cast<int>(s.dst_h);
  std::uint8_t *y = i420.data(), *u = y + w * h, *v = u + (w / 2) * (h / 2);
  for (auto _ : state) {
    libyuv::ARGBScale(pixels.data(), static_cast<int>(s.src_w * 4), static_cast<int>(s.src_w),
                      static_cast<int>(s.src_h), scaled.data(), w * 4, w, h, libyuv::kFilterNone);
    libyuv::ARGBToI420(scaled.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
    benchmark::DoNotOptimize(i420.data());
  }
  label(state, s);
}

// The floor: every source row the conversion samples, over the span its
// sampled columns cover, read once (copied into a row buffer that stays in
// cache), and the I420 bytes written once.
void BM_MemoryFloor(benchmark::State &state) {
  const Size s = kSizes[state.range(0)];
  const auto &pixels = source(s.src_w, s.src_h);
  const std::uint64_t span = (std::min((s.dst_w - 1) * s.src_w / s.dst_w, s.src_w - 1) + 1) * 4;
  std::vector<std::uint64_t> rows;
  for (std::uint64_t y = 0; y < s.dst_h; ++y) {
    const std::uint64_t r = std::min(y * s.src_h / s.dst_h, s.src_h - 1);
    if (rows.empty() || rows.back() != r) {
      rows.push_back(r);
    }
  }
  std::vector<std::uint8_t> row(span);
  std::vector<std::uint8_t> written(s.dst_w * s.dst_h * 3 / 2, 1);
  std::vector<std::uint8_t> i420(written.size());
  for (auto _ : state) {
    for (std::uint64_t r : rows) {
      std::memcpy(row.data(), pixels.data() + r * s.src_w * 4, span);
      benchmark::DoNotOptimize(row.data());
    }
    std::memcpy(i420.data(), written.data(), written.size());
    benchmark::DoNotOptimize(i420.data());
  }
  label(state, s);
  state.counters["MB_read"] = static_cast<double>(rows.size() * span) / 1e6;
  state.counters["MB_written"] = static_cast<double>(written.size()) / 1e6;
}

void sizes(benchmark::internal::Benchmark *b) {
  b->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_Libyuv)->Apply(sizes);
BENCHMARK(BM_MemoryFloor)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Convert, single, single())->Apply(sizes);
BENCHMARK_CAPTURE(BM_Convert, default_workers, ConvertOptions{})->Apply(sizes);
BENCHMARK_CAPTURE(BM_Convert, fresh_threads_per_call, fresh_threads())->Apply(sizes);
BENCHMARK_CAPTURE(BM_Convert, single_scalar, single_scalar())->Apply(sizes);

// ---- encoder against raw OpenH264 ----

// The output sizes of the `bench` command's table.
struct EncodeSize {
  std::uint64_t width, height;
};
constexpr EncodeSize kEncodeSizes[] = {{1920, 1080}, {1280, 720}, {640, 360}};
constexpr int kWarmup = 5, kTimed = 55;

// The settings SoftwareEncoder uses, for the raw library.
SEncParamExt raw_params(ISVCEncoder *encoder, EncodeSize size, std::uint16_t threads) {
  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  encoder->GetDefaultParams(&p);
  xoq::video::apply_openh264_settings(
      p,
      {static_cast<int>(size.width), static_cast<int>(size.height), 6'000'000, 60, threads, 32768});
  return p;
}

// Raw OpenH264 with the settings SoftwareEncoder uses, fed I420 pictures.
class RawEncoder {
public:
  explicit RawEncoder(EncodeSize size) : size_(size) {
    if (WelsCreateSVCEncoder(&encoder_) != 0) {
      encoder_ = nullptr;
      return;
    }
    int quiet = WELS_LOG_QUIET, format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    const SEncParamExt params = raw_params(encoder_, size_, xoq::video::default_encoder_threads());
    if (encoder_->InitializeExt(&params) != 0) {
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
      return;
    }
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    std::memset(&info_, 0, sizeof info_);
  }
  RawEncoder(const RawEncoder &) = delete;
  RawEncoder &operator=(const RawEncoder &) = delete;
  ~RawEncoder() {
    if (encoder_ != nullptr) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
    }
  }
  bool ready() const { return encoder_ != nullptr; }

  // Bytes of the encoded picture; 0 when skipped.
  int encode(std::vector<std::uint8_t> &picture) {
    SSourcePicture src;
    std::memset(&src, 0, sizeof src);
    src.iColorFormat = videoFormatI420;
    const int w = static_cast<int>(size_.width), h = static_cast<int>(size_.height);
    src.iStride[0] = w;
    src.iStride[1] = src.iStride[2] = w / 2;
    src.pData[0] = picture.data();
    src.pData[1] = picture.data() + w * h;
    src.pData[2] = src.pData[1] + (w / 2) * (h / 2);
    src.iPicWidth = w;
    src.iPicHeight = h;
    if (encoder_->EncodeFrame(&src, &info_) != 0 || info_.eFrameType == videoFrameTypeSkip) {
      return 0;
    }
    int bytes = 0;
    for (int l = 0; l < info_.iLayerNum; ++l) {
      for (int n = 0; n < info_.sLayerInfo[l].iNalCount; ++n) {
        bytes += info_.sLayerInfo[l].pNalLengthInByte[n];
      }
    }
    return bytes;
  }

private:
  EncodeSize size_;
  ISVCEncoder *encoder_ = nullptr;
  SFrameBSInfo info_;
};

// The `bench` sequence at each size through SoftwareEncoder::encode and,
// frame by frame in turn, through raw EncodeFrame on the same pictures
// converted beforehand (untimed), so that both see the same machine load.
// The iteration time is SoftwareEncoder's; the counters give both means
// over the timed frames (skipped frames included) and the overhead.
void BM_EncoderOverhead(benchmark::State &state) {
  const EncodeSize size = kEncodeSizes[state.range(0)];
  std::vector<std::uint8_t> pixels = xoq::agent::bench_source_picture();
  const BgraFrame frame{pixels, xoq::agent::kBenchWidth, xoq::agent::kBenchHeight,
                        xoq::agent::kBenchStride};
  auto encoder = xoq::video::SoftwareEncoder::create(size.width, size.height, 60, 6000,
                                                     xoq::video::default_encoder_threads(), 32768);
  RawEncoder raw(size);
  if (!encoder || !raw.ready()) {
    state.SkipWithError("encoder set-up failed");
    return;
  }
  std::vector<std::uint8_t> picture;
  auto next_picture = [&] {
    xoq::agent::bench_move_content(pixels);
    (void)xoq::video::bgra_to_i420(frame, size.width, size.height,
                                   xoq::video::contiguous_i420(picture, size.width, size.height));
  };
  for (int n = 0; n < kWarmup; ++n) {
    next_picture();
    benchmark::DoNotOptimize(encoder->encode(frame));
    raw.encode(picture);
  }
  double ours = 0, theirs = 0, our_bytes = 0, their_bytes = 0;
  for (auto _ : state) {
    next_picture();
    const auto t0 = std::chrono::steady_clock::now();
    auto payload = encoder->encode(frame);
    const auto t1 = std::chrono::steady_clock::now();
    const int bytes = raw.encode(picture);
    const auto t2 = std::chrono::steady_clock::now();
    const double our_time = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(our_time);
    ours += our_time;
    theirs += std::chrono::duration<double>(t2 - t1).count();
    if (payload && *payload) {
      our_bytes += static_cast<double>((*payload)->size());
    }
    their_bytes += bytes;
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["SoftwareEncoder_ms"] = ours / frames * 1000;
  state.counters["RawOpenH264_ms"] = theirs / frames * 1000;
  state.counters["overhead_pct"] = (ours / theirs - 1) * 100;
  state.counters["SoftwareEncoder_KB"] = our_bytes / frames / 1024;
  state.counters["RawOpenH264_KB"] = their_bytes / frames / 1024;
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}

BENCHMARK(BM_EncoderOverhead)
    ->DenseRange(0, 2)
    ->Iterations(kTimed)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One frame of the test screen server's size (640x360), on the `bench`
// sequence: before, SoftwareEncoder::encode's payload and then the framed
// copy the session wrote (Wire::frame); after, encode_message into a buffer
// kept from frame to frame. Counters: operator new calls and bytes per
// frame, OpenH264's own included (about 3 calls, 7.5 KB, on either road), and the copies of the
// encoded picture after the library's buffer (before: payload, frame; after: message).
void BM_FrameRoad(benchmark::State &state) {
  const bool in_place = state.range(0) == 1;
  std::vector<std::uint8_t> pixels = xoq::agent::bench_source_picture();
  const BgraFrame frame{pixels, xoq::agent::kBenchWidth, xoq::agent::kBenchHeight,
                        xoq::agent::kBenchStride};
  auto encoder = xoq::video::SoftwareEncoder::create(640, 360, 60, 6000, 1, 0);
  if (!encoder) {
    state.SkipWithError("encoder set-up failed");
    return;
  }
  std::vector<std::uint8_t> message;
  std::size_t bytes_sent = 0;
  auto one_frame = [&] {
    xoq::agent::bench_move_content(pixels);
    if (in_place) {
      auto written = encoder->encode_message(frame, message);
      bytes_sent += written && *written ? message.size() : 0;
    } else {
      auto payload = encoder->encode(frame);
      if (payload && *payload) {
        const std::vector<std::uint8_t> framed = xoq::Wire::frame(xoq::Wire::video, **payload);
        bytes_sent += framed.size();
      }
    }
    ++encoder->frames_sent;
  };
  for (int n = 0; n < 5; ++n) {
    one_frame();
  }
  const std::size_t calls_before = xoq::bench::allocation_calls(),
                    bytes_before = xoq::bench::allocated_bytes();
  for (auto _ : state) {
    one_frame();
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["allocations_per_frame"] =
      static_cast<double>(xoq::bench::allocation_calls() - calls_before) / frames;
  state.counters["allocated_KB_per_frame"] =
      static_cast<double>(xoq::bench::allocated_bytes() - bytes_before) / frames / 1024;
  state.counters["picture_copies"] = in_place ? 1 : 2;
  state.counters["sent_KB_per_frame"] = static_cast<double>(bytes_sent) / frames / 1024;
  state.SetLabel(in_place ? "after: message in place" : "before: payload + framed copy");
}

BENCHMARK(BM_FrameRoad)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
