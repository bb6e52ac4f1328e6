// The real `xoq-agent screen-test` over loopback, driven with the probe's
// client code.
#include "server_process.hpp"

#include "agent/screen_test/test_pattern.hpp"
#include "probe/decoder.hpp"
#include "wire/input.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace xoq::testing {
namespace {

using probe::Client;
using probe::Millis;

std::uint32_t frame_of(const Message &m) {
  auto h = VideoHeader::decode(m.payload);
  return h ? h->frame : 0;
}

std::uint32_t next_frame(Client &c, Millis timeout = 10s) {
  auto m = c.receive_type(Wire::video, timeout);
  EXPECT_TRUE(m) << m.error().text();
  return m ? frame_of(*m) : 0;
}

bool no_video_for(Client &c, Millis span) {
  auto m = c.receive_type(Wire::video, span);
  return !m && m.error().timed_out();
}

AgentStats next_stats(Client &c, Millis timeout = 10s) {
  auto m = c.receive_type(Wire::stats, timeout);
  EXPECT_TRUE(m) << m.error().text();
  if (!m) {
    return {};
  }
  auto s = decode_agent_stats(std::span<const std::uint8_t>(m->payload));
  EXPECT_TRUE(s) << s.error();
  return s.value_or(AgentStats{});
}

TEST(ScreenTestServer, AnnouncesPortAndAFreshTokenOnOneLine) {
  ScreenTestProcess a;
  ScreenTestProcess b;
  const std::string want =
      "{\"port\":" + std::to_string(a.port) + ",\"token\":\"" + a.token + "\"}";
  EXPECT_EQ(a.announcement_line, want);
  EXPECT_EQ(a.token.size(), 32u);
  EXPECT_EQ(a.token.find_first_not_of("0123456789abcdef"), std::string::npos) << a.token;
  EXPECT_NE(a.token, b.token);
  EXPECT_NE(a.port, b.port);
}

TEST(ScreenTestServer, SaysHelloAfterTheRightToken) {
  ScreenTestProcess server;
  auto c = server.connect();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->hello.displays.size(), 1u);
  const Display &d = c->hello.displays[0];
  EXPECT_EQ(d.id, 1u);
  EXPECT_EQ(d.name, "Test pattern");
  EXPECT_EQ(d.width, 640.0);
  EXPECT_EQ(d.height, 360.0);
  EXPECT_EQ(d.scale, 1.0);
  EXPECT_FALSE(c->hello.rawEvents);
  EXPECT_EQ(c->hello.hostName, "xoq-test-host");
  EXPECT_TRUE(server.saw_error_line("screen: app connected"));
}

TEST(ScreenTestServer, ClosesSilentlyOnAWrongFirstFrame) {
  ScreenTestProcess server;
  struct Case {
    Bytes bytes;
    std::string line;
  } cases[] = {
      {Wire::frame(Wire::auth, std::string_view("0123456789abcdef0123456789abcdef")),
       "screen session: bad token"},
      {Wire::frame(Wire::keyframe, std::string_view()), "screen session: bad token"},
      {Bytes{Wire::auth, 0x01, 0x00, 0x10, 0x00}, "screen session: message of 1048577 bytes"},
  };
  for (const auto &c : cases) {
    Client client = server.connect_raw();
    ASSERT_TRUE(client.send_raw(c.bytes));
    auto closed = client.wait_closed(10s);
    EXPECT_TRUE(closed) << c.line << ": " << closed.error().text();
    EXPECT_TRUE(server.saw_error_line(c.line)) << c.line;
  }
}

TEST(ScreenTestServer, ClosesAfterFiveSecondsWithoutAToken) {
  ScreenTestProcess server;
  Client client = server.connect_raw();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.wait_closed(15s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4500ms);
  EXPECT_TRUE(server.saw_error_line(
      "screen session: no token: Resource temporarily unavailable (os error 11)"));
}

TEST(ScreenTestServer, DropsAStartThatCameWithTheAuth) {
  ScreenTestProcess server;
  Client client = server.connect_raw();
  Bytes both = Wire::frame(Wire::auth, std::string_view(server.token));
  auto start = Wire::json(Wire::start, StartRequest{1, 1.0, 30, 2000, false});
  both.insert(both.end(), start->begin(), start->end());
  ASSERT_TRUE(client.send_raw(both));
  ASSERT_TRUE(probe::receive_hello(client, 5s));
  EXPECT_TRUE(no_video_for(client, 1500ms));
  ASSERT_TRUE(client.send_start(StartRequest{1, 1.0, 30, 2000, false}));
  EXPECT_EQ(next_frame(client), 1u);
}

TEST(ScreenTestServer, StreamsTwoFramesAheadOfTheAcksAndRestartsNumbering) {
  ScreenTestProcess server;
  auto c = server.connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->client.send_start(StartRequest{1, 0.5, 30, 2000, false}));
  EXPECT_TRUE(server.saw_error_line("screen: Test pattern 640x360 → 320x180 at 30 fps, 2000 kbps"));
  EXPECT_EQ(next_frame(c->client), 1u);
  EXPECT_EQ(next_frame(c->client), 2u);
  EXPECT_TRUE(no_video_for(c->client, 1000ms));
  ASSERT_TRUE(c->client.send_ack(1));
  EXPECT_EQ(next_frame(c->client), 3u);
  ASSERT_TRUE(c->client.send_start(StartRequest{1, 1.0, 30, 2000, false}));
  EXPECT_EQ(next_frame(c->client), 1u);
}

