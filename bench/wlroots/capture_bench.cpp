// Capture and encoding of a 1920x1080 headless sway output showing a
// 60 fps video, side by side with wf-recorder (screencopy + libx264) in the same
// run: the frames per second reached and the CPU time per frame of both.
//
//   xoq_wlroots_bench [--seconds N]
#include "screen/platform/avcodec_encoder.hpp"
#include "screen/platform/encoder.hpp"
#include "screen/platform/wlroots/screencopy_source.hpp"
#include "screen/platform/wlroots/wlroots_environment.hpp"
#include "sway_harness.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using xoq::wlroots::testing::Child;
using xoq::wlroots::testing::Sway;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;

double seconds(const timeval &t) {
  return t.tv_sec + t.tv_usec / 1e6;
}

double processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Figures {
  double fps = 0;
  double cpuPerFrameMs = 0;
  double compositorCpuPerFrameMs = 0;
  long frames = 0;
};

Figures figures(long frames, double wall, double cpu, double compositorCpu) {
  Figures f;
  f.frames = frames;
  f.fps = wall > 0 ? frames / wall : 0;
  f.cpuPerFrameMs = frames ? cpu / frames * 1000 : 0;
  f.compositorCpuPerFrameMs = frames ? compositorCpu / frames * 1000 : 0;
  return f;
}

// Our pipeline: the screencopy source feeding the session's encoder with the
// session's rule (a newer frame replaces a waiting one; one encode at a time).
Figures runOurs(std::uint32_t id, pid_t compositor, double secs, bool encode = true) {
  auto encoder = xoq::screen::createAvcodecEncoder({kWidth, kHeight, kFps, 8000, false});
  if (!encoder) {
    fmt::print("{}\n", encoder.error());
    return {};
  }
  std::mutex mutex;
  std::optional<xoq::screen::Frame> waiting;
  bool encoding = false;
  std::atomic<long> encoded{0};
  std::atomic<bool> keyframe{true};
  auto start = Clock::now();
  std::function<void()> pump;
  pump = [&] {
    if (!encode) {
      std::lock_guard lock(mutex);
      if (waiting) {
        waiting.reset();
        ++encoded; // captured, encoded to nothing
      }
      return;
    }
    xoq::screen::Frame frame;
    {
      std::lock_guard lock(mutex);
      if (encoding || !waiting) {
        return;
      }
      frame = std::move(*waiting);
      waiting.reset();
      encoding = true;
    }
    auto pts = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    (*encoder)->encode(std::move(frame), pts.count(), keyframe.exchange(false),
                       [&](std::optional<xoq::screen::EncoderOutput> out) {
                         if (out) {
                           ++encoded;
                         }
                         {
                           std::lock_guard lock(mutex);
                           encoding = false;
                         }
                         pump();
                       });
  };
  xoq::wlroots::ScreencopySource source(id, kWidth, kHeight, kFps);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  double compositorBefore = processCpu(compositor);
  auto began = Clock::now();
  auto ok = source.start(
      [&](xoq::screen::Frame f) {
        {
          std::lock_guard lock(mutex);
          waiting = std::move(f);
        }
        pump();
      },
      [](std::string why) { fmt::print("{}\n", why); });
  if (!ok) {
    fmt::print("{}\n", ok.error());
    return {};
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  source.stop();
  long frames = encoded.load();
  double wall = std::chrono::duration<double>(Clock::now() - began).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
               seconds(before.ru_stime);
  double compositorCpu = processCpu(compositor) - compositorBefore;
  encoder->reset(); // waits for the encode in progress
  return figures(frames, wall, cpu, compositorCpu);
}

long countFrames(const std::string &file) {
  auto r = xoq::wlroots::testing::runPeer({"ffprobe", "-v", "error", "-count_packets",
                                           "-select_streams", "v:0", "-show_entries",
                                           "stream=nb_read_packets", "-of", "csv=p=0", file});
  return r.status == 0 ? std::atol(r.out.c_str()) : 0;
}

Figures runWfRecorder(const std::string &dir, pid_t compositor, double secs) {
  std::string file = dir + "/wf.mkv";
  std::vector<std::string> args = {
      "wf-recorder",      "-y", "-o", "HEADLESS-1", "-c", "libx264", "-p", "preset=ultrafast", "-p",
      "tune=zerolatency", "-r", "60", "-f",         file};
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  double compositorBefore = processCpu(compositor);
  auto began = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  kill(pid, SIGINT); // it finishes the file on an interrupt
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double wall = std::chrono::duration<double>(Clock::now() - began).count();
  double compositorCpu = processCpu(compositor) - compositorBefore;
  // Its start-up counts against its wall time, as ours does.
  return figures(countFrames(file), wall, seconds(usage.ru_utime) + seconds(usage.ru_stime),
                 compositorCpu);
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
  Figures capture = runOurs(display.id, sway.pid(), secs, false);
  Figures ours = runOurs(display.id, sway.pid(), secs);
  Figures theirs = runWfRecorder(sway.runtimeDir(), sway.pid(), secs);
  fmt::print("  xoq capture only (copy, compare, scale) {:6.1f} fps  {:6.2f} ms CPU/frame\n",
             capture.fps, capture.cpuPerFrameMs);
  fmt::print("  xoq         {:6.1f} fps  {:6.2f} ms CPU/frame  (sway {:5.2f} ms/frame)\n", ours.fps,
             ours.cpuPerFrameMs, ours.compositorCpuPerFrameMs);
  fmt::print("  wf-recorder {:6.1f} fps  {:6.2f} ms CPU/frame  (sway {:5.2f} ms/frame)\n",
             theirs.fps, theirs.cpuPerFrameMs, theirs.compositorCpuPerFrameMs);
  if (theirs.fps > 0 && theirs.cpuPerFrameMs > 0) {
    fmt::print("  ratio       fps {:.2f}x  CPU/frame {:.2f}x of wf-recorder's\n",
               ours.fps / theirs.fps, ours.cpuPerFrameMs / theirs.cpuPerFrameMs);
  }
  return 0;
}
