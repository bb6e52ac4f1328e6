// The sampling loop and the agent's `run` command.
#pragma once

#include "agent/sampler.hpp"
#include "metrics/sample.hpp"
#include "metrics/store.hpp"

#include <expected>
#include <optional>
#include <string>

namespace xoq::agent {

// The state of the sampling loop: store, sampler, previous reading and the
// open minute.
class RunLoop {
public:
  RunLoop(Store store, Sampler sampler) : store_(std::move(store)), sampler_(std::move(sampler)) {}

  // One tick at wall-clock `now`: with monitoring on, a reading, and the
  // finished minute (if any) pushed into the store. The error is the store's.
  std::expected<void, std::string> tick(bool monitoring, double now);

  const Store &store() const { return store_; }

private:
  Store store_;
  Sampler sampler_;
  std::optional<Snapshot> prev_;
  MinuteAccumulator minute_;
};

// Wall-clock seconds since the epoch with fraction; 0 before the epoch.
double wall_clock_now();

// `xoq-agent run`: holds the lock and samples every ten seconds; returns only
// when another agent holds the lock (0) or the store cannot be opened (1).
int run_command();

} // namespace xoq::agent
