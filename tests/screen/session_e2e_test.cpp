// Sessions of the real xoq-screen in test-pattern and dry-run mode: hello,
// statistics, the newest connection winning, and the dry-run log.
#include "screen_process.hpp"

#include "wire/input.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace xoq::screen::testing {
namespace {

class PatternSession : public ::testing::Test {
protected:
  probe::Connection connect() {
    auto conn = probe::connect_screen_socket(server.socket, patience);
    if (!conn) {
      ADD_FAILURE() << conn.error();
      throw std::runtime_error(conn.error());
    }
    return std::move(*conn);
  }

  AgentStats next_stats(probe::Client &client) {
    auto m = client.receive_type(Wire::stats, patience);
    if (!m) {
      throw std::runtime_error("no stats: " + m.error().text());
    }
    auto s = decode_agent_stats(m->payload);
    if (!s) {
      throw std::runtime_error(s.error());
    }
    return *s;
  }

  TempDir dir;
  PatternServer server{dir};
};

TEST_F(PatternSession, HelloDescribesTheTestPatternAndGrantsBoth) {
  auto conn = connect();
  const Hello &hello = conn.hello;
  EXPECT_EQ(hello.version, 1);
  ASSERT_EQ(hello.displays.size(), 1u);
  EXPECT_EQ(hello.displays[0], (Display{1, "Test pattern", 0, 0, 640, 360, 1.0}));
  EXPECT_TRUE(hello.screenRecording);
  EXPECT_TRUE(hello.accessibility);
  // Serialized platform events cannot be rebuilt here.
  EXPECT_FALSE(hello.rawEvents);
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  EXPECT_EQ(hello.hostName, name);
}

TEST_F(PatternSession, StatsBeforeAnyStartAreZeroWithoutCodec) {
  auto conn = connect();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(next_stats(conn.client), (AgentStats{0, 0, 0, 0, 0, "-", 0, 0}));
  }
}

TEST_F(PatternSession, NewestConnectionClosesThePreviousOne) {
  auto first = connect();
  auto second = connect();
  EXPECT_TRUE(first.client.wait_closed(patience));
  // The newer one is served.
  EXPECT_EQ(next_stats(second.client).codec, "-");
}

TEST_F(PatternSession, BadAndRefusedStartsAnswerWithErrors) {
  auto conn = connect();
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {R"({"display":1,"scale":1.0,"fps":30,"bitrateKbps":1000})", "bad start request"},
      {"not json", "bad start request"},
      {R"({"display":1,"scale":1.0,"fps":0,"bitrateKbps":1000,"hevc":false})",
       "bad start request: fps must be at least 1"},
      {R"({"display":1,"scale":1.0,"fps":-5,"bitrateKbps":1000,"hevc":false})",
       "bad start request: fps must be at least 1"},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(conn.client.send(Wire::start, c.payload));
    auto m = conn.client.receive_type(Wire::error, patience);
    ASSERT_TRUE(m) << c.payload;
    EXPECT_EQ(std::string(m->payload.begin(), m->payload.end()), c.error) << c.payload;
  }
  // Nothing streams after refused starts.
  EXPECT_EQ(next_stats(conn.client).codec, "-");
}

struct ModeCase {
  std::vector<std::string> args;
  bool screenRecording;
  bool accessibility;
  std::size_t displays;
};

class HelloByMode : public ::testing::TestWithParam<ModeCase> {};

// Without a desktop, each test mode grants only what it stands in for.
TEST_P(HelloByMode, GrantsWhatTheModeStandsInFor) {
  TempDir dir;
  std::vector<std::string> args = {"--socket", dir.file("s.sock")};
  for (const auto &a : GetParam().args) {
    args.push_back(a == "LOG" ? dir.file("input.log") : a);
  }
  auto server = Server::start(args, dir.path());
  ASSERT_TRUE(server) << server.error();
  auto conn = probe::connect_screen_socket(dir.file("s.sock"), patience);
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(conn->hello.screenRecording, GetParam().screenRecording);
  EXPECT_EQ(conn->hello.accessibility, GetParam().accessibility);
  EXPECT_EQ(conn->hello.displays.size(), GetParam().displays);
  EXPECT_FALSE(conn->hello.rawEvents);
  if (GetParam().displays == 0) {
    ASSERT_TRUE(conn->client.send_start(start_request(30, false)));
    auto m = conn->client.receive_type(Wire::error, patience);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(m->payload.begin(), m->payload.end()), "no display");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HelloByMode,
    ::testing::Values(ModeCase{{"--test-pattern"}, true, false, 1},
                      ModeCase{{"--dry-run-input", "LOG"}, false, true, 0},
                      ModeCase{{"--test-pattern", "--dry-run-input", "LOG"}, true, true, 1}));

