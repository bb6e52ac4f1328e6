#include "capture_run.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace xoq::bench {

using Clock = std::chrono::steady_clock;

double seconds(const timeval &t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpuSeconds(const rusage &usage) {
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The command name may hold spaces and parentheses; the fields follow the last ')'.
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

RunFigures runFigures(long frames, double wall, double cpu, double peerCpu) {
  RunFigures f;
  f.frames = frames;
  f.fps = wall > 0 ? static_cast<double>(frames) / wall : 0;
  f.cpuPerFrameMs = frames ? cpu / static_cast<double>(frames) * 1000 : 0;
  f.cores = wall > 0 ? cpu / wall : 0;
  f.peerCpuPerFrameMs = frames ? peerCpu / static_cast<double>(frames) * 1000 : 0;
  return f;
}

namespace {

double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

// The latest captured frame waits for the one encode in progress.
class Pump {
public:
  explicit Pump(screen::Encoder *encoder) : encoder_(encoder) {}

  void deliver(screen::Frame f) {
    {
      std::lock_guard lock(mutex_);
      waiting_ = std::move(f);
    }
    next();
  }

  long frames() const { return done_.load(); }

private:
  void next() {
    if (!encoder_) {
      std::lock_guard lock(mutex_);
      if (waiting_) {
        waiting_.reset();
        ++done_; // captured, encoded to nothing
      }
      return;
    }
    screen::Frame frame;
    {
      std::lock_guard lock(mutex_);
      if (encoding_ || !waiting_) {
        return;
      }
      frame = std::move(*waiting_);
      waiting_.reset();
      encoding_ = true;
    }
    auto pts = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
    encoder_->encode(std::move(frame), pts.count(), keyframe_.exchange(false),
                     [this](std::optional<screen::EncoderOutput> out) {
                       if (out) {
                         ++done_;
                       }
                       {
                         std::lock_guard lock(mutex_);
                         encoding_ = false;
                       }
                       next();
                     });
  }

  screen::Encoder *encoder_;
  std::mutex mutex_;
  std::optional<screen::Frame> waiting_;
  bool encoding_ = false;
  std::atomic<long> done_{0};
  std::atomic<bool> keyframe_{true};
  Clock::time_point start_ = Clock::now();
};

} // namespace

std::expected<RunFigures, std::string> runPipeline(screen::FrameSource &source,
                                                   std::unique_ptr<screen::Encoder> encoder,
                                                   pid_t peer, double secs) {
  Pump pump(encoder.get());
  const double cpuBefore = ownCpuSeconds();
  const double peerBefore = processCpuSeconds(peer);
  const auto began = Clock::now();
  auto ok = source.start([&](screen::Frame f) { pump.deliver(std::move(f)); },
                         [](std::string why) { fmt::print("{}\n", why); });
  if (!ok) {
    return std::unexpected(ok.error());
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  source.stop();
  const long frames = pump.frames();
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  const double cpu = ownCpuSeconds() - cpuBefore;
  const double peerCpu = processCpuSeconds(peer) - peerBefore;
  encoder.reset(); // waits for the encode in progress, which calls back into the pump
  return runFigures(frames, wall, cpu, peerCpu);
}

ChildRun runChild(std::vector<std::string> args, pid_t peer, int stderrFd,
                  std::optional<double> interruptAfter, const std::function<void()> &inChild) {
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const double peerBefore = processCpuSeconds(peer);
  const auto began = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(stderrFd >= 0 ? stderrFd : null, 2);
    if (inChild) {
      inChild();
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) {
    return {};
  }
  if (interruptAfter) {
    std::this_thread::sleep_for(std::chrono::duration<double>(*interruptAfter));
    kill(pid, SIGINT);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.wall = std::chrono::duration<double>(Clock::now() - began).count();
  run.cpu = cpuSeconds(usage);
  run.peerCpu = processCpuSeconds(peer) - peerBefore;
  return run;
}

} // namespace xoq::bench
