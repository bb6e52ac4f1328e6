#include "screen_process.hpp"

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace xoq::screen::testing {
namespace {

// A server that goes away mid-write must fail the write, not end the tests.
const bool ignoringSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

} // namespace

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xoqs-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string screen_binary() {
  return std::string(XOQ_BIN_DIR) + "/xoq-screen";
}

RunResult run_screen(const std::vector<std::string> &args, const std::string &home) {
  probe::SpawnOptions options;
  options.argv.push_back(screen_binary());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env.emplace_back("HOME", home);
  options.kill_with_parent = true;
  auto child = probe::ChildProcess::spawn(options);
  if (!child) {
    return {};
  }
  RunResult result;
  auto status = child->wait_exit(patience);
  if (status && WIFEXITED(*status)) {
    result.status = WEXITSTATUS(*status);
  }
  // The reading thread may still be taking the last line.
  std::this_thread::sleep_for(50ms);
  result.out = child->lines(probe::ChildProcess::Stream::out);
  return result;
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

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> file_lines(const std::string &path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

StartRequest start_request(std::int64_t fps, bool hevc) {
  return StartRequest{1, 1.0, fps, 2000, hevc};
}

} // namespace xoq::screen::testing