class DryRunLog : public PatternSession {};

TEST_F(DryRunLog, WritesOneLinePerEventInTheDocumentedForm) {
  auto conn = connect();
  auto &c = conn.client;
  // Before any start there is no display: the pointer is dropped.
  ASSERT_TRUE(c.send_pointer(0.5f, 0.5f, 0));
  ASSERT_TRUE(c.send_start(start_request(10, false)));
  ASSERT_TRUE(c.receive_type(Wire::video, patience));
  ASSERT_TRUE(c.send_pointer(0.5f, 0.5f, 0));
  ASSERT_TRUE(c.send_pointer(-0.2f, 1.7f, 1));
  ASSERT_TRUE(c.send_pointer(0.25f, 0.25f, 5));
  ASSERT_TRUE(c.send_scroll(2.5f, -2.5f));
  ASSERT_TRUE(c.send_key(55, true, 0x100000));
  ASSERT_TRUE(c.send_key(0, false, 0));
  // 10 bytes: shorter than a key message, ignored.
  ASSERT_TRUE(c.send(Wire::key, Bytes(10, 0)));
  // 12 bytes: the extra byte is not read.
  Bytes longKey = KeyPayload{36, true, 0x20000}.encoded();
  longKey.push_back(0xFF);
  ASSERT_TRUE(c.send(Wire::key, longKey));
  ASSERT_TRUE(c.send_text("h\xc3\xa9llo \xf0\x9f\x99\x82"));
  ASSERT_TRUE(c.send(Wire::text, std::string_view("bad\xff")));
  ASSERT_TRUE(c.send_paste("copied"));
  ASSERT_TRUE(c.send(Wire::rawEvent, Bytes{1, 2, 3}));
  ASSERT_TRUE(c.send(Wire::pointer, Bytes(8, 0)));
  ASSERT_TRUE(c.send(Wire::scroll, Bytes(7, 0)));
  const std::vector<std::string> expected = {
      "pointer 320.0 180.0 0", "pointer 0.0 360.0 1",
      "pointer 160.0 90.0 5",  "scroll 2.5 -2.5",
      "key 55 down 100000",    "key 0 up 0",
      "key 36 down 20000",     "text h\xc3\xa9llo \xf0\x9f\x99\x82",
      "text bad\xef\xbf\xbd",  "paste copied",
      "raw invalid",
  };
  EXPECT_TRUE(wait_until([&] { return file_lines(server.log).size() >= expected.size(); }));
  // Let anything wrongly logged from the short messages arrive too.
  ASSERT_TRUE(c.send_text("end"));
  EXPECT_TRUE(wait_until([&] { return file_lines(server.log).size() >= expected.size() + 1; }));
  auto lines = file_lines(server.log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "text end");
  lines.pop_back();
  EXPECT_EQ(lines, expected);
}

TEST_F(DryRunLog, PasteIsNotEchoedAsClipboard) {
  auto conn = connect();
  ASSERT_TRUE(conn.client.send_paste("from the app"));
  // Several clipboard polls (every 0.3 s) pass within two statistics reports.
  for (int reports = 0; reports < 2;) {
    auto m = conn.client.receive(patience);
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_NE(m->type, Wire::clipboard);
    reports += m->type == Wire::stats ? 1 : 0;
  }
  EXPECT_EQ(read_file(server.log), "paste from the app\n");
}

TEST_F(DryRunLog, EveryConnectionStartsAFreshLog) {
  {
    auto first = connect();
    ASSERT_TRUE(first.client.send_text("first"));
    ASSERT_TRUE(wait_until([&] { return read_file(server.log) == "text first\n"; }));
    auto second = connect();
    EXPECT_TRUE(wait_until([&] { return read_file(server.log).empty(); }));
    ASSERT_TRUE(second.client.send_text("second"));
    EXPECT_TRUE(wait_until([&] { return read_file(server.log) == "text second\n"; }));
    // The displaced connection's input no longer reaches the log.
    (void)first.client.send_text("late");
  }
  auto third = connect();
  ASSERT_TRUE(third.client.send_text("third"));
  EXPECT_TRUE(wait_until([&] { return read_file(server.log) == "text third\n"; }))
      << read_file(server.log);
}

} // namespace
} // namespace xoq::screen::testing
