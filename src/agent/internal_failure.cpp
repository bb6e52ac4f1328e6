#include "agent/internal_failure.hpp"

#include "agent/output.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace xoq::agent {

void internal_failure(std::string_view what) {
  print_error_line(fmt::format("xoq-agent: internal failure: {}", what));
  std::_Exit(101);
}

} // namespace xoq::agent
