// Apps that flood the server with input or connect and say nothing: the
// server stays small, keeps streaming and serves the next honest app at once.
#include "server_process.hpp"

#include "wire/input.hpp"
#include "wire/video.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace xoq::testing {
namespace {

using probe::Client;
using Clock = std::chrono::steady_clock;

// Far above what the server needs to stream (it reserves about 0.6 GiB of
// address space for its threads), far below what an unbounded input queue
// reaches in a second of flooding.
constexpr std::size_t kAddressSpaceKib = 1536 * 1024;

std::optional<std::size_t> address_space_limit() {
#if defined(__SANITIZE_ADDRESS__)
  return std::nullopt; // the sanitizer's shadow memory needs terabytes
#else
  return kAddressSpaceKib;
#endif
}

// A field of /proc/PID/status in KiB ("VmHWM", "VmPeak"); 0 when missing.
std::size_t status_kib(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      return std::stoul(line.substr(field.size() + 1));
    }
  }
  return 0;
}

int milliseconds_since(Clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Writes `start`, then key messages as fast as the server takes them, with
// the acknowledgements the receiving side asks for slipped in between whole
// messages. The socket is the connection's only writer.
class Flooder {
public:
  explicit Flooder(int fd) : fd_(fd) {
    for (std::uint64_t i = 0; i < 256; ++i) {
      const Bytes f = Wire::frame(Wire::key, KeyPayload{0, true, i}.encoded());
      keys_.insert(keys_.end(), f.begin(), f.end());
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Flooder() {
    stop_ = true;
    thread_.join();
  }

  void ack(std::uint32_t frame) {
    std::lock_guard lock(mutex_);
    acks_.push_back(frame);
  }
  std::uint64_t keys_sent() const { return keys_sent_; }

private:
  void run() {
    const Bytes start = Wire::json(Wire::start, StartRequest{1, 0.5, 30, 2000, false}).value();
    if (!send_all(start)) {
      return;
    }
    while (!stop_) {
      if (!send_all(pending_acks()) || !send_all(keys_)) {
        return;
      }
      keys_sent_ += 256;
    }
  }

  Bytes pending_acks() {
    std::lock_guard lock(mutex_);
    Bytes out;
    for (std::uint32_t f : acks_) {
      const Bytes a = Wire::frame(Wire::ack, AckPayload{f}.encoded());
      out.insert(out.end(), a.begin(), a.end());
    }
    acks_.clear();
    return out;
  }

  // False once stopped or the server is gone.
  bool send_all(const Bytes &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 100) == 0) {
        if (stop_) {
          return false;
        }
        continue;
      }
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return errno == EAGAIN && !stop_;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  Bytes keys_;
  std::mutex mutex_;
  std::vector<std::uint32_t> acks_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> keys_sent_{0};
  std::thread thread_;
};

TEST(ScreenTestFlood, AKeyFloodLeavesTheServerSmallStreamingAndReadyForTheNextApp) {
  ScreenTestProcess server(false, address_space_limit());
  ASSERT_NE(server.port, 0);
  const pid_t pid = server.process->pid();
  auto app = server.connect();
  ASSERT_TRUE(app);

  // Flood for at least a few seconds, and until statistics and acknowledged
  // frames have kept coming alongside the keys.
  const char *seconds = std::getenv("XOQ_FLOOD_SECONDS");
  const auto least = std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 3);
  int stats = 0, frames = 0;
  std::uint64_t keys = 0;
  const auto began = Clock::now();
  {
    Flooder flooder(app->client.fd());
    while (Clock::now() - began < 120s &&
           (Clock::now() - began < least || stats < 3 || frames < 6)) {
      auto m = app->client.receive(1s);
      if (!m && m.error().timed_out()) {
        continue;
      }
      ASSERT_TRUE(m) << "the server went away: " << m.error().text();
      if (m->type == Wire::stats) {
        ++stats;
      } else if (auto h = m->type == Wire::video ? VideoHeader::decode(m->payload) : std::nullopt) {
        ++frames;
        flooder.ack(h->frame);
      }
    }
    keys = flooder.keys_sent();
  }
  const int flood_ms = milliseconds_since(began);
  const std::size_t peak_kib = status_kib(pid, "VmHWM");
  RecordProperty("flood_ms", flood_ms);
  RecordProperty("keys_sent", std::to_string(keys));
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));
  EXPECT_GE(stats, 3) << "statistics during the flood";
  EXPECT_GE(frames, 6) << "acknowledged frames during the flood";
  EXPECT_GT(keys, 10'000u);
  app.reset();

  const auto left = Clock::now();
  auto next = server.connect(10s);
  ASSERT_TRUE(next) << "the next app gets hello without waiting for the flood's backlog";
  RecordProperty("next_hello_ms", milliseconds_since(left));
  EXPECT_FALSE(server.process->wait_exit(0ms)) << "the server is still running";
}

TEST(ScreenTestLobby, SixSilentConnectionsDoNotHoldUpAnHonestApp) {
  ScreenTestProcess server;
  ASSERT_NE(server.port, 0);
  std::vector<Client> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(server.connect_raw());
  }
  const auto began = Clock::now();
  // Less than one silent connection's five seconds.
  auto honest = server.connect(4s);
  ASSERT_TRUE(honest) << "hello while the silent ones still wait for their auth";
  RecordProperty("hello_after_ms", milliseconds_since(began));
  for (auto &s : silent) {
    EXPECT_TRUE(s.wait_closed(30s)) << "closed at its own deadline";
  }
  EXPECT_TRUE(server.saw_error_line(
      "screen session: no token: Resource temporarily unavailable (os error 11)"));
  ASSERT_TRUE(honest->client.send_text("still here"));
  EXPECT_EQ(server.wait_log_lines(1), std::vector<std::string>{"text still here"});
}

} // namespace
} // namespace xoq::testing
