// Helpers for tests that start the built xoq-screen: a temporary folder, a
// running server on a socket of its own, bounded runs of the command line.
#pragma once

#include "probe/child_process.hpp"
#include "probe/client.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace xoq::screen::testing {

using namespace std::chrono_literals;

// Generous: the tests run in parallel on loaded machines and under sanitizers.
inline constexpr std::chrono::milliseconds patience = 20s;

using test_support::file_lines;
using test_support::read_file;

// Short, for socket paths inside it.
class TempDir : public test_support::TempDir {
public:
  TempDir() : test_support::TempDir("xoqs") {}
};

std::string screen_binary();

struct RunResult {
  int status = -1; // exit status (128 + signal), or -1 when it did not exit in time
  std::vector<std::string> out;
};

// Runs xoq-screen with `args` (HOME set to `home`) until it exits.
RunResult run_screen(const std::vector<std::string> &args, const std::string &home);

// A running `xoq-screen serve …`, killed when dropped.
class Server {
public:
  // Starts xoq-screen with `args` after `serve`, without DISPLAY, and waits
  // for its listening line. `shellPrefix`, when given, runs it through /bin/sh after that text
  // (for example "umask 000;").
  static std::expected<Server, std::string> start(const std::vector<std::string> &args,
                                                  const std::string &home,
                                                  const std::string &shellPrefix = "");

  probe::ChildProcess &process() { return process_; }
  const std::string &listeningLine() const { return listening_; }

private:
  Server(probe::ChildProcess process, std::string listening)
      : process_(std::move(process)), listening_(std::move(listening)) {}
  probe::ChildProcess process_;
  std::string listening_;
};

// A test-pattern, dry-run server in `dir` on dir/s.sock with log dir/input.log.
struct PatternServer {
  explicit PatternServer(const TempDir &dir);
  std::string socket;
  std::string log;
  std::optional<Server> server;
};

// Polls `condition` until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()> &condition,
                       std::chrono::milliseconds timeout = patience) {
  return test_support::wait_until(condition, timeout);
}

// A request with the given fps and codec at scale 1 and 2000 kbps.
StartRequest start_request(std::int64_t fps, bool hevc);

} // namespace xoq::screen::testing
