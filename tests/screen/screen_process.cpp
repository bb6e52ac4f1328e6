#include "screen_process.hpp"

#include "support/process.hpp"

#include <csignal>
#include <stdexcept>

namespace xoq::screen::testing {
namespace {

// A server that goes away mid-write must fail the write, not end the tests.
const bool ignoringSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

} // namespace

std::string screen_binary() {
  return std::string(XOQ_BIN_DIR) + "/xoq-screen";
}

RunResult run_screen(const std::vector<std::string> &args, const std::string &home) {
  std::vector<std::string> argv{screen_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto options = test_support::in_home(home);
  options.timeout = patience;
  const auto run = test_support::run_program(argv, options);
  return {run.timed_out ? -1 : run.status, test_support::split_lines(run.out)};
}

std::expected<Server, std::string> Server::start(const std::vector<std::string> &args,
                                                 const std::string &home,
                                                 const std::string &shellPrefix) {
  probe::SpawnOptions options;
  if (shellPrefix.empty()) {
    options.argv = {screen_binary(), "serve"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
  } else {
    std::string command = shellPrefix + " exec '" + screen_binary() + "' serve";
    for (const auto &a : args) {
      command += " '" + a + "'";
    }
    options.argv = {"/bin/sh", "-c", command};
  }
  options.env.emplace_back("HOME", home);
  // No desktop: what a session reports must not depend on the runner's.
  options.env.emplace_back("DISPLAY", std::nullopt);
  options.inherit_stderr = true;
  options.kill_with_parent = true;
  auto child = probe::ChildProcess::spawn(options);
  if (!child) {
    return std::unexpected(child.error());
  }
  auto line = child->wait_for_line(
      probe::ChildProcess::Stream::out,
      [](const std::string &l) { return l.starts_with("xoq-screen listening on "); }, patience);
  if (!line) {
    return std::unexpected("no listening line: " + line.error());
  }
  return Server(std::move(*child), *line);
}

PatternServer::PatternServer(const TempDir &dir)
    : socket(dir.file("s.sock")), log(dir.file("input.log")) {
  auto s =
      Server::start({"--socket", socket, "--test-pattern", "--dry-run-input", log}, dir.path());
  if (!s) {
    throw std::runtime_error(s.error());
  }
  server.emplace(std::move(*s));
}

StartRequest start_request(std::int64_t fps, bool hevc) {
  return StartRequest{1, 1.0, fps, 2000, hevc};
}

} // namespace xoq::screen::testing
