// One test screen session: authentication, hello, and serving the app.
#pragma once

#include "agent/screen_test/input_log.hpp"
#include "agent/screen_test/message_channel.hpp"
#include "agent/screen_test/stream_encoder.hpp"
#include "agent/screen_test/test_pattern.hpp"
#include "common/fd.hpp"
#include "wire/frame_parser.hpp"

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
  // How much of the app's input may wait for the session.
  MessageChannel::Limits channel_limits;
};

// The opening exchange of one connection: its first complete frame must be
// `auth` with the token. Reads are fed one at a time, so many connections
// can be checked at once on non-blocking sockets.
class AuthCheck {
public:
  enum class Step { more, passed, left };

  explicit AuthCheck(std::string token);

  // One read of up to 4,096 bytes (nothing read counts as `more`). `left`:
  // the app closed before completing a frame; an error text ends the
  // connection ("bad token", "message of N bytes", "no token: …").
  std::expected<Step, std::string> read_from(int fd);

  // After `passed`: the parser with whatever incomplete frame followed.
  FrameParser parser() && { return std::move(parser_); }

private:
  std::string token_;
  FrameParser parser_;
};

// The error text of an app that did not complete `auth` in time.
std::string auth_timed_out();

// The test display, the only one offered.
Display test_display();

// COMPUTERNAME, else HOSTNAME, else "this computer".
std::string host_name_from_environment();

// Serves an authenticated connection: `hello`, then the session until the
// app leaves (success) or an error ends it (its text). The connection is
// shut down before returning, and the reader thread has ended.
std::expected<void, std::string> serve_authenticated(UniqueFd &socket, FrameParser parser,
                                                     InputLog log, TestPatternGenerator pattern,
                                                     const SessionEnv &env,
                                                     std::stop_token stop = {});

// Authenticates the connection (blocking, within the auth time-out), then
// serves it as above.
std::expected<void, std::string> run_test_screen_session(UniqueFd &socket, InputLog log,
                                                         TestPatternGenerator pattern,
                                                         const SessionEnv &env,
                                                         std::stop_token stop = {});

} // namespace xoq::agent
