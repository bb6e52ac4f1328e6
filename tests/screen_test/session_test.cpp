// The session driven in-process over a socket pair, with a fake encoder and a
// clock the test moves, so pacing and statistics need no long sleeps.
#include "agent/screen_test/session.hpp"
#include "probe/client.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#include "wire/input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace xoq::agent {
namespace {

using namespace std::chrono_literals;
using probe::Client;
using probe::Millis;

const std::string kToken = "00112233445566778899aabbccddeeff";

class ManualClock {
public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point{} + std::chrono::nanoseconds(ns_.load());
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

// Every picture becomes a 13-byte header payload with the next frame number;
// a picture can be turned into a skip or an error.
struct FakeEncoderControl {
  std::atomic<int> created{0};
  std::atomic<bool> skip{false};
  std::atomic<bool> fail{false};
  std::atomic<int> keyframes_forced{0};
  // Pictures handed to encode, counted before the result goes back.
  std::atomic<int> encodes{0};
  std::mutex mutex;
  EncoderSettings last;
};

class FakeEncoder final : public StreamEncoder {
public:
  FakeEncoder(const EncoderSettings &s, FakeEncoderControl &c) : s_(s), c_(c) {}
  std::uint32_t width() const override { return s_.width; }
  std::uint32_t height() const override { return s_.height; }
  std::expected<std::optional<Bytes>, std::string>
  encode(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint32_t) override {
    ++c_.encodes;
    if (c_.fail) {
      return std::unexpected(std::string("encode: broken"));
    }
    if (c_.skip) {
      return std::optional<Bytes>{};
    }
    auto h = VideoHeader(sent_ + 1, false, false, static_cast<std::uint16_t>(s_.width),
                         static_cast<std::uint16_t>(s_.height), 0)
                 .encoded();
    return std::optional<Bytes>(Bytes(h.begin(), h.end()));
  }
  void force_keyframe() override { ++c_.keyframes_forced; }
  void delivered() override { ++sent_; }

private:
  EncoderSettings s_;
  FakeEncoderControl &c_;
  std::uint32_t sent_ = 0;
};

class SessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server_fd_ = UniqueFd(sv[0]);
    client_.emplace(UniqueFd(sv[1]));
    env_.token = kToken;
    env_.host_name = "box";
    env_.now = [this] { return clock_.now(); };
    env_.error_line = [this](const std::string &l) {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(l);
    };
    env_.make_encoder = [this](const EncoderSettings &s)
        -> std::expected<std::unique_ptr<StreamEncoder>, std::string> {
      ++control_.created;
      {
        std::lock_guard lock(control_.mutex);
        control_.last = s;
      }
      if (s.fps == 7) {
        return std::unexpected(std::string("encoder: refused"));
      }
      return std::make_unique<FakeEncoder>(s, control_);
    };
  }

  void TearDown() override {
    client_.reset();
    if (server_.joinable()) {
      server_.join();
    }
  }

  void start_session(std::chrono::milliseconds auth_timeout = 5000ms) {
    env_.auth_timeout = auth_timeout;
    ended_ = false;
    auto log = InputLog::open(dir_ + "/in.log", dir_ + "/in.log.clipboard");
    ASSERT_TRUE(log);
    server_ = std::thread([this, log = std::move(*log)]() mutable {
      result_ = run_test_screen_session(server_fd_, std::move(log), TestPatternGenerator(), env_);
      ended_ = true;
    });
  }

  Hello authenticate() {
    EXPECT_TRUE(client_->send_auth(kToken));
    auto hello = probe::receive_hello(*client_, 5000ms);
    EXPECT_TRUE(hello) << hello.error();
    return hello.value_or(Hello{});
  }

  void start_stream(std::int64_t fps = 10, double scale = 1.0) {
    ASSERT_TRUE(client_->send_start(StartRequest{1, scale, fps, 2000, false}));
  }

