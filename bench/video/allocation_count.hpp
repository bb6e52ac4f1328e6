// Counts of every allocation through operator new in the process, for
// benchmarks that report allocations per frame.
#pragma once

#include <cstddef>

namespace xoq::bench {

std::size_t allocation_calls();
std::size_t allocated_bytes();

} // namespace xoq::bench
