// Single-write lines to standard output and the error stream.
#pragma once

#include <string_view>

namespace xoq::agent {

// Writes `text` and a line feed to standard output / the error stream in one
// write. Failures are ignored: the commands that care about their output
// write through their own buffer.
void print_line(std::string_view text);
void print_error_line(std::string_view text);

} // namespace xoq::agent
