// Sustained streaming of the real xoq-screen (test pattern) to a client that
// acknowledges every frame at once: frames per second reached at fps 60 and
// 120, encodeMs and the acknowledgement round trip, for H.264 and HEVC.
// Against the same run's baseline: the encoder alone, frames back to back.
//
//   screen_stream_bench [seconds per case, default 6]
#include "probe/child_process.hpp"
#include "probe/client.hpp"
#include "screen/platform/avcodec_encoder.hpp"
#include "screen/platform/test_pattern_source.hpp"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace xoq;

struct Figures {
  double fps = 0;
  double encodeMs = 0;
  double ackMs = 0;
  double skippedPerSecond = 0;
  std::string codec;
};

// Frames a second the encoder manages alone, one after another.
double encoder_alone(bool hevc, std::chrono::seconds span) {
  auto encoder = screen::createAvcodecEncoder({640, 360, 120, 4000, hevc});
  if (!encoder) {
    return 0;
  }
  int frames = 0;
  const auto until = Clock::now() + span;
  for (std::uint32_t n = 0; Clock::now() < until; ++n) {
    std::promise<void> done;
    (*encoder)->encode(screen::testPatternFrame(640, 360, n), n * 8333, n == 0,
                       [&](std::optional<screen::EncoderOutput>) { done.set_value(); });
    done.get_future().wait();
    ++frames;
  }
  return frames / static_cast<double>(span.count());
}

std::optional<Figures> stream(const std::string &socket, bool hevc, int fps,
                              std::chrono::seconds span) {
  auto conn = probe::connect_screen_socket(socket);
  if (!conn) {
    fmt::print(stderr, "connect: {}\n", conn.error());
    return std::nullopt;
  }
  auto &c = conn->client;
  if (!c.send_start(StartRequest{1, 1.0, fps, 4000, hevc})) {
    return std::nullopt;
  }
  Figures sum;
  int reports = 0;
  bool warm = false;
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
    auto m = c.receive(5000ms);
    if (!m) {
      fmt::print(stderr, "receive: {}\n", m.error().text());
      return std::nullopt;
    }
    if (m->type == Wire::video && m->payload.size() >= 4) {
      const std::uint32_t frame = m->payload[0] | m->payload[1] << 8 | m->payload[2] << 16 |
                                  static_cast<std::uint32_t>(m->payload[3]) << 24;
      (void)c.send_ack(frame);
    } else if (m->type == Wire::stats) {
      auto s = decode_agent_stats(m->payload);
      // The first window holds the encoder's start.
      if (!s || !warm) {
        warm = true;
        continue;
      }
      sum.fps += s->fps;
      sum.encodeMs += s->encodeMs;
      sum.ackMs += s->ackMs;
      sum.skippedPerSecond += static_cast<double>(s->skipped);
      sum.codec = s->codec;
      ++reports;
    }
  }
  if (reports == 0) {
    return std::nullopt;
  }
  sum.fps /= reports;
  sum.encodeMs /= reports;
  sum.ackMs /= reports;
  sum.skippedPerSecond /= reports;
  return sum;
}

} // namespace

int main(int argc, char **argv) {
  const std::chrono::seconds span(argc > 1 ? std::atoi(argv[1]) : 6);
  char tmpl[] = "/tmp/xoq-stream-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    return 1;
  }
  const std::string dir = tmpl;
  const std::string socket = dir + "/s.sock";
  probe::SpawnOptions options;
  options.argv = {std::string(XOQ_BIN_DIR) + "/xoq-screen",
                  "serve",
                  "--socket",
                  socket,
                  "--test-pattern",
                  "--dry-run-input",
                  "/dev/null"};
  options.kill_with_parent = true;
  auto server = probe::ChildProcess::spawn(options);
  if (!server ||
      !server->wait_for_line(
          probe::ChildProcess::Stream::out,
          [](const std::string &l) { return l.starts_with("xoq-screen listening"); }, 10000ms)) {
    fmt::print(stderr, "xoq-screen did not start\n");
    return 1;
  }
  fmt::print("{:<6} {:>4} {:>10} {:>14} {:>9} {:>8} {:>11} {:>14}\n", "codec", "fps", "reached",
             "encoder alone", "encodeMs", "ackMs", "skipped/s", "reached/asked");
  for (bool hevc : {false, true}) {
    const double alone = encoder_alone(hevc, 3s);
    for (int fps : {60, 120}) {
      auto f = stream(socket, hevc, fps, span);
      if (!f) {
        fmt::print("{:<6} {:>4} failed\n", hevc ? "HEVC" : "H.264", fps);
        continue;
      }
      fmt::print("{:<6} {:>4} {:>10.1f} {:>14.1f} {:>9.2f} {:>8.2f} {:>11.1f} {:>14.2f}\n",
                 f->codec, fps, f->fps, alone, f->encodeMs, f->ackMs, f->skippedPerSecond,
                 f->fps / fps);
    }
  }
  server->kill_and_wait(SIGTERM);
  std::filesystem::remove_all(dir);
  return 0;
}