// Frames received in `span` while acknowledging each at once.
int frames_while_acking(Client &c, Millis span) {
  int frames = 0;
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
    auto m = c.receive_type(Wire::video, std::max(left, Millis{1}));
    if (!m) {
      EXPECT_TRUE(m.error().timed_out()) << m.error().text();
      break;
    }
    ++frames;
    EXPECT_TRUE(c.send_ack(frame_of(*m)));
  }
  return frames;
}

TEST(ScreenTestServer, LimitsTheFrameRateToOneThroughOneHundredTwenty) {
  ScreenTestProcess server;
  auto c = server.connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->client.send_start(StartRequest{1, 0.25, 0, 500, false}));
  // The first frame comes at once, then one a second.
  const int slow = frames_while_acking(c->client, 2500ms);
  EXPECT_GE(slow, 2);
  EXPECT_LE(slow, 4);
  ASSERT_TRUE(c->client.send_start(StartRequest{1, 0.25, 1000, 500, false}));
  EXPECT_TRUE(server.saw_error_line("screen: Test pattern 640x360 → 160x90 at 1000 fps, 500 kbps"));
  const int fast = frames_while_acking(c->client, 2000ms);
  EXPECT_GE(fast, 10) << "far more than one a second";
  EXPECT_LE(fast, 2 * 120 + 3) << "never more than 120 a second";
}

TEST(ScreenTestServer, EveryPayloadDecodesAtItsSizeInThePatternsColours) {
  ScreenTestProcess server;
  auto c = server.connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->client.send_start(StartRequest{1, 0.5, 60, 4000, false}));
  auto decoder = probe::VideoDecoder::create(false);
  ASSERT_TRUE(decoder) << decoder.error();
  std::uint32_t n = 0; // the pattern's picture number of the next frame
  for (std::uint32_t frame = 1; frame <= 40; ++frame) {
    auto m = c->client.receive_type(Wire::video, 10s);
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_TRUE(c->client.send_ack(frame_of(*m)));
    auto v = probe::decode_video(*m);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->header.frame, frame);
    EXPECT_FALSE(v->header.hevc);
    ASSERT_EQ(v->header.width, 320);
    ASSERT_EQ(v->header.height, 180);
    if (frame == 1) {
      EXPECT_TRUE(v->header.keyframe);
      EXPECT_EQ(v->parameterSets.size(), 2u);
    }
    EXPECT_EQ(v->header.parameterSets, v->header.keyframe ? 2 : 0);
    auto picture = decoder->decode(*v);
    ASSERT_TRUE(picture) << picture.error();
    ASSERT_TRUE(*picture) << "frame " << frame << " gave no picture";
    EXPECT_EQ((*picture)->width, 320);
    EXPECT_EQ((*picture)->height, 180);
    // A skipped picture still moves the pattern on; allow a few.
    const auto got = (*picture)->at(160, 90);
    bool matched = false;
    for (std::uint32_t k = n; k < n + 4 && !matched; ++k) {
      const auto want = agent::TestPatternGenerator::colour(k);
      matched = std::abs(got.red - want.red) <= 12 && std::abs(got.green - want.green) <= 12 &&
                std::abs(got.blue - want.blue) <= 12;
      if (matched) {
        n = k + 1;
      }
    }
    EXPECT_TRUE(matched) << "frame " << frame << ": rgb " << int(got.red) << "," << int(got.green)
                         << "," << int(got.blue) << " is not pattern colour " << n;
  }
}

TEST(ScreenTestServer, WritesTheInputLogLines) {
  ScreenTestProcess server;
  auto c = server.connect();
  ASSERT_TRUE(c);
  Client &client = c->client;
  ASSERT_TRUE(client.send_pointer(0.5f, 0.25f, 1)); // before start: nothing
  ASSERT_TRUE(client.send_start(StartRequest{1, 0.25, 10, 500, false}));
  ASSERT_TRUE(client.send_pointer(0.5f, 0.25f, 1));
  ASSERT_TRUE(client.send_pointer(1.5f, 0.25f, 0));
  ASSERT_TRUE(client.send_key(0, true, 0x100));
  ASSERT_TRUE(client.send_key(200, false, 0));
  ASSERT_TRUE(client.send_scroll(0.0f, -3.0f));
  ASSERT_TRUE(client.send_text("h\xc3\xa9llo \xff"));
  ASSERT_TRUE(client.send(Wire::rawEvent, Bytes{1, 2, 3}));
  const std::vector<std::string> want = {
      "pointer 320.0 90.0 1", "pointer 960.0 90.0 0", "key 0 down 100 vk 65",
      "key 200 up 0 vk -1",   "scroll 0.0 -3.0",      "text h\xc3\xa9llo \xef\xbf\xbd",
  };
  EXPECT_EQ(server.wait_log_lines(want.size()), want);
}

