#pragma once

#include "agent/screen_test/input_log.hpp"
#include "agent/screen_test/stream_encoder.hpp"
#include "agent/screen_test/test_pattern.hpp"
#include "common/fd.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

namespace xoq::agent {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
using LineSink = std::function<void(const std::string &)>;

// What the session runs with besides its connection.
struct SessionEnv {
  std::string token;
  std::string host_name;
  EncoderFactory make_encoder;
  // The session's clock for pacing, statistics and the clipboard period.
  SteadyNow now = [] { return std::chrono::steady_clock::now(); };
  // Where the session's own lines go (standard error in the program).
  LineSink error_line;
  // How long the app has to complete its `auth` frame.
  std::chrono::milliseconds auth_timeout{5000};
};

// The test display, the only one offered.
Display test_display();

// COMPUTERNAME, else HOSTNAME, else "this computer".
std::string host_name_from_environment();

// Serves one connection until the app leaves (success) or an error ends the
// session (its text). The connection is shut down before returning, and the
// reader thread has ended.
std::expected<void, std::string> run_test_screen_session(UniqueFd &socket, InputLog log,
                                                         TestPatternGenerator pattern,
                                                         const SessionEnv &env,
                                                         std::stop_token stop = {});

} // namespace xoq::agent
