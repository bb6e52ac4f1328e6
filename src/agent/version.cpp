#include "agent/version.hpp"

#include "agent/output.hpp"
#include "common/version.hpp"

namespace xoq::agent {

int version_command() {
  print_line(kVersion);
  return 0;
}

} // namespace xoq::agent