  std::uint32_t next_frame(Millis timeout = 5000ms) {
    auto m = client_->receive_type(Wire::video, timeout);
    EXPECT_TRUE(m) << m.error().text();
    if (!m) {
      return 0;
    }
    auto h = VideoHeader::decode(m->payload);
    return h ? h->frame : 0;
  }

  bool no_video_for(Millis span) {
    auto m = client_->receive_type(Wire::video, span);
    return !m && m.error().timed_out();
  }

  // Messages are handled in order: once a text sent after others is in the
  // log, the ones before it have been handled.
  void sync(const std::string &tag) {
    ASSERT_TRUE(client_->send_text(tag));
    const std::string want = "text " + tag;
    const bool logged = test_support::wait_until(
        [&] {
          const auto lines = test_support::file_lines(dir_ + "/in.log");
          return std::find(lines.begin(), lines.end(), want) != lines.end();
        },
        10s, 5ms);
    ASSERT_TRUE(logged) << "no " << want << " in the log";
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  UniqueFd server_fd_;
  std::optional<Client> client_;
  ManualClock clock_;
  FakeEncoderControl control_;
  SessionEnv env_;
  test_support::TempDir temp_{"xoq-session"};
  std::string dir_ = temp_.path();
  std::thread server_;
  std::expected<void, std::string> result_;
  std::atomic<bool> ended_{false};
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(SessionTest, AnnouncesTheTestDisplayAfterTheRightToken) {
  start_session();
  const Hello hello = authenticate();
  ASSERT_EQ(hello.displays.size(), 1u);
  EXPECT_EQ(hello.displays[0], test_display());
  EXPECT_EQ(hello.displays[0].name, "Test pattern");
  EXPECT_TRUE(hello.screenRecording);
  EXPECT_TRUE(hello.accessibility);
  EXPECT_FALSE(hello.rawEvents);
  EXPECT_EQ(hello.hostName, "box");
}

TEST_F(SessionTest, RefusesWithoutTheRightFirstFrame) {
  struct Case {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {Wire::frame(Wire::auth, std::string_view("00112233445566778899aabbccddeefe")), "bad token"},
      {Wire::frame(Wire::auth, std::string_view("00112233445566778899aabbccddeeff0")), "bad token"},
      {Wire::frame(Wire::start, std::string_view("{}")), "bad token"},
      {Bytes{Wire::auth, 0x01, 0x00, 0x10, 0x00}, "message of 1048577 bytes"},
  };
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    start_session();
    ASSERT_TRUE(client_->send_raw(c.bytes));
    EXPECT_TRUE(client_->wait_closed(5000ms)) << c.error;
    server_.join();
    ASSERT_FALSE(result_);
    EXPECT_EQ(result_.error(), c.error);
  }
}

TEST_F(SessionTest, AnAppThatLeavesBeforeAuthEndsTheSessionQuietly) {
  start_session();
  ASSERT_TRUE(client_->send_raw(Bytes{Wire::auth, 32, 0}));
  client_->shutdown_write();
  server_.join();
  EXPECT_TRUE(result_);
}

TEST_F(SessionTest, TricklingBytesDoesNotStretchTheAuthDeadline) {
  start_session(600ms);
  const auto began = std::chrono::steady_clock::now();
  const Bytes auth = Wire::frame(Wire::auth, std::string_view(kToken));
  for (std::size_t i = 0; i < auth.size() && !ended_; ++i) {
    (void)client_->send_raw(std::span(auth).subspan(i, 1));
    std::this_thread::sleep_for(100ms);
  }
  server_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error(), "no token: Resource temporarily unavailable (os error 11)");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

TEST_F(SessionTest, AStartInTheSameReadAsAuthIsDropped) {
  start_session();
  Bytes both = Wire::frame(Wire::auth, std::string_view(kToken));
  auto start = Wire::json(Wire::start, StartRequest{1, 1.0, 10, 2000, false});
  both.insert(both.end(), start->begin(), start->end());
  ASSERT_TRUE(client_->send_raw(both));
  ASSERT_TRUE(probe::receive_hello(*client_, 5000ms));
  EXPECT_TRUE(no_video_for(300ms));
  EXPECT_EQ(control_.created, 0);
}

TEST_F(SessionTest, PacesByTheClockAndKeepsAtMostTwoFramesInFlight) {
  start_session();
  authenticate();
  start_stream(10); // 100 ms period on the manual clock
  EXPECT_EQ(next_frame(), 1u);
  EXPECT_TRUE(no_video_for(200ms)) << "the clock has not moved";
  clock_.advance(100ms);
  EXPECT_EQ(next_frame(), 2u);
  clock_.advance(100ms);
  EXPECT_TRUE(no_video_for(300ms)) << "two frames wait for their acks";
  ASSERT_TRUE(client_->send_ack(1));
  EXPECT_EQ(next_frame(), 3u);
  // An ack for a frame never sent still frees a place.
  clock_.advance(100ms);
  ASSERT_TRUE(client_->send_ack(99));
  EXPECT_EQ(next_frame(), 4u);
}

TEST_F(SessionTest, StartAppliesTheLimitsAndRestartsTheNumbering) {
  start_session();
  authenticate();
  start_stream(0, 5.0);
  EXPECT_EQ(next_frame(), 1u);
  {
    std::lock_guard lock(control_.mutex);
    EXPECT_EQ(control_.last.width, 640u);
    EXPECT_EQ(control_.last.height, 360u);
    EXPECT_EQ(control_.last.fps, 1u);
    EXPECT_EQ(control_.last.slice_bytes, 32768u);
  }
  ASSERT_TRUE(client_->send_start(StartRequest{7, 0.01, 500, 10, true}));
  EXPECT_EQ(next_frame(), 1u);
  std::lock_guard lock(control_.mutex);
  EXPECT_EQ(control_.last.width, 64u);
  EXPECT_EQ(control_.last.height, 36u);
  EXPECT_EQ(control_.last.fps, 120u);
  EXPECT_EQ(control_.last.kbps, 100u);
  const auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "screen: Test pattern 640x360 → 640x360 at 0 fps, 2000 kbps");
  EXPECT_EQ(l[1], "screen: Test pattern 640x360 → 64x36 at 500 fps, 10 kbps");
}

