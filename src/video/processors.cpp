#include "video/processors.hpp"

#include <sched.h>

namespace xoq::video {

std::optional<unsigned> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return std::nullopt;
  }
  const int count = CPU_COUNT(&set);
  if (count <= 0) {
    return std::nullopt;
  }
  return static_cast<unsigned>(count);
}

} // namespace xoq::video
