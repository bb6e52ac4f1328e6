#pragma once

// Helpers for tests that start the built xoq-agent: temporary folders, a
// bounded run with captured output, and polling for a condition.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace xoq::agent::testing {

// A fresh folder under TMPDIR, removed with everything in it at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

std::string agent_binary();

struct RunResult {
  int status = -1; // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct RunOptions {
  // HOME for the child; nothing unsets it.
  std::optional<std::string> home;
  std::string cwd;
  std::chrono::milliseconds timeout{30000};
  // Stop reading standard output after this many bytes and close the pipe.
  std::optional<std::size_t> read_limit;
};

RunOptions in_home(const std::string &home);

// Runs xoq-agent with `args`, waits for it (killing it after the timeout).
RunResult run_agent(const std::vector<std::string> &args, const RunOptions &options);

// Starts xoq-agent with `args` and HOME, standard input and output on
// /dev/null, the error stream appended to `err_file` (or /dev/null), and
// returns its pid; the caller must stop it (stop_process).
pid_t start_agent(const std::vector<std::string> &args, const std::string &home,
                  const std::string &err_file = "/dev/null");

// Pids of the `xoq-agent run` processes whose HOME is `home`.
std::vector<pid_t> find_run_processes(const std::string &home);

// Whether `pid` exists and is not a zombie.
bool process_alive(pid_t pid);

// SIGKILL to a process that is not our child; waits (bounded) until it is
// gone or a zombie, reaping it when we are its parent or subreaper.
void kill_detached(pid_t pid);

// SIGKILL and reap.
void stop_process(pid_t pid);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()> &condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
bool exists(const std::string &path);

} // namespace xoq::agent::testing
