#include "agent/cli.hpp"
#include "agent/internal_failure.hpp"

#include <csignal>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  // A closed pipe or socket must come back as a write error, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return xoq::agent::dispatch(args);
  } catch (const std::exception &e) {
    // Only allocation failures and the like get here.
    xoq::agent::internal_failure(e.what());
  }
}
