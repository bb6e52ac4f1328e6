#pragma once

// Helpers for tests that start the built xoq-agent; the generic ones come
// from the shared test support.

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace xoq::agent::testing {

using test_support::in_home;
using test_support::kill_detached;
using test_support::path_exists;
using test_support::process_alive;
using test_support::read_file;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::stop_process;
using test_support::wait_until;
using test_support::write_file;

class TempDir : public test_support::TempDir {
public:
  TempDir() : test_support::TempDir("xoq-agent-test") {}
};

std::string agent_binary();

// Runs xoq-agent with `args`, waits for it (killing it after the timeout).
RunResult run_agent(const std::vector<std::string> &args, const RunOptions &options);

// Starts xoq-agent with `args` and HOME, standard input and output on
// /dev/null, the error stream appended to `err_file` (or /dev/null), and
// returns its pid; the caller must stop it (stop_process).
pid_t start_agent(const std::vector<std::string> &args, const std::string &home,
                  const std::string &err_file = "/dev/null");

// Pids of the `xoq-agent run` processes whose HOME is `home`.
std::vector<pid_t> find_run_processes(const std::string &home);

} // namespace xoq::agent::testing
