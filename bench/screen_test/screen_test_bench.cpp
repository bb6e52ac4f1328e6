// Sustained streaming of `xoq-agent screen-test` as seen by `xoq-probe`
// acknowledging every frame at once, against a baseline measured in the same
// run: the same picture production (pattern + conversion + encoding) in
// process with no socket and no pacing.
//
//   screen_test_bench [--seconds N] [--fps N] [--scale X] [--snapshot FILE.png]
#include "agent/screen_test/stream_encoder.hpp"
#include "agent/screen_test/test_pattern.hpp"
#include "probe/child_process.hpp"

#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <unistd.h>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using xoq::probe::ChildProcess;

struct Baseline {
  double fps = 0;
  double ms_per_frame = 0;
};

// Frames per second the encoder alone reaches on the test pattern.
Baseline measure_baseline(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          std::chrono::seconds span) {
  auto factory = xoq::agent::software_encoder_factory();
  xoq::agent::EncoderSettings s{width, height, fps, 2000, xoq::agent::encoder_threads(), 32768};
  auto encoder = factory(s);
  if (!encoder) {
    fmt::print(stderr, "baseline: {}\n", encoder.error());
    return {};
  }
  xoq::agent::TestPatternGenerator pattern;
  int frames = 0;
  const auto began = Clock::now();
  while (Clock::now() - began < span) {
    const auto &pixels = pattern.next();
    auto payload = (*encoder)->encode(pixels, xoq::agent::TestPatternGenerator::kWidth,
                                      xoq::agent::TestPatternGenerator::kHeight,
                                      xoq::agent::TestPatternGenerator::kStride);
    if (!payload) {
      fmt::print(stderr, "baseline: {}\n", payload.error());
      return {};
    }
    (*encoder)->delivered();
    ++frames;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return {frames / seconds, seconds * 1000 / frames};
}

std::string bin_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

// Runs xoq-probe and returns its summary line.
std::optional<std::string> run_probe(const std::vector<std::string> &args) {
  xoq::probe::SpawnOptions o;
  const std::string bin = bin_dir();
  o.argv = {bin + "/xoq-probe", "--spawn", "--agent", bin + "/xoq-agent"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto c = ChildProcess::spawn(o);
  if (!c) {
    fmt::print(stderr, "{}\n", c.error());
    return std::nullopt;
  }
  auto status = c->wait_exit(600s);
  (void)c->wait_for_line(
      ChildProcess::Stream::out, [](const std::string &) { return false; }, 2s);
  const auto out = c->lines(ChildProcess::Stream::out);
  if (!status || *status != 0 || out.size() < 2) {
    for (const auto &l : c->lines(ChildProcess::Stream::err)) {
      fmt::print(stderr, "{}\n", l);
    }
    return std::nullopt;
  }
  return out.back();
}

} // namespace

int main(int argc, char **argv) {
  int seconds = 10;
  std::string fps = "120";
  std::string scale = "1.0";
  std::string snapshot = "/tmp/xoq-screen-test-snapshot.png";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") {
      seconds = std::stoi(argv[i + 1]);
    } else if (a == "--fps") {
      fps = argv[i + 1];
    } else if (a == "--scale") {
      scale = argv[i + 1];
    } else if (a == "--snapshot") {
      snapshot = argv[i + 1];
    }
  }
  const double requested = std::stod(fps);
  const std::uint32_t width = static_cast<std::uint32_t>(640 * std::stod(scale)) & ~1u;
  const std::uint32_t height = static_cast<std::uint32_t>(360 * std::stod(scale)) & ~1u;

  const Baseline base = measure_baseline(width, height, static_cast<std::uint32_t>(requested), 3s);
  auto line = run_probe({"--fps", fps, "--scale", scale, "--kbps", "6000", "--seconds",
                         std::to_string(seconds), "--timeout-ms", "10000"});
  if (!line) {
    return 1;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element summary;
  if (parser.parse(*line).get(summary) != simdjson::SUCCESS) {
    fmt::print(stderr, "bad summary: {}\n", *line);
    return 1;
  }
  const double got_fps = summary["fps"].get_double().value_unsafe();
  const double encode_ms = summary["encodeMsMedian"].get_double().value_unsafe();
  const double ack_median = summary["ackMsMedian"].get_double().value_unsafe();
  const double ack_p99 = summary["ackMsP99"].get_double().value_unsafe();
  // What pacing from the end of each frame's production would have given.
  const double end_paced = 1.0 / (1.0 / requested + encode_ms / 1000.0);

  fmt::print("summary: {}\n", *line);
  fmt::print("stream {}x{} at fps {} for {} s\n", width, height, fps, seconds);
  fmt::print("  sustained fps          {:8.2f}  ({:.3f} of requested)\n", got_fps,
             got_fps / requested);
  fmt::print("  server encodeMs median {:8.3f}\n", encode_ms);
  fmt::print("  ack round trip ms      median {:.3f}, p99 {:.3f} (server ackMs, per second)\n",
             ack_median, ack_p99);
  fmt::print("  baseline in process    {:8.2f} fps, {:.3f} ms a frame\n", base.fps,
             base.ms_per_frame);
  fmt::print("  ratio server/baseline  {:8.3f}  (production time {:.3f}x the baseline's)\n",
             got_fps / base.fps, encode_ms / base.ms_per_frame);
  fmt::print("  end-paced rule would   {:8.2f} fps  (deadline pacing: {:.3f}x that)\n", end_paced,
             got_fps / end_paced);

  auto snap = run_probe({"--fps", fps, "--scale", scale, "--frames", "60", "--snapshot", snapshot});
  if (snap) {
    fmt::print("snapshot of frame 60: {}\n", snapshot);
  }
  return 0;
}
