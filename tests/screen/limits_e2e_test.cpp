// The real xoq-screen against peers that flood it, never read, or ask for
// an absurd frame rate: memory stays bounded (under an address-space limit
// set on the server), statistics and video keep flowing, the next app is
// served, and the frame source's timer keeps to its ceiling.
#include "screen_process.hpp"

#include "wire/input.hpp"
#include "wire/video.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace xoq::screen::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// A field of /proc/PID/status in kB; nothing when the process is gone.
std::optional<std::int64_t> status_kib(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// User plus system CPU time of the process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Writes chunks to the socket from a thread of its own as fast as the
// server takes them, and between chunks the acknowledgements the receiving
// side asks for, until stopped or out of chunks.
class Flood {
public:
  Flood(int fd, std::function<Bytes(std::uint64_t)> chunk, std::uint64_t chunks)
      : fd_(fd), chunk_(std::move(chunk)), chunks_(chunks) {
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() { stop(); }

  void ack(std::uint32_t frame) { toAck_ = frame; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::uint64_t chunksSent() const { return sent_; }
  std::uint64_t bytesSent() const { return bytes_; }

private:
  bool write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        bytes_ += static_cast<std::uint64_t>(n);
        continue;
      }
      // A full socket: the server holds us back. Only a whole chunk may be
      // abandoned, so a stop waits for this one to finish.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      return false;
    }
    return true;
  }

  void run() {
    std::uint32_t acked = 0;
    while (!stop_ && sent_ < chunks_) {
      for (const std::uint32_t want = toAck_; acked < want;) {
        ++acked;
        if (!write(Wire::frame(Wire::ack, AckPayload{acked}.encoded()))) {
          return;
        }
      }
      if (!write(chunk_(sent_))) {
        return;
      }
      ++sent_;
    }
  }

  int fd_;
  std::function<Bytes(std::uint64_t)> chunk_;
  std::uint64_t chunks_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> toAck_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

// Whether the file's last bytes are `tail`.
bool log_ends_with(const std::string &path, std::string_view tail) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::streamoff>(in.tellg());
  const auto want = static_cast<std::streamoff>(tail.size());
  if (!in || size < want) {
    return false;
  }
  in.seekg(size - want);
  std::string end(tail.size(), '\0');
  in.read(end.data(), want);
  return end == tail;
}

constexpr std::uint64_t keysPerChunk = 4096;

// Key k of a flood: every key distinct, so a dropped or reordered one shows.
KeyPayload flood_key(std::uint64_t k) {
  return KeyPayload{static_cast<std::uint16_t>(k % 65536), true, k / 65536};
}

Bytes key_chunk(std::uint64_t index) {
  Bytes out;
  for (std::uint64_t k = index * keysPerChunk; k < (index + 1) * keysPerChunk; ++k) {
    const Bytes frame = Wire::frame(Wire::key, flood_key(k).encoded());
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

class Limits : public ::testing::Test {
protected:
  pid_t pid() { return server.server->process().pid(); }

  probe::Connection connect() {
    auto conn = probe::connect_screen_socket(server.socket, patience);
    if (!conn) {
      throw std::runtime_error(conn.error());
    }
    return std::move(*conn);
  }

  // Streams a little and types a little so that every thread and allocator
  // arena of a session exists, then caps the server's address space at what
  // it uses now plus `margin`: an unbounded backlog then kills it.
  void capAddressSpace(probe::Client &client, std::int64_t marginMiB) {
    ASSERT_TRUE(client.send_key(1, true, 0));
    ASSERT_TRUE(client.send_text(std::string(1 << 20, 'w')));
    ASSERT_TRUE(client.receive_type(Wire::stats, patience));
    // The two frames the last acks let out are read, and acknowledged, by
    // keepsFlowing.
    ASSERT_TRUE(client.send_start(start_request(60, false)));
    for (std::uint32_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(client.receive_type(Wire::video, patience));
      ASSERT_TRUE(client.send_ack(n));
    }
    const auto size = status_kib(pid(), "VmSize");
    ASSERT_TRUE(size);
    const rlim_t limit = static_cast<rlim_t>(*size + marginMiB * 1024) * 1024;
    const rlimit cap{limit, limit};
    ASSERT_EQ(::prlimit(pid(), RLIMIT_AS, &cap, nullptr), 0);
  }

  // Reads what the server sends during a flood, acknowledging each video
  // message through the flood's own writes, until it has seen `want` of
  // each of stats and video.
  void keepsFlowing(probe::Client &client, Flood &flood, int want) {
    int stats = 0;
    int videos = 0;
    while (stats < want || videos < want) {
      auto m = client.receive(patience);
      ASSERT_TRUE(m) << "after " << stats << " stats and " << videos
                     << " videos: " << m.error().text();
      if (m->type == Wire::stats) {
        ++stats;
      } else if (m->type == Wire::video) {
        ++videos;
        flood.ack(VideoHeader::decode(m->payload)->frame);
      }
    }
  }

  bool alive() { return !server.server->process().wait_exit(std::chrono::milliseconds(0)); }

  void nextAppIsServed() {
    auto next = probe::connect_screen_socket(server.socket, patience);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->hello.screenRecording);
  }

  TempDir dir;
  PatternServer server{dir};
};

TEST_F(Limits, AKeyFloodIsHeldBackAndEveryKeyIsLoggedInOrder) {
  if (sanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
  }
  auto conn = connect();
  capAddressSpace(conn.client, 256);
  std::uint64_t keys = 0;
  {
    Flood flood(conn.client.fd(), key_chunk, ~std::uint64_t{0});
    keepsFlowing(conn.client, flood, 3);
    flood.stop();
    keys = flood.chunksSent() * keysPerChunk;
  }
  ASSERT_TRUE(alive());
  // One more message behind the flood: once it is in the log, so is all
  // that came before it.
  ASSERT_TRUE(conn.client.send_text("end"));
  const auto expected = [&](std::uint64_t k) {
    const KeyPayload key = flood_key(k);
    return fmt::format("key {} down {:x}", key.code, key.flags);
  };
  std::vector<std::string> lines;
  // The log holds hundreds of thousands of lines: read it now and then.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        lines = file_lines(server.log);
        return !lines.empty() && lines.back() == "text end";
      },
      patience, 250ms));
  ASSERT_TRUE(alive());
  // The warm-up's key and text come first.
  ASSERT_EQ(lines.size(), keys + 3);
  for (std::uint64_t k = 0; k < keys; ++k) {
    ASSERT_EQ(lines[k + 2], expected(k)) << "line " << k + 2;
  }
  nextAppIsServed();
}

