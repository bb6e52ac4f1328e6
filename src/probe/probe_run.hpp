// One run of xoq-probe: connect, announce, stream, summarise.
#pragma once

#include "probe/options.hpp"

#include <functional>
#include <string>

namespace xoq::probe {

struct ProbeOutput {
  std::function<void(const std::string &)> line;  // standard output
  std::function<void(const std::string &)> error; // standard error
};

// Runs the probe; the exit status (0 success, 1 failure).
int run_probe(const ProbeOptions &options, const ProbeOutput &output);

// The value below which `share` (0..1) of the sorted values lie, by the
// nearest-rank rule; 0 for no values.
double percentile(std::vector<double> values, double share);

} // namespace xoq::probe
