// The agent's `bench` command.
#pragma once

#include <optional>
#include <string>

namespace xoq::agent {

// `xoq-agent bench [--width N] [--height N] [--threads N] [--slice N]`:
// times the software encoder and prints one result line; returns the exit
// status.
int bench_command(const std::optional<std::string> &width, const std::optional<std::string> &height,
                  const std::optional<std::string> &threads,
                  const std::optional<std::string> &slice);

} // namespace xoq::agent