TEST_F(Limits, ATextFloodIsHeldBackAndTheNextAppIsServed) {
  if (sanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
  }
  auto conn = connect();
  capAddressSpace(conn.client, 256);
  constexpr std::size_t textBytes = 4 << 20;
  constexpr std::uint64_t texts = 96;
  const Bytes text = Wire::frame(Wire::text, std::string(textBytes, 't'));
  Flood flood(
      conn.client.fd(), [&](std::uint64_t) { return text; }, texts);
  keepsFlowing(conn.client, flood, 2);
  ASSERT_TRUE(wait_until([&] { return flood.chunksSent() == texts || !alive(); }, 120s));
  ASSERT_TRUE(alive());
  EXPECT_EQ(flood.chunksSent(), texts);
  ASSERT_TRUE(conn.client.send_text("end"));
  // Each line is 4 MiB: only the end of the log is read.
  ASSERT_TRUE(wait_until([&] { return log_ends_with(server.log, "text end\n"); }));
  ASSERT_TRUE(alive());
  nextAppIsServed();
}

TEST_F(Limits, AClientThatAcknowledgesWithoutReadingHoldsOnlyABoundedBacklog) {
  auto conn = connect();
  ASSERT_TRUE(conn.client.send_start(start_request(240, false)));
  ASSERT_TRUE(conn.client.receive_type(Wire::video, patience));
  // Acknowledgements for frames it never read, paced like a fast app: with
  // nothing holding the pump back, every one of them lets a frame out.
  constexpr std::uint32_t acks = 1500;
  for (std::uint32_t n = 1; n <= acks; ++n) {
    ASSERT_TRUE(conn.client.send_ack(n));
    std::this_thread::sleep_for(std::chrono::microseconds(2500));
  }
  // Now it reads: what comes is what the server kept queued for it (and
  // the kernel's socket buffer), plus the two the last acks let out.
  int videos = 0;
  for (;;) {
    auto m = conn.client.receive_type(Wire::video, 2s);
    if (!m) {
      ASSERT_TRUE(m.error().timed_out()) << m.error().text();
      break;
    }
    ++videos;
  }
  EXPECT_GT(videos, 0);
  EXPECT_LT(videos, 400) << "of " << acks << " acknowledged frames";
  ASSERT_TRUE(alive());
}

TEST_F(Limits, AHugeFrameRateCostsNoMoreThanTheSourceCeiling) {
  // Nothing is acknowledged, so two frames go out; what is left is the
  // source's timer, measured against a stream at the ceiling in the same run.
  const auto cpuOver = [&](std::int64_t fps) {
    auto conn = connect();
    EXPECT_TRUE(conn.client.send_start(start_request(fps, false)));
    EXPECT_TRUE(conn.client.receive_type(Wire::video, patience));
    const double before = cpu_seconds(pid());
    std::this_thread::sleep_for(2s);
    return cpu_seconds(pid()) - before;
  };
  const double atCeiling = cpuOver(240);
  const double huge = cpuOver(100000);
  EXPECT_LT(huge, 2 * atCeiling + 0.4) << "CPU seconds over 2 s; at 240 fps: " << atCeiling;
  ASSERT_TRUE(alive());
}

} // namespace
} // namespace xoq::screen::testing
