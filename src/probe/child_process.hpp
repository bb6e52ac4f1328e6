// Starting a program with its standard output and error captured line by
// line, for the probe's --spawn and for end-to-end tests.
#pragma once

#include "common/fd.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace xoq::probe {

struct SpawnOptions {
  std::vector<std::string> argv; // argv[0] is the program path
  // Variables set (or, with an empty optional, removed) on top of ours.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Keep our standard error instead of capturing the child's.
  bool inherit_stderr = false;
  // The child is killed when the thread that started it ends.
  bool kill_with_parent = false;
};

// A child process whose output lines are collected by a thread of ours, so
// the child never blocks on a full pipe. Killed and reaped when dropped.
class ChildProcess {
public:
  enum class Stream { out, err };

  static std::expected<ChildProcess, std::string> spawn(const SpawnOptions &options);

  ChildProcess(ChildProcess &&) noexcept;
  ChildProcess &operator=(ChildProcess &&) = delete;
  ~ChildProcess();

  pid_t pid() const;

  // The next line of the stream not yet taken (without its newline); an
  // error at the end of the stream or after `timeout`.
  std::expected<std::string, std::string> next_line(Stream stream,
                                                    std::chrono::milliseconds timeout);
  // The first line of the stream (taken or not) that `match` accepts,
  // waiting up to `timeout`.
  std::expected<std::string, std::string>
  wait_for_line(Stream stream, const std::function<bool(const std::string &)> &match,
                std::chrono::milliseconds timeout);
  // Every line of the stream so far.
  std::vector<std::string> lines(Stream stream) const;

  // Waits up to `timeout` for the child to end by itself; its wait status.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Sends `signal` and reaps the child; its wait status.
  int kill_and_wait(int signal);

private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

} // namespace xoq::probe
