// CPU time of processes, the figures of a capture run and the timed runs of
// our pipeline and of a peer program, as the capture benchmarks measure them.
#pragma once

#include "screen/platform/encoder.hpp"
#include "screen/platform/frame_source.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace xoq::bench {

double seconds(const timeval &t);

// User plus system time of `usage`, in seconds.
double cpuSeconds(const rusage &usage);

// User plus system CPU seconds of a running process; 0 when it cannot be read.
double processCpuSeconds(pid_t pid);

// `cpu` and `peerCpu` (a process watched beside, such as the display
// server) in seconds over `wall` seconds.
struct RunFigures {
  long frames = 0;
  double fps = 0;
  double cpuPerFrameMs = 0;
  double cores = 0;
  double peerCpuPerFrameMs = 0;
};
RunFigures runFigures(long frames, double wall, double cpu, double peerCpu);

// Our pipeline for `secs`: `source` feeding `encoder` with the session's rule
// (a newer frame replaces a waiting one; one encode at a time). Without an
// encoder the captured frames are counted and dropped. The encoder is
// destroyed before this returns, so no encode outlives the run. Fails with
// the source's start error.
std::expected<RunFigures, std::string> runPipeline(screen::FrameSource &source,
                                                   std::unique_ptr<screen::Encoder> encoder,
                                                   pid_t peer, double secs);

struct ChildRun {
  double wall = 0;
  double cpu = 0;
  double peerCpu = 0;
};

// Runs `args` with stdin and stdout on /dev/null and stderr on `stderrFd`
// (/dev/null when negative); `inChild` runs in the child before exec. With
// `interruptAfter` the child gets SIGINT after that many seconds, else it
// is waited for. Its start-up counts against its wall time.
ChildRun runChild(std::vector<std::string> args, pid_t peer, int stderrFd = -1,
                  std::optional<double> interruptAfter = std::nullopt,
                  const std::function<void()> &inChild = {});

} // namespace xoq::bench
