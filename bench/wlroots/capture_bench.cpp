// Capture and encoding of a 1920x1080 headless sway output showing a
// 60 fps video, side by side with wf-recorder (screencopy + libx264) in the same
// run: the frames per second reached and the CPU time per frame of both.
//
//   xoq_wlroots_bench [--seconds N]
#include "capture_run.hpp"
#include "screen/platform/avcodec_encoder.hpp"
#include "screen/platform/encoder.hpp"
#include "screen/platform/wlroots/screencopy_source.hpp"
#include "screen/platform/wlroots/wlroots_environment.hpp"
#include "sway_harness.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using xoq::wlroots::testing::Child;
using xoq::wlroots::testing::Sway;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;

// Our pipeline: the screencopy source feeding the session's encoder.
xoq::bench::RunFigures runOurs(std::uint32_t id, pid_t compositor, double secs,
                               bool encode = true) {
  auto encoder = xoq::screen::createAvcodecEncoder({kWidth, kHeight, kFps, 8000, false});
  if (!encoder) {
    fmt::print("{}\n", encoder.error());
    return {};
  }
  if (!encode) {
    encoder->reset();
  }
  xoq::wlroots::ScreencopySource source(id, kWidth, kHeight, kFps);
  auto run = xoq::bench::runPipeline(source, std::move(*encoder), compositor, secs);
  if (!run) {
    fmt::print("{}\n", run.error());
    return {};
  }
  return *run;
}

long countFrames(const std::string &file) {
  auto r = xoq::wlroots::testing::runPeer({"ffprobe", "-v", "error", "-count_packets",
                                           "-select_streams", "v:0", "-show_entries",
                                           "stream=nb_read_packets", "-of", "csv=p=0", file});
  return r.status == 0 ? std::atol(r.out.c_str()) : 0;
}

xoq::bench::RunFigures runWfRecorder(const std::string &dir, pid_t compositor, double secs) {
  std::string file = dir + "/wf.mkv";
  // It finishes the file on an interrupt.
  auto child =
      xoq::bench::runChild({"wf-recorder", "-y", "-o", "HEADLESS-1", "-c", "libx264", "-p",
                            "preset=ultrafast", "-p", "tune=zerolatency", "-r", "60", "-f", file},
                           compositor, -1, secs);
  return xoq::bench::runFigures(countFrames(file), child.wall, child.cpu, child.peerCpu);
}

} // namespace

int main(int argc, char **argv) {
  double secs = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      secs = std::atof(argv[++i]);
    } else {
      fmt::print("usage: xoq_wlroots_bench [--seconds N]\n");
      return 2;
    }
  }
  if (!xoq::wlroots::testing::dropRoot()) {
    fmt::print("cannot drop root\n");
    return 1;
  }
  Sway sway;
  if (!sway.ok() || !sway.command("output HEADLESS-1 mode 1920x1080@60Hz")) {
    fmt::print("headless sway did not start\n{}\n", sway.log());
    return 1;
  }
  sway.use();
  // Changing content: a 60 fps test video played full screen.
  Child painter({"ffplay", "-loglevel", "quiet", "-fs", "-f", "lavfi", "-i",
                 "testsrc2=size=1920x1080:rate=60"},
                {"SDL_VIDEODRIVER=wayland"});
  std::this_thread::sleep_for(1s);
  auto env = xoq::wlroots::makeWlrootsEnvironment();
  if (!env || (*env)->displays().empty()) {
    fmt::print("no output\n");
    return 1;
  }
  auto display = (*env)->displays().at(0);
  fmt::print("{}x{} output {}, fps {}, H.264, {} s per run, a 60 fps test video\n", display.width,
             display.height, display.name, kFps, secs);
  auto capture = runOurs(display.id, sway.pid(), secs, false);
  auto ours = runOurs(display.id, sway.pid(), secs);
  auto theirs = runWfRecorder(sway.runtimeDir(), sway.pid(), secs);
  fmt::print("  xoq capture only (copy, compare, scale) {:6.1f} fps  {:6.2f} ms CPU/frame\n",
             capture.fps, capture.cpuPerFrameMs);
  fmt::print("  xoq         {:6.1f} fps  {:6.2f} ms CPU/frame  (sway {:5.2f} ms/frame)\n", ours.fps,
             ours.cpuPerFrameMs, ours.peerCpuPerFrameMs);
  fmt::print("  wf-recorder {:6.1f} fps  {:6.2f} ms CPU/frame  (sway {:5.2f} ms/frame)\n",
             theirs.fps, theirs.cpuPerFrameMs, theirs.peerCpuPerFrameMs);
  if (theirs.fps > 0 && theirs.cpuPerFrameMs > 0) {
    fmt::print("  ratio       fps {:.2f}x  CPU/frame {:.2f}x of wf-recorder's\n",
               ours.fps / theirs.fps, ours.cpuPerFrameMs / theirs.cpuPerFrameMs);
  }
  return 0;
}
