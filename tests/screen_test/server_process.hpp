// A real `xoq-agent screen-test` process in a temporary folder, for the
// end-to-end tests.
#pragma once

#include "probe/child_process.hpp"
#include "probe/client.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace xoq::testing {

using namespace std::chrono_literals;

class ScreenTestProcess {
public:
  // Starts the server; with `input_log` the log (and its clipboard file)
  // lives in the temporary folder.
  // With `address_space_kib`, the server runs under that RLIMIT_AS (set by
  // the shell before it executes the server).
  explicit ScreenTestProcess(bool input_log = true,
                             std::optional<std::size_t> address_space_kib = std::nullopt)
      : dir(temp_dir.path()), log_path(dir + "/in.log"), clipboard_path(log_path + ".clipboard") {
    probe::SpawnOptions spawn;
    spawn.argv = {std::string(XOQ_BIN_DIR) + "/xoq-agent", "screen-test"};
    if (input_log) {
      spawn.argv.insert(spawn.argv.end(), {"--input-log", log_path});
    }
    if (address_space_kib) {
      std::string command = "ulimit -v " + std::to_string(*address_space_kib) + " && exec";
      for (const auto &a : spawn.argv) {
        command += " '" + a + "'";
      }
      spawn.argv = {"/bin/sh", "-c", command};
    }
    spawn.env = {
        {"HOME", dir}, {"HOSTNAME", std::string("xoq-test-host")}, {"COMPUTERNAME", std::nullopt}};
    auto child = probe::ChildProcess::spawn(spawn);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    process.emplace(std::move(*child));
    auto line = process->next_line(probe::ChildProcess::Stream::out, 10s);
    if (!line) {
      ADD_FAILURE() << "no announcement: " << line.error();
      return;
    }
    announcement_line = *line;
    auto a = probe::parse_announcement(*line);
    if (!a) {
      ADD_FAILURE() << a.error();
      return;
    }
    port = a->port;
    token = a->token;
  }

  probe::Client connect_raw() {
    auto c = probe::Client::connect_tcp(port);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }

  std::optional<probe::Connection> connect(std::chrono::milliseconds timeout = 5s) {
    auto c = probe::connect_screen_test(port, token, timeout);
    EXPECT_TRUE(c) << c.error();
    if (!c) {
      return std::nullopt;
    }
    return std::move(*c);
  }

  // Waits for a standard error line equal to `line`.
  bool saw_error_line(const std::string &line, std::chrono::milliseconds timeout = 10s) {
    return process
        ->wait_for_line(
            probe::ChildProcess::Stream::err, [&line](const std::string &l) { return l == line; },
            timeout)
        .has_value();
  }

  std::vector<std::string> log_lines() const { return test_support::file_lines(log_path); }

  // Polls the input log until it holds `count` lines.
  std::vector<std::string> wait_log_lines(std::size_t count,
                                          std::chrono::milliseconds timeout = 10s) const {
    std::vector<std::string> lines;
    test_support::wait_until(
        [&] {
          lines = log_lines();
          return lines.size() >= count;
        },
        timeout);
    return lines;
  }

  // First, so it is removed last, after the process has gone.
  test_support::TempDir temp_dir{"xoq-screen-test"};
  std::string dir;
  std::string log_path;
  std::string clipboard_path;
  std::optional<probe::ChildProcess> process;
  std::string announcement_line;
  std::uint16_t port = 0;
  std::string token;
};

} // namespace xoq::testing
