#include "agent/cli.hpp"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  // A closed pipe or socket must come back as a write error, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return xoq::agent::dispatch(args);
}