TEST_F(SessionTest, ABadStartOrAFailingEncoderEndsTheSession) {
  struct Case {
    std::string json;
    std::string error_start;
  } cases[] = {
      {R"({"display":1,"scale":1.0,"fps":30,"bitrateKbps":2000})", "missing field"},
      {R"({"display":1,"scale":1.0,"fps":-1,"bitrateKbps":2000,"hevc":false})", ""},
      {"not json", ""},
      // The fake encoder refuses 7 fps.
      {R"({"display":1,"scale":1.0,"fps":7,"bitrateKbps":2000,"hevc":false})", "encoder: refused"},
  };
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    start_session();
    authenticate();
    ASSERT_TRUE(client_->send(Wire::start, c.json));
    EXPECT_TRUE(client_->wait_closed(5000ms)) << c.json;
    server_.join();
    ASSERT_FALSE(result_) << c.json;
    EXPECT_TRUE(result_.error().starts_with(c.error_start)) << result_.error();
  }
}

TEST_F(SessionTest, ReportsStatisticsEachSecondOfItsClock) {
  start_session();
  authenticate();
  EXPECT_FALSE(client_->receive_type(Wire::stats, 200ms)) << "no second has passed";
  clock_.advance(1s);
  auto m = client_->receive_type(Wire::stats, 5000ms);
  ASSERT_TRUE(m);
  auto s = decode_agent_stats(std::span<const std::uint8_t>(m->payload));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (AgentStats{0, 0, 0, 0, 0, "H.264", 0, 0}));

  start_stream(10);
  EXPECT_EQ(next_frame(), 1u);
  sync("sent"); // its send time is taken after the write
  clock_.advance(40ms);
  ASSERT_TRUE(client_->send_ack(1));
  sync("acked");
  control_.skip = true;
  clock_.advance(60ms); // the next picture is due, and skipped
  sync("due");
  // A message is no barrier for the loop's frame step: one sent right after
  // "due" may be handled in the same pass, before the picture is made, and
  // the clock moved on below would then put the report first.
  ASSERT_TRUE(test_support::wait_until([&] { return control_.encodes == 2; }, 10s, 1ms));
  clock_.advance(900ms);
  m = client_->receive_type(Wire::stats, 5000ms);
  ASSERT_TRUE(m);
  s = decode_agent_stats(std::span<const std::uint8_t>(m->payload));
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->fps, 1.0);
  EXPECT_DOUBLE_EQ(s->kbps, 13 * 8 / 1000.0);
  EXPECT_DOUBLE_EQ(s->ackMs, 40.0);
  EXPECT_EQ(s->encodeMs, 0.0) << "the manual clock stood still while encoding";
  EXPECT_EQ(s->skipped, 1);
  EXPECT_EQ(s->width, 640);
}

