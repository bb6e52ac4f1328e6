#include "wire/fault.hpp"

#include <cstdio>
#include <cstdlib>

namespace xoq::wire_detail {

void fault(const char *what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

} // namespace xoq::wire_detail
