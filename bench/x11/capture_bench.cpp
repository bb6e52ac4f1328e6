// Capture, conversion and encoding of a changing 1920x1080 Xvfb screen at
// 60 fps, side by side with ffmpeg's x11grab + libx264 in the same run: the
// frames per second reached and the CPU time per frame of both, as ratios.
//
//   xoq_x11_bench [--seconds N] [--hevc] [--threads N]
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
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  double largeAllocationsPerFrame = 0;
  double fps = 0;
  double cpuPerFrameMs = 0;
  double cores = 0;
  double serverCpuPerFrameMs = 0;
  long frames = 0;
};

// `cpu` and `serverCpu` in seconds over `wall` seconds.
Figures figures(long frames, double wall, double cpu, double serverCpu) {
  Figures f;
  f.frames = frames;
  f.fps = wall > 0 ? frames / wall : 0;
  f.cpuPerFrameMs = frames ? cpu / frames * 1000 : 0;
  f.cores = wall > 0 ? cpu / wall : 0;
  f.serverCpuPerFrameMs = frames ? serverCpu / frames * 1000 : 0;
  return f;
}

// Our pipeline: the X11 screen source feeding the session's encoder with the
// session's rule (a newer frame replaces a waiting one; one encode at a time).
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
  if (!encode) {
    encoder->reset();
  }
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
    if (!*encoder) {
      std::lock_guard lock(mutex);
      if (waiting) {
        waiting.reset();
        ++encoded; // captured, converted to nothing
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
  xoq::x11::X11ScreenSource source(display, id, kWidth, kHeight, kFps);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  double serverBefore = processCpu(server);
  auto began = Clock::now();
  const long allocationsBefore = largeAllocations.load();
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
  const long allocations = largeAllocations.load() - allocationsBefore;
  double wall = std::chrono::duration<double>(Clock::now() - began).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
               seconds(before.ru_stime);
  double serverCpu = processCpu(server) - serverBefore;
  encoder->reset(); // waits for the encode in progress
  Figures f = figures(frames, wall, cpu, serverCpu);
  f.largeAllocationsPerFrame = frames ? static_cast<double>(allocations) / frames : 0;
  return f;
}

Figures runFfmpeg(const std::string &display, pid_t server, double secs, bool twoCores, bool hevc) {
  char log[] = "/tmp/xoq-x11-bench-XXXXXX";
  int fd = mkstemp(log);
  if (fd < 0) {
    return {};
  }
  std::string duration = fmt::format("{}", secs);
  std::vector<std::string> args = {"ffmpeg",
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
                                   "-"};
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  double serverBefore = processCpu(server);
  auto began = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(fd, 2);
    pin(0, twoCores);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fd);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double wall = std::chrono::duration<double>(Clock::now() - began).count();
  double serverCpu = processCpu(server) - serverBefore;
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  unlink(log);
  long frames = 0;
  std::regex frameRe(R"(frame=\s*(\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), frameRe);
       it != std::sregex_iterator(); ++it) {
    frames = std::stol((*it)[1]);
  }
  // Its start-up counts against its wall time, as ours does.
  return figures(frames, wall, seconds(usage.ru_utime) + seconds(usage.ru_stime), serverCpu);
}

void report(const char *label, const Figures &capture, const Figures &ours, const Figures &theirs) {
  fmt::print("{}\n", label);
  fmt::print("  xoq capture only (read, compare, copy, cursor) {:6.1f} fps  {:6.2f} ms CPU/frame\n",
             capture.fps, capture.cpuPerFrameMs);
  fmt::print("  xoq    {:6.1f} fps  {:6.2f} ms CPU/frame  {:4.2f} cores  (Xvfb {:5.2f} ms/frame)  "
             "{:.2f} allocations of 256 KiB or more per frame (capture only {:.2f})\n",
             ours.fps, ours.cpuPerFrameMs, ours.cores, ours.serverCpuPerFrameMs,
             ours.largeAllocationsPerFrame, capture.largeAllocationsPerFrame);
  fmt::print("  ffmpeg {:6.1f} fps  {:6.2f} ms CPU/frame  {:4.2f} cores  (Xvfb {:5.2f} ms/frame)\n",
             theirs.fps, theirs.cpuPerFrameMs, theirs.cores, theirs.serverCpuPerFrameMs);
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
    Figures theirs = runFfmpeg(server.display(), server.pid(), secs, two, hevc);
    report(two ? "2 cores (affinity 0,1 for all processes)" : "all cores", capture, ours, theirs);
  }
  kill(painter, SIGKILL);
  waitpid(painter, nullptr, 0);
  return 0;
}
