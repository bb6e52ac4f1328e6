// A private X server per test and the small process helpers the tests use
// to drive real X clients against it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace xoq::x11::testing {

using namespace std::chrono_literals;

struct CommandResult {
  int status = -1; // exit status, or -1 when it did not end in time
  std::string out;
};

// Runs `argv` with DISPLAY set to `display`, waiting at most `timeout`
// (killed after that). Standard error is dropped.
CommandResult run(const std::vector<std::string> &argv, const std::string &display,
                  std::chrono::milliseconds timeout = 20s);

// A process left running until stop() or destruction (SIGTERM, then reaped).
class Child {
public:
  Child() = default;
  Child(const std::vector<std::string> &argv, const std::string &display);
  Child(Child &&o) noexcept;
  Child &operator=(Child &&o) noexcept;
  ~Child();
  pid_t pid() const { return pid_; }
  // True when it has ended; `status` then holds its exit status.
  bool ended(int *status = nullptr);
  void stop();

private:
  pid_t pid_ = -1;
};

// Xvfb on a display number of its own choosing (-displayfd), 1920x1080x24,
// with key auto-repeat off.
class Xvfb {
public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb &) = delete;
  Xvfb &operator=(const Xvfb &) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string &display() const { return display_; }
  pid_t pid() const { return pid_; }
  void kill(); // SIGKILL, as a crash would

private:
  pid_t pid_ = -1;
  std::string display_;
};

// Polls `done` every 20 ms until it holds or `timeout` passes.
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout = 10s);

} // namespace xoq::x11::testing
