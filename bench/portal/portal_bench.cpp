// Capture of a changing 1280x720 headless GNOME at 60 fps through the
// portal and PipeWire: the frames per second reached, the time from an
// injected pointer motion to the first frame that shows it (the cursor is
// embedded), and the CPU time per frame of our process beside Mutter's own
// in the same run (the baseline).
//
//   xoq_portal_bench [--seconds N]        (as root: it starts the rig)
#include "capture_run.hpp"
#include "gnome_rig.hpp"
#include "mutter_tools.hpp"
#include "screen/platform/portal/portal_environment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 60;

pid_t pidOf(const std::string &name, uid_t uid) {
  for (int pid = 2; pid < 4194304; ++pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string c;
    if (!(comm >> c) || c != name) {
      continue;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0 && std::stoul(line.substr(4)) == uid) {
        return pid;
      }
    }
  }
  return -1;
}

struct Frames {
  std::mutex mutex;
  std::condition_variable arrived;
  xoq::screen::Frame latest;
  long count = 0;
};

// Runs as the desktop's user; prints one line of figures.
int userSide(int seconds, pid_t mutter) {
  xoq::portal::PortalOptions options;
  options.log = [](const std::string &l) { std::cerr << l << "\n"; };
  auto env = xoq::portal::makePortalEnvironment(options);
  if (!env) {
    std::cout << "error " << env.error() << std::endl;
    return 1;
  }
  auto displays = (*env)->displays();
  if (displays.empty()) {
    std::cout << "error no display" << std::endl;
    return 1;
  }
  Frames frames;
  auto source = (*env)->screenSource(displays[0], kWidth, kHeight, kFps);
  std::cout << "dialog" << std::endl;
  auto started = source->start(
      [&](xoq::screen::Frame f) {
        std::lock_guard lock(frames.mutex);
        frames.latest = std::move(f);
        ++frames.count;
        frames.arrived.notify_all();
      },
      [](std::string) {});
  if (!started) {
    std::cout << "error " << started.error() << std::endl;
    return 1;
  }
  auto input = (*env)->injectorBackend();

  // Latency: move the pointer onto a still part of the screen and wait for
  // the first frame whose pixel under the pointer changed.
  std::vector<double> latencies;
  for (int i = 0; i < 40; ++i) {
    int x = 40 + (i % 2) * 600;
    int y = 600;
    xoq::screen::Frame before;
    {
      std::lock_guard lock(frames.mutex);
      before = frames.latest;
    }
    auto sent = Clock::now();
    input->move(x, y, std::nullopt);
    std::unique_lock lock(frames.mutex);
    bool seen = frames.arrived.wait_for(lock, 2s, [&] {
      if (!frames.latest || frames.latest == before) {
        return false;
      }
      const auto &img = *frames.latest;
      const std::uint8_t *p = img.pixels.data() + (y + 4) * img.stride + (x + 2) * 4;
      const std::uint8_t *q =
          before ? before->pixels.data() + (y + 4) * img.stride + (x + 2) * 4 : nullptr;
      return !q || std::memcmp(p, q, 3) != 0;
    });
    if (seen) {
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    lock.unlock();
    std::this_thread::sleep_for(50ms);
  }

  // Rate and CPU per frame, first while foot prints (Mutter redraws a whole
  // terminal each frame), then while only the pointer moves (small damage).
  std::cout << "still done" << std::endl;
  auto measure = [&](bool movePointer) {
    long startCount = 0;
    {
      std::lock_guard lock(frames.mutex);
      startCount = frames.count;
    }
    double ourCpu = xoq::bench::processCpuSeconds(getpid());
    double mutterCpu = xoq::bench::processCpuSeconds(mutter);
    auto began = Clock::now();
    for (int i = 0; Clock::now() - began < std::chrono::seconds(seconds); ++i) {
      if (movePointer) {
        input->move(100 + (i % 1000), 300 + (i % 7), std::nullopt);
      }
      std::this_thread::sleep_for(movePointer ? 8ms : 100ms);
    }
    double wall = std::chrono::duration<double>(Clock::now() - began).count();
    long n = 0;
    {
      std::lock_guard lock(frames.mutex);
      n = frames.count - startCount;
    }
    ourCpu = xoq::bench::processCpuSeconds(getpid()) - ourCpu;
    mutterCpu = xoq::bench::processCpuSeconds(mutter) - mutterCpu;
    auto f = xoq::bench::runFigures(n, wall, ourCpu, mutterCpu);
    return fmt::format("fps {:.1f}, cpu ms/frame xoq {:.2f} mutter {:.2f} (ratio {:.2f})", f.fps,
                       f.cpuPerFrameMs, f.peerCpuPerFrameMs,
                       f.peerCpuPerFrameMs > 0 ? f.cpuPerFrameMs / f.peerCpuPerFrameMs : 0);
  };
  std::string go;
  std::getline(std::cin, go);
  std::string printing = measure(false);
  std::cout << "printing done" << std::endl;
  std::getline(std::cin, go);
  std::string pointing = measure(true);
  source->stop();
  std::sort(latencies.begin(), latencies.end());
  double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  double worst = latencies.empty() ? 0 : latencies.back();
  std::cout << fmt::format("asked {} fps; foot printing: {}; pointer moving: {}; "
                           "motion-to-frame ms median {:.1f} worst {:.1f} ({} samples)",
                           kFps, printing, pointing, median, worst, latencies.size())
            << std::endl;
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") {
      seconds = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  if (argc > 3 && std::string(argv[1]) == "--user-side") {
    return userSide(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  using namespace xoq::portal::testing;
  GnomeRig rig;
  if (!rig.failure().empty()) {
    std::cerr << rig.failure() << "\n";
    return 1;
  }
  pid_t mutter = pidOf("mutter", kUser);
  char self[PATH_MAX] = {};
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) {
    return 1;
  }
  auto user =
      rig.spawn({self, "--user-side", std::to_string(seconds), std::to_string(mutter)}, "bench");
  if (user->line(30s) != "dialog") {
    std::cerr << "the user side did not start\n" << rig.log("bench");
    return 1;
  }
  // Nobody is there to click the dialog: Mutter's own pointer does, as in
  // the tests.
  MutterScreen screen(rig.runtimeDir());
  MutterPointer pointer;
  if (!screen.failure().empty() || !pointer.failure().empty() || !allowInDialog(screen, pointer)) {
    std::cerr << "cannot grant the dialog\n";
    return 1;
  }
  if (user->line(120s) != "still done") {
    std::cerr << "the latency run failed\n" << rig.log("bench");
    return 1;
  }
  auto painter = rig.spawn({"foot", "--fullscreen", "yes", "xoq portal benchmark"}, "foot");
  std::this_thread::sleep_for(2s);
  user->send("go");
  if (user->line(std::chrono::seconds(seconds + 60)) != "printing done") {
    std::cerr << "the printing run failed\n" << rig.log("bench");
    return 1;
  }
  painter.reset();
  std::this_thread::sleep_for(1s);
  user->send("go");
  auto figures = user->line(std::chrono::seconds(seconds + 60));
  std::cout << "portal capture 1280x720@60 on headless GNOME: " << figures.value_or("no result")
            << "\n";
  return figures && figures->rfind("asked", 0) == 0 ? 0 : 1;
}
