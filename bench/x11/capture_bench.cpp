// Capture, conversion and encoding of a changing 1920x1080 Xvfb screen at
// 60 fps, side by side with ffmpeg's x11grab + libx264 in the same run: the
// frames per second reached and the CPU time per frame of both, as ratios.
//
//   xoq_x11_bench [--seconds N] [--hevc] [--threads N]
#include "capture_run.hpp"
#include "screen/platform/avcodec_encoder.hpp"
#include "screen/platform/encoder.hpp"
#include "screen/platform/x11/monitors.hpp"
#include "screen/platform/x11/x11_screen_source.hpp"
#include "x11_harness.hpp"

#include <X11/Xlib.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <random>
#include <regex>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

// Allocations of a picture's size or more (malloc, under operator new too,
// and libav's aligned allocations), for the allocations-per-frame figure of our pipeline.
namespace {
constexpr std::size_t kLarge = 256 * 1024;
std::atomic<long> largeAllocations{0};
} // namespace

extern "C" void *__libc_malloc(std::size_t n);
extern "C" void *malloc(std::size_t n) {
  if (n >= kLarge) {
    ++largeAllocations;
  }
  return __libc_malloc(n);
}

extern "C" int posix_memalign(void **out, std::size_t alignment, std::size_t n) {
  using Real = int (*)(void **, std::size_t, std::size_t);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "posix_memalign"));
  if (n >= kLarge) {
    ++largeAllocations;
  }
  return real(out, alignment, n);
}

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;

void pin(pid_t pid, bool twoCores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 0; i < (twoCores ? 2 : n); ++i) {
    CPU_SET(i, &set);
  }
  sched_setaffinity(pid, sizeof set, &set);
}

// A document scrolling by: a textured pixmap copied to the root window with
// a moving offset, 120 times a second, so every captured frame differs.
[[noreturn]] void changer(const std::string &display) {
  ::Display *d = XOpenDisplay(display.c_str());
  if (!d) {
    _exit(1);
  }
  Window root = DefaultRootWindow(d);
  int depth = DefaultDepth(d, DefaultScreen(d));
  Pixmap page = XCreatePixmap(d, root, kWidth, kHeight * 2, depth);
  GC gc = XCreateGC(d, page, 0, nullptr);
  XSetForeground(d, gc, 0xffffff);
  XFillRectangle(d, page, gc, 0, 0, kWidth, kHeight * 2);
  std::mt19937 rng(7);
  // Lines of "words": short dark runs, like text.
  for (int y = 8; y < kHeight * 2 - 16; y += 18) {
    for (int x = 20; x < kWidth - 60;) {
      int w = 10 + static_cast<int>(rng() % 60);
      XSetForeground(d, gc, (rng() % 4 == 0) ? 0x2040a0 : 0x202020);
      XFillRectangle(d, page, gc, x, y, static_cast<unsigned>(w), 11);
      x += w + 6 + static_cast<int>(rng() % 8);
    }
  }
  for (int offset = 0;; offset = (offset + 3) % kHeight) {
    XCopyArea(d, page, root, gc, 0, offset, kWidth, kHeight, 0, 0);
    XSync(d, False);
    std::this_thread::sleep_for(8ms);
  }
}

struct Figures {
  xoq::bench::RunFigures run;
  double largeAllocationsPerFrame = 0;
};

// Our pipeline: the X11 screen source feeding the session's encoder.
Figures runOurs(const std::string &display, pid_t server, double secs, bool hevc, int threads,
                bool encode = true) {
  auto connection = xoq::x11::Connection::open(display);
  if (!connection) {
    fmt::print("cannot open {}\n", display);
    return {};
  }
  auto id = xoq::x11::listMonitors(connection->get()).at(0).id;
  // The table's candidate, with the thread count under test when one is given.
  auto candidate = xoq::screen::encoderCandidates(hevc)[0];
  if (threads > 0) {
    candidate.maxThreads = threads;
    candidate.pixelsPerThread = 1;
  }
  auto encoder = xoq::screen::createAvcodecEncoder(
      {kWidth, kHeight, kFps, 8000, hevc}, xoq::screen::defaultI420Converter, {&candidate, 1});
  if (!encoder) {
    fmt::print("{}\n", encoder.error());
    return {};
  }
  if (!encode) {
    encoder->reset();
  }
  xoq::x11::X11ScreenSource source(display, id, kWidth, kHeight, kFps);
  const long allocationsBefore = largeAllocations.load();
  auto run = xoq::bench::runPipeline(source, std::move(*encoder), server, secs);
  const long allocations = largeAllocations.load() - allocationsBefore;
  if (!run) {
    fmt::print("{}\n", run.error());
    return {};
  }
  const long frames = run->frames;
  return {*run, frames ? static_cast<double>(allocations) / static_cast<double>(frames) : 0};
}

