#include "agent/bench/bench.hpp"

#include "agent/bench/bench_picture.hpp"

#include "video/software_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace xoq::agent {

namespace {

constexpr int kFrames = 60;
constexpr int kWarmupFrames = 5;

// Decimal digits with an optional leading '+'; anything else, or a value
// beyond T, counts as not given.
template <class T> std::optional<T> parse_option(const std::optional<std::string> &text) {
  if (!text) {
    return std::nullopt;
  }
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() ||
      value > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

} // namespace

int bench_command(const std::optional<std::string> &width_text,
                  const std::optional<std::string> &height_text,
                  const std::optional<std::string> &threads_text,
                  const std::optional<std::string> &slice_text) {
  const std::uint64_t width = parse_option<std::uint64_t>(width_text).value_or(1920);
  const std::uint64_t height = parse_option<std::uint64_t>(height_text).value_or(1080);
  const std::uint16_t threads =
      parse_option<std::uint16_t>(threads_text).value_or(video::default_encoder_threads());
  const std::uint32_t slice = parse_option<std::uint32_t>(slice_text).value_or(32768);

  auto encoder = video::SoftwareEncoder::create(width, height, 60, 6000, threads, slice);
  if (!encoder) {
    fmt::print(stderr, "{}\n", encoder.error());
    return 1;
  }
  std::vector<std::uint8_t> pixels = bench_source_picture();
  const video::BgraFrame frame{pixels, kBenchWidth, kBenchHeight, kBenchStride};
  double timed_seconds = 0;
  std::uint64_t payload_bytes = 0;
  for (int n = 0; n < kFrames; ++n) {
    bench_move_content(pixels);
    const auto start = std::chrono::steady_clock::now();
    auto payload = encoder->encode(frame);
    const auto stop = std::chrono::steady_clock::now();
    if (n >= kWarmupFrames) {
      timed_seconds += std::chrono::duration<double>(stop - start).count();
    }
    if (payload && *payload) {
      payload_bytes += (*payload)->size();
    }
  }
  const double ms_per_frame = timed_seconds / (kFrames - kWarmupFrames) * 1000;
  const double kib_per_frame = static_cast<double>(payload_bytes) / kFrames / 1024;
  fmt::print("{}x{} threads {} slice {}: {:.1f} ms/frame, {:.0f} KB/frame\n", width, height,
             threads, slice, ms_per_frame, kib_per_frame);
  std::fflush(stdout);
  return 0;
}

} // namespace xoq::agent
