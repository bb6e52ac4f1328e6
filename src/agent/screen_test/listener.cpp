#include "agent/screen_test/listener.hpp"

#include "common/error.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include <fmt/core.h>

namespace xoq::agent {
namespace {

using namespace std::chrono_literals;

void say(const ListenerConfig &config, const std::string &line) {
  if (config.session.error_line) {
    config.session.error_line(line);
  }
}

bool set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void serve_connection(UniqueFd conn, const ListenerConfig &config, std::stop_token stop) {
  set_blocking(conn.get());
  int one = 1;
  ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto log = InputLog::open(config.input_log_path, config.clipboard_path);
  if (!log) {
    say(config, "screen: " + log.error());
    const Bytes frame = Wire::frame(Wire::error, log.error());
    (void)::send(conn.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
    return;
  }
  say(config, "screen: app connected");
  auto ended =
      run_test_screen_session(conn, std::move(*log), TestPatternGenerator(), config.session, stop);
  if (!ended) {
    say(config, "screen session: " + ended.error());
  }
}

} // namespace

std::expected<LoopbackListener, std::string> open_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(last_os_error());
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return std::unexpected(last_os_error());
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(last_os_error());
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    return std::unexpected(last_os_error());
  }
  return LoopbackListener{std::move(fd), ntohs(addr.sin_port)};
}

void serve_test_screen(int listen_fd, const ListenerConfig &config, std::stop_token stop) {
  while (!stop.stop_requested()) {
    UniqueFd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) {
      serve_connection(std::move(conn), config, stop);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Waiting in poll instead of a plain sleep picks a new connection up
      // at once; the period stays the upper bound.
      pollfd p{listen_fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    say(config, fmt::format("screen accept: {}", last_os_error()));
    std::this_thread::sleep_for(1s);
  }
}

} // namespace xoq::agent
