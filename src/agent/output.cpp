#include "agent/output.hpp"

#include "common/fd.hpp"

#include <string>
#include <unistd.h>

namespace xoq::agent {

namespace {

void write_line(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  (void)write_all(fd, line.data(), line.size());
}

} // namespace

void print_line(std::string_view text) {
  write_line(STDOUT_FILENO, text);
}

void print_error_line(std::string_view text) {
  write_line(STDERR_FILENO, text);
}

} // namespace xoq::agent
