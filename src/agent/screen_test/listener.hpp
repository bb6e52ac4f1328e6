// The test screen server's loopback listener and its accept loop.
#pragma once

#include "agent/screen_test/session.hpp"
#include "common/fd.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

namespace xoq::agent {

// A listening TCP socket on 127.0.0.1 with the port the system chose.
struct LoopbackListener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 port 0 (address reuse on, backlog 128, non-blocking).
std::expected<LoopbackListener, std::string> open_loopback_listener();

struct ListenerConfig {
  std::string input_log_path = "/dev/null";
  std::optional<std::string> clipboard_path;
  SessionEnv session;
};

// At most this many accepted connections wait for their `auth` at once,
// and at most this many authenticated ones wait for the session slot;
// beyond either, connections wait in the backlog.
inline constexpr std::size_t kMaxPendingAuth = 16;
inline constexpr std::size_t kMaxAdmitted = 16;

// Accepts connections and authenticates them side by side on a thread of
// its own; serves the authenticated ones one at a time, in the order they
// passed, until `stop` is requested (checked at least every 100 ms between
// sessions and every 50 ms within one).
void serve_test_screen(int listen_fd, const ListenerConfig &config, std::stop_token stop);

} // namespace xoq::agent
