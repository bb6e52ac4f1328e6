// A few hundred misbehaving connections must leave the server as it was.
#include "server_process.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <thread>

namespace xoq::testing {
namespace {

using probe::Client;

enum class Misbehaviour { nothing, garbage, wrong_token, oversized, half_frame };

void misbehave(std::uint16_t port, Misbehaviour kind, int salt) {
  auto c = Client::connect_tcp(port);
  if (!c) {
    return; // a full backlog may refuse; that is no fault of the server
  }
  switch (kind) {
  case Misbehaviour::nothing:
    break;
  case Misbehaviour::garbage: {
    Bytes junk(64 + salt % 4000);
    for (std::size_t i = 0; i < junk.size(); ++i) {
      junk[i] = static_cast<std::uint8_t>(i * 131 + salt);
    }
    (void)c->send_raw(junk);
    break;
  }
  case Misbehaviour::wrong_token:
    (void)c->send_auth("ffffffffffffffffffffffffffffffff");
    break;
  case Misbehaviour::oversized:
    (void)c->send_raw(Bytes{Wire::auth, 0xff, 0xff, 0xff, 0xff});
    break;
  case Misbehaviour::half_frame: {
    Bytes frame = Wire::frame(Wire::auth, std::string_view("0123456789abcdef"));
    frame.resize(frame.size() / 2);
    (void)c->send_raw(frame);
    break;
  }
  }
  // Leaving closes the connection, so even a silent one ends its session.
}

TEST(ScreenTestServerHostileClients, ServeAnHonestClientAfterwardsAndLeakNothing) {
  ScreenTestProcess server;
  ASSERT_NE(server.port, 0);
  const pid_t pid = server.process->pid();
  // One honest visit first, so whatever the first connection sets up for good
  // is in the baseline.
  {
    auto warm = server.connect();
    ASSERT_TRUE(warm);
  }
  ASSERT_TRUE(server.saw_error_line("screen: app connected"));
  std::this_thread::sleep_for(300ms);
  const test_support::ProcessResources before = test_support::resources_of(pid);

  constexpr int kWorkers = 6;
  constexpr int kPerWorker = 50;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&server, w] {
      for (int i = 0; i < kPerWorker; ++i) {
        misbehave(server.port, static_cast<Misbehaviour>((w + i) % 5), w * 1000 + i);
      }
    });
  }
  for (auto &t : workers) {
    t.join();
  }

  const auto began = std::chrono::steady_clock::now();
  auto honest = server.connect(5s);
  ASSERT_TRUE(honest) << "an honest client gets hello within 5 s";
  RecordProperty("hello_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - began)
                                      .count()));
  honest.reset();

  // Back to the baseline once the last session has ended.
  test_support::ProcessResources after;
  test_support::wait_until(
      [&] {
        after = test_support::resources_of(pid);
        return after == before;
      },
      10s, 50ms);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);

  EXPECT_FALSE(server.process->wait_exit(std::chrono::milliseconds(0)))
      << "the server is still running";
  const auto err = server.process->lines(probe::ChildProcess::Stream::err);
  std::size_t bad_token = 0, oversized = 0;
  for (const auto &l : err) {
    bad_token += l == "screen session: bad token";
    oversized += l == "screen session: message of 4294967295 bytes";
  }
  EXPECT_GT(bad_token, 0u);
  EXPECT_GT(oversized, 0u);
}

} // namespace
} // namespace xoq::testing