TEST(ScreenTestServer, RelaysTheClipboardFileBothWaysWithoutEcho) {
  ScreenTestProcess server;
  auto c = server.connect();
  ASSERT_TRUE(c);
  Client &client = c->client;
  std::ofstream(server.clipboard_path) << "abc";
  const auto written = std::chrono::steady_clock::now();
  auto m = client.receive_type(Wire::clipboard, 10s);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(std::string(m->payload.begin(), m->payload.end()), "abc");
  RecordProperty(
      "clipboard_ms",
      static_cast<int>(
          std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - written).count()));
  ASSERT_TRUE(client.send_paste("hi"));
  EXPECT_EQ(server.wait_log_lines(1), std::vector<std::string>{"paste hi"});
  std::ifstream in(server.clipboard_path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "hi");
  EXPECT_FALSE(client.receive_type(Wire::clipboard, 1000ms)) << "a paste is not echoed";
  std::ofstream(server.clipboard_path, std::ios::trunc).flush();
  EXPECT_FALSE(client.receive_type(Wire::clipboard, 1000ms)) << "empty text is not sent";
}

TEST(ScreenTestServer, ReportsStatisticsEverySecondBeforeAndAfterStart) {
  ScreenTestProcess server;
  auto c = server.connect();
  ASSERT_TRUE(c);
  const AgentStats idle = next_stats(c->client);
  EXPECT_EQ(idle, (AgentStats{0, 0, 0, 0, 0, "H.264", 0, 0}));
  ASSERT_TRUE(c->client.send_start(StartRequest{1, 0.5, 30, 2000, false}));
  // Acknowledge as frames come until a report covers streaming.
  AgentStats s;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = c->client.receive(5s);
    ASSERT_TRUE(m) << m.error().text();
    if (m->type == Wire::video) {
      ASSERT_TRUE(c->client.send_ack(frame_of(*m)));
    } else if (m->type == Wire::stats) {
      s = *decode_agent_stats(std::span<const std::uint8_t>(m->payload));
      if (s.fps > 0 && s.ackMs > 0) {
        break;
      }
    }
  }
  EXPECT_GT(s.fps, 0);
  EXPECT_GT(s.kbps, 0);
  EXPECT_GT(s.encodeMs, 0);
  EXPECT_GT(s.ackMs, 0);
  EXPECT_EQ(s.codec, "H.264");
  EXPECT_EQ(s.width, 320);
  EXPECT_EQ(s.height, 180);
}

TEST(ScreenTestServer, ServesASecondAppOnlyAfterTheFirstLeaves) {
  ScreenTestProcess server;
  auto first = server.connect();
  ASSERT_TRUE(first);
  Client second = server.connect_raw();
  ASSERT_TRUE(second.send_auth(server.token));
  auto early = second.receive(1500ms);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().timed_out());
  first.reset();
  auto hello = probe::receive_hello(second, 5s);
  EXPECT_TRUE(hello) << hello.error();
}

TEST(ScreenTestServer, RefusesAConnectionWhenTheInputLogCannotBeOpened) {
  ScreenTestProcess server;
  // Take the folder away: the log cannot be created for the next app.
  std::system(("rm -rf '" + server.dir + "'").c_str());
  Client client = server.connect_raw();
  auto m = client.receive(5s);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->type, Wire::error);
  EXPECT_EQ(decode_text(m->payload), "No such file or directory (os error 2)");
  EXPECT_TRUE(client.wait_closed(5s));
  EXPECT_TRUE(server.saw_error_line("screen: No such file or directory (os error 2)"));
  ::mkdir(server.dir.c_str(), 0700);
  EXPECT_TRUE(server.connect()) << "the next connection tries again";
}

TEST(ScreenTestServer, RefusesAConnectionWhenTheInputLogIsAPlantedLink) {
  ScreenTestProcess server;
  const std::string victim = server.dir + "/victim";
  test_support::write_file(victim, "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), server.log_path.c_str()), 0);
  const std::string why =
      server.log_path + " is a symbolic link; refusing to follow it (name the file itself)";
  Client client = server.connect_raw();
  auto m = client.receive(5s);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->type, Wire::error);
  EXPECT_EQ(decode_text(m->payload), why);
  EXPECT_TRUE(client.wait_closed(5s));
  EXPECT_TRUE(server.saw_error_line("screen: " + why));
  EXPECT_EQ(test_support::read_file(victim), "precious\n");
  ::unlink(server.log_path.c_str());
  EXPECT_TRUE(server.connect()) << "the next connection tries again";
}

TEST(ScreenTestServer, WithoutAnInputLogThereIsNoClipboardFile) {
  ScreenTestProcess server(false);
  auto c = server.connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->client.send_paste("hi"));
  ASSERT_TRUE(c->client.send_text("sync"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(::access(server.clipboard_path.c_str(), F_OK), -1);
  EXPECT_EQ(::access(server.log_path.c_str(), F_OK), -1);
}

} // namespace
} // namespace xoq::testing
