#include "agent/run.hpp"

#include "agent/config.hpp"
#include "agent/home.hpp"
#include "agent/output.hpp"
#include "common/fs.hpp"
#include "common/version.hpp"

#include <cerrno>
#include <ctime>
#include <fmt/format.h>
#include <malloc.h>

namespace xoq::agent {

namespace {

constexpr std::time_t kTickSeconds = 10;

// The full period, resumed after a signal interrupts it.
void sleep_tick() {
  timespec left{kTickSeconds, 0};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

} // namespace

std::expected<void, std::string> RunLoop::tick(bool monitoring, double now) {
  if (!monitoring) {
    return {};
  }
  auto sample = derive_sample(prev_, sampler_.snapshot(now));
  if (!sample) {
    return {};
  }
  auto minute = minute_.push(*sample);
  if (!minute) {
    return {};
  }
  return store_.push(Tier::m1, *minute);
}

double wall_clock_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) {
    return 0.0;
  }
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int run_command() {
  // Tier file reads and prune rewrites need large buffers for a moment; keep
  // them out of the heap so they go back to the system when freed, instead
  // of lingering in a process that lives for months.
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  std::string home = home_dir();
  auto lock = acquire_lock(join_path(home, "agent.lock"));
  if (!lock) {
    print_error_line("xoq-agent is already running");
    return 0;
  }
  std::string metrics = join_path(home, "metrics");
  auto store = Store::open(metrics);
  if (!store) {
    print_error_line(fmt::format("cannot open {}: {}", metrics, store.error()));
    return 1;
  }
  if (auto rebuilt = store->rebuild_rollups(); !rebuilt) {
    print_error_line(fmt::format("store: {}", rebuilt.error()));
  }
  // Loading the tier files leaves many small freed blocks behind.
  ::malloc_trim(0);
  RunLoop loop(std::move(*store), Sampler());
  print_error_line(fmt::format("xoq-agent {} running, data in {}", kVersion, home));
  for (;;) {
    bool monitoring = load_config().monitoring;
    if (auto pushed = loop.tick(monitoring, wall_clock_now()); !pushed) {
      print_error_line(fmt::format("store: {}", pushed.error()));
    }
    sleep_tick();
  }
}

} // namespace xoq::agent
