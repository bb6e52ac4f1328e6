// Ending the agent on a condition it treats as impossible.
#pragma once

#include <string_view>

namespace xoq::agent {

// Ends the process after a condition the program treats as impossible: one
// report line on the error stream, exit status 101.
[[noreturn]] void internal_failure(std::string_view what);

} // namespace xoq::agent
