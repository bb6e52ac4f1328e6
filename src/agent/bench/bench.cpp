#include "agent/bench/bench.hpp"

namespace xoq::agent {

int bench_command(const std::optional<std::string> &, const std::optional<std::string> &,
                  const std::optional<std::string> &, const std::optional<std::string> &) {
  return 1;
}

} // namespace xoq::agent
