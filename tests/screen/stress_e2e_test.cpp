// Many connections in quick succession against one xoq-screen, some of them
// malformed, while streams run: the last client streams, and nothing the
// displaced sessions had (descriptors, threads) stays behind.
#include "screen_process.hpp"

#include "probe/decoder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <random>
#include <thread>

namespace xoq::screen::testing {
namespace {

using Resources = test_support::ProcessResources;
using test_support::resources_of;

// The counts once they hold still for a moment.
Resources settled(pid_t pid) {
  Resources last = resources_of(pid);
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(100ms);
    const Resources now = resources_of(pid);
    if (now == last) {
      return now;
    }
    last = now;
  }
  return last;
}

// A raw connection, for sending bytes that are not a protocol.
UniqueFd raw_connect(const std::string &path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    return {};
  }
  return fd;
}

void send_bytes(int fd, const Bytes &bytes) {
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

TEST(Stress, TwoHundredConnectionsLeaveOnlyTheLastOneServed) {
  TempDir dir;
  PatternServer server(dir);
  const pid_t pid = server.server->process().pid();

  // One connection served and ended, so the baseline holds what any idle
  // server holds after its first client.
  {
    auto first = probe::connect_screen_socket(server.socket, patience);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->client.send_start(start_request(60, false)));
    ASSERT_TRUE(first->client.receive_type(Wire::video, patience));
  }
  const Resources baseline = settled(pid);

  std::mt19937 random(7);
  std::vector<probe::Client> kept;
  std::vector<UniqueFd> hanging;
  for (int i = 0; i < 200; ++i) {
    switch (i % 6) {
    case 0: { // streams until displaced
      auto c = probe::connect_screen_socket(server.socket, patience);
      ASSERT_TRUE(c) << c.error();
      ASSERT_TRUE(c->client.send_start(start_request(120, i % 12 == 0)));
      kept.push_back(std::move(c->client));
      break;
    }
    case 1: { // garbage of assorted types and sizes, then gone
      UniqueFd fd = raw_connect(server.socket);
      Bytes junk(1 + random() % 3000);
      for (auto &b : junk) {
        b = static_cast<std::uint8_t>(random());
      }
      // Keep announced lengths small so the garbage is parsed, not refused.
      for (std::size_t k = 1; k + 4 < junk.size(); k += 64) {
        junk[k + 2] = junk[k + 3] = junk[k + 1] = 0;
      }
      send_bytes(fd.get(), junk);
      break;
    }
    case 2: { // an oversized header: the server hangs up
      UniqueFd fd = raw_connect(server.socket);
      send_bytes(fd.get(), Bytes{Wire::video, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3});
      hanging.push_back(std::move(fd));
      break;
    }
    case 3: // connects and leaves at once
      (void)raw_connect(server.socket);
      break;
    case 4: { // half a header, left open
      UniqueFd fd = raw_connect(server.socket);
      send_bytes(fd.get(), Bytes{Wire::text, 5, 0});
      hanging.push_back(std::move(fd));
      break;
    }
    default: { // input and a start without waiting for anything
      UniqueFd fd = raw_connect(server.socket);
      Bytes start = Wire::frame(
          Wire::start, R"({"display":1,"scale":1,"fps":30,"bitrateKbps":500,"hevc":false})");
      Bytes text = Wire::frame(Wire::text, std::string_view("stress"));
      start.insert(start.end(), text.begin(), text.end());
      send_bytes(fd.get(), start);
      hanging.push_back(std::move(fd));
      break;
    }
    }
  }

  // The last client streams from frame 1 of its connection.
  {
    auto last = probe::connect_screen_socket(server.socket, patience);
    ASSERT_TRUE(last) << last.error();
    ASSERT_TRUE(last->client.send_start(start_request(60, false)));
    auto decoder = probe::VideoDecoder::create(false);
    ASSERT_TRUE(decoder);
    for (std::uint32_t n = 1; n <= 20; ++n) {
      auto m = last->client.receive_type(Wire::video, patience);
      ASSERT_TRUE(m) << "frame " << n << ": " << m.error().text();
      auto v = probe::decode_video(*m);
      ASSERT_TRUE(v);
      ASSERT_EQ(v->header.frame, n);
      EXPECT_EQ(v->header.keyframe, n == 1);
      auto picture = decoder->decode(*v);
      ASSERT_TRUE(picture && *picture);
      ASSERT_TRUE(last->client.send_ack(n));
    }
    // Every earlier connection was closed by the server.
    for (auto &c : kept) {
      EXPECT_TRUE(c.wait_closed(patience));
    }
  }
  kept.clear();
  hanging.clear();

  const Resources after = settled(pid);
  EXPECT_EQ(after, baseline);
  std::printf("descriptors %zu, threads %zu before and after\n", after.fds, after.threads);
  EXPECT_FALSE(server.server->process().wait_exit(0ms)) << "xoq-screen ended";
}

} // namespace
} // namespace xoq::screen::testing