xoq::bench::RunFigures runFfmpeg(const std::string &display, pid_t server, double secs,
                                 bool twoCores, bool hevc) {
  char log[] = "/tmp/xoq-x11-bench-XXXXXX";
  int fd = mkstemp(log);
  if (fd < 0) {
    return {};
  }
  std::string duration = fmt::format("{}", secs);
  auto child = xoq::bench::runChild({"ffmpeg",
                                     "-hide_banner",
                                     "-nostdin",
                                     "-f",
                                     "x11grab",
                                     "-framerate",
                                     "60",
                                     "-video_size",
                                     "1920x1080",
                                     "-i",
                                     display,
                                     "-t",
                                     duration,
                                     "-c:v",
                                     hevc ? "libx265" : "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-tune",
                                     "zerolatency",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-threads",
                                     "4",
                                     "-b:v",
                                     "8M",
                                     "-f",
                                     "null",
                                     "-"},
                                    server, fd, std::nullopt, [&] { pin(0, twoCores); });
  close(fd);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  unlink(log);
  long frames = 0;
  std::regex frameRe(R"(frame=\s*(\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), frameRe);
       it != std::sregex_iterator(); ++it) {
    frames = std::stol((*it)[1]);
  }
  return xoq::bench::runFigures(frames, child.wall, child.cpu, child.peerCpu);
}

void report(const char *label, const Figures &capture, const Figures &ourRun,
            const xoq::bench::RunFigures &theirs) {
  const auto &ours = ourRun.run;
  fmt::print("{}\n", label);
  fmt::print("  xoq capture only (read, compare, copy, cursor) {:6.1f} fps  {:6.2f} ms CPU/frame\n",
             capture.run.fps, capture.run.cpuPerFrameMs);
  fmt::print("  xoq    {:6.1f} fps  {:6.2f} ms CPU/frame  {:4.2f} cores  (Xvfb {:5.2f} ms/frame)  "
             "{:.2f} allocations of 256 KiB or more per frame (capture only {:.2f})\n",
             ours.fps, ours.cpuPerFrameMs, ours.cores, ours.peerCpuPerFrameMs,
             ourRun.largeAllocationsPerFrame, capture.largeAllocationsPerFrame);
  fmt::print("  ffmpeg {:6.1f} fps  {:6.2f} ms CPU/frame  {:4.2f} cores  (Xvfb {:5.2f} ms/frame)\n",
             theirs.fps, theirs.cpuPerFrameMs, theirs.cores, theirs.peerCpuPerFrameMs);
  if (theirs.fps > 0 && theirs.cpuPerFrameMs > 0) {
    fmt::print("  ratio  fps {:.2f}x  CPU/frame {:.2f}x of ffmpeg's\n", ours.fps / theirs.fps,
               ours.cpuPerFrameMs / theirs.cpuPerFrameMs);
  }
}

} // namespace

int main(int argc, char **argv) {
  double secs = 10;
  bool hevc = false;
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      secs = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--hevc") == 0) {
      hevc = true;
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else {
      fmt::print("usage: xoq_x11_bench [--seconds N] [--hevc] [--threads N]\n");
      return 2;
    }
  }
  xoq::x11::testing::Xvfb server;
  if (!server.ok()) {
    fmt::print("Xvfb did not start\n");
    return 1;
  }
  pid_t painter = fork();
  if (painter == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    changer(server.display());
  }
  std::this_thread::sleep_for(500ms);
  fmt::print("1920x1080 at fps 60, {} {} s per run, scrolling text-like content on {}\n",
             hevc ? "HEVC" : "H.264", secs, server.display());
  for (bool two : {false, true}) {
    pin(0, two);
    pin(server.pid(), two);
    pin(painter, two);
    Figures capture = runOurs(server.display(), server.pid(), secs, hevc, threads, false);
    Figures ours = runOurs(server.display(), server.pid(), secs, hevc, threads);
    auto theirs = runFfmpeg(server.display(), server.pid(), secs, two, hevc);
    report(two ? "2 cores (affinity 0,1 for all processes)" : "all cores", capture, ours, theirs);
  }
  kill(painter, SIGKILL);
  waitpid(painter, nullptr, 0);
  return 0;
}
