// xoq-export: prints the history store as OpenMetrics text.

#include "export/export.hpp"

#include <csignal>
#include <unistd.h>

int main(int argc, char **argv) {
  // A closed pipe shows up as EPIPE from write, ended quietly there.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return xoq::exporter::export_command(args, STDOUT_FILENO, STDERR_FILENO);
}
