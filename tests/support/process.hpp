// Programs started by tests: a bounded run with its output captured, a
// background start, and what a running process holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace xoq::test_support {

struct RunResult {
  int status = -1; // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct RunOptions {
  // HOME for the child; without one the child has no HOME at all.
  std::optional<std::string> home;
  std::string cwd;
  std::chrono::milliseconds timeout{30000};
  // Stop reading standard output after this many bytes and close the pipe.
  std::optional<std::size_t> read_limit;
};

RunOptions in_home(const std::string &home);

// Runs argv[0] with standard input on /dev/null and both output streams
// captured, until it exits; killed once the timeout passes.
RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options);

// Starts argv[0] with HOME, standard input and output on /dev/null and the
// error stream appended to `err_file`; the caller must stop it (stop_process).
pid_t start_program(const std::vector<std::string> &argv, const std::string &home,
                    const std::string &err_file = "/dev/null");

// Whether `pid` exists and is not a zombie.
bool process_alive(pid_t pid);

// SIGKILL and reap.
void stop_process(pid_t pid);

// SIGKILL to a process that is not our child; waits (bounded) until it is
// gone or a zombie, reaping it when we are its parent or subreaper.
void kill_detached(pid_t pid);

// Entries of a folder, such as /proc/PID/fd; 0 when it cannot be read.
std::size_t count_entries(const std::string &folder);

// What a process holds that a leak would grow.
struct ProcessResources {
  std::size_t fds = 0;
  std::size_t threads = 0;
  bool operator==(const ProcessResources &) const = default;
};

ProcessResources resources_of(pid_t pid);

} // namespace xoq::test_support
