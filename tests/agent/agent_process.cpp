#include "agent_process.hpp"

#include <algorithm>
#include <filesystem>

namespace xoq::agent::testing {

namespace {

std::vector<std::string> agent_argv(const std::vector<std::string> &args) {
  std::vector<std::string> argv{agent_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The NUL-separated parts of /proc/PID/cmdline and environ.
std::vector<std::string> proc_list(const std::filesystem::path &file) {
  return test_support::split_at(read_file(file), '\0');
}

bool contains(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

std::string agent_binary() {
  return std::string(XOQ_BIN_DIR) + "/xoq-agent";
}

RunResult run_agent(const std::vector<std::string> &args, const RunOptions &options) {
  return test_support::run_program(agent_argv(args), options);
}

pid_t start_agent(const std::vector<std::string> &args, const std::string &home,
                  const std::string &err_file) {
  return test_support::start_program(agent_argv(args), home, err_file);
}

std::vector<pid_t> find_run_processes(const std::string &home) {
  std::vector<pid_t> pids;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    auto args = proc_list(entry.path() / "cmdline");
    if (args.size() != 2 || !args[0].ends_with("xoq-agent") || args[1] != "run") {
      continue;
    }
    pid_t pid = std::stoi(name);
    if (contains(proc_list(entry.path() / "environ"), "HOME=" + home) && process_alive(pid)) {
      pids.push_back(pid);
    }
  }
  return pids;
}

} // namespace xoq::agent::testing
