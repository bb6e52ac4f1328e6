#include "agent/screen_test/listener.hpp"

#include "common/error.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <fmt/core.h>

namespace xoq::agent {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kAcceptPeriod = 100ms;

void say(const ListenerConfig &config, const std::string &line) {
  if (config.session.error_line) {
    config.session.error_line(line);
  }
}

bool set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A connection that passed `auth` and waits for the session slot.
struct Admitted {
  UniqueFd conn;
  FrameParser parser;
  InputLog log;
};

// The lobby's hand-over of authenticated connections to the session thread.
class AdmittedQueue {
public:
  void push(Admitted a) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(a));
    }
    ready_.notify_one();
  }

  std::optional<Admitted> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    Admitted a = std::move(items_.front());
    items_.pop_front();
    return a;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Admitted> items_;
};

// A connection whose first frame has not arrived yet.
struct Pending {
  UniqueFd conn;
  InputLog log;
  AuthCheck check;
  Clock::time_point deadline;
};

// Accepts connections and checks their `auth` side by side, so silent or
// slow connections cannot keep an honest app from the session slot. Only a
// bounded number wait for their first frame or for the slot; beyond that,
// new connections wait in the backlog.
class Lobby {
public:
  Lobby(int listen_fd, const ListenerConfig &config, AdmittedQueue &admitted)
      : listen_fd_(listen_fd), config_(config), admitted_(admitted) {}

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const bool accepting = may_accept();
      std::vector<pollfd> fds;
      fds.push_back({listen_fd_, static_cast<short>(accepting ? POLLIN : 0), 0});
      for (const auto &p : pending_) {
        fds.push_back({p.conn.get(), POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), poll_timeout());
      std::size_t i = 1;
      for (auto it = pending_.begin(); it != pending_.end(); ++i) {
        it = fds[i].revents != 0 ? read_auth(it) : std::next(it);
      }
      expire();
      if (accepting && (fds[0].revents & POLLIN) != 0) {
        accept_waiting();
      }
    }
  }

private:
  bool may_accept() { return pending_.size() < kMaxPendingAuth && admitted_.size() < kMaxAdmitted; }

  int poll_timeout() const {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptPeriod);
    const auto now = Clock::now();
    for (const auto &p : pending_) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now));
    }
    return static_cast<int>(std::max(wait, 0ms).count());
  }

  void accept_waiting() {
    while (may_accept()) {
      UniqueFd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn) {
        admit(std::move(conn));
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        say(config_, fmt::format("screen accept: {}", last_os_error()));
        std::this_thread::sleep_for(1s);
      }
      return;
    }
  }

  // Every connection gets its input log at once, as before, and its own
  // five seconds to authenticate from now.
  void admit(UniqueFd conn) {
    int one = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto log = InputLog::open(config_.input_log_path, config_.clipboard_path);
    if (!log) {
      say(config_, "screen: " + log.error());
      const Bytes frame = Wire::frame(Wire::error, log.error());
      (void)::send(conn.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
      return;
    }
    say(config_, "screen: app connected");
    pending_.push_back(Pending{std::move(conn), std::move(*log), AuthCheck(config_.session.token),
                               Clock::now() + config_.session.auth_timeout});
  }

  std::list<Pending>::iterator read_auth(std::list<Pending>::iterator it) {
    auto step = it->check.read_from(it->conn.get());
    if (step && *step == AuthCheck::Step::more) {
      return std::next(it);
    }
    if (step && *step == AuthCheck::Step::passed) {
      admitted_.push(
          Admitted{std::move(it->conn), std::move(it->check).parser(), std::move(it->log)});
    } else if (!step) {
      say(config_, "screen session: " + step.error());
    }
    // A refused connection is closed without a word to the app.
    return pending_.erase(it);
  }

  void expire() {
    const auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      say(config_, "screen session: " + auth_timed_out());
      it = pending_.erase(it);
    }
  }

  int listen_fd_;
  const ListenerConfig &config_;
  AdmittedQueue &admitted_;
  std::list<Pending> pending_;
};

void serve_admitted(Admitted a, const ListenerConfig &config, std::stop_token stop) {
  set_blocking(a.conn.get());
  auto ended = serve_authenticated(a.conn, std::move(a.parser), std::move(a.log),
                                   TestPatternGenerator(), config.session, stop);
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
  AdmittedQueue admitted;
  Lobby lobby(listen_fd, config, admitted);
  std::jthread lobby_thread([&lobby](std::stop_token s) { lobby.run(s); });
  while (!stop.stop_requested()) {
    if (auto next = admitted.pop(kAcceptPeriod)) {
      serve_admitted(std::move(*next), config, stop);
    }
  }
}

} // namespace xoq::agent