TEST_F(SessionTest, AnEncodeErrorIsReportedAndStreamingGoesOn) {
  start_session();
  authenticate();
  control_.fail = true;
  start_stream(10);
  auto m = client_->receive_type(Wire::error, 5000ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(decode_text(m->payload), "encode: broken");
  control_.fail = false;
  clock_.advance(100ms);
  EXPECT_EQ(next_frame(), 1u);
  EXPECT_EQ(lines().back(), "screen: encode: broken");
}

TEST_F(SessionTest, KeyframeRequestsReachTheRunningEncoder) {
  start_session();
  authenticate();
  ASSERT_TRUE(client_->send_keyframe());
  start_stream(10);
  EXPECT_EQ(next_frame(), 1u);
  ASSERT_TRUE(client_->send_keyframe());
  ASSERT_TRUE(client_->send_ack(1));
  sync("asked"); // frame 2 may go out without the ack; the request must be in first
  clock_.advance(100ms);
  EXPECT_EQ(next_frame(), 2u);
  EXPECT_EQ(control_.keyframes_forced, 1) << "the one before start had no encoder";
}

TEST_F(SessionTest, WritesInputToTheLogAndIgnoresShortPayloads) {
  start_session();
  authenticate();
  ASSERT_TRUE(client_->send_pointer(0.5f, 0.25f, 1)); // no display yet: nothing
  start_stream(10);
  ASSERT_TRUE(client_->send_pointer(0.5f, 0.25f, 1));
  ASSERT_TRUE(client_->send_pointer(1.5f, 0.25f, 0));
  ASSERT_TRUE(client_->send(Wire::pointer, Bytes(8, 0)));
  ASSERT_TRUE(client_->send_scroll(0.0f, -3.0f));
  ASSERT_TRUE(client_->send(Wire::key, Bytes(10, 0)));
  ASSERT_TRUE(client_->send_key(0, true, 0x100));
  ASSERT_TRUE(client_->send_text("hello"));
  ASSERT_TRUE(client_->send(Wire::rawEvent, Bytes{1, 2, 3}));
  ASSERT_TRUE(client_->send_paste("hi"));
  sync("end");
  EXPECT_EQ(
      test_support::file_lines(dir_ + "/in.log"),
      (std::vector<std::string>{"pointer 320.0 90.0 1", "pointer 960.0 90.0 0", "scroll 0.0 -3.0",
                                "key 0 down 100 vk 65", "text hello", "paste hi", "text end"}));
}

TEST_F(SessionTest, EndsWhenTheAppClosesAndJoinsItsReader) {
  start_session();
  authenticate();
  start_stream(10);
  EXPECT_EQ(next_frame(), 1u);
  client_.reset();
  server_.join();
  EXPECT_TRUE(result_);
}

} // namespace
} // namespace xoq::agent
