#include "agent/screen_test/screen_test.hpp"

namespace xoq::agent {

int screen_test_command(const std::optional<std::string> &) { return 1; }

} // namespace xoq::agent
