// The frame pump inside a real Session over a socket pair, with an encoder
// whose completions the test releases by hand.
#include "screen/session.hpp"

#include "probe/client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace xoq::screen {
namespace {

using namespace std::chrono_literals;
constexpr auto patience = 20s;

struct Encodes {
  struct Job {
    int encoder;
    bool keyframe;
    EncodeDone done;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Job> pending;
  int created = 0;
  int destroyed = 0;

  // Waits until `pred` holds (under the lock).
  bool wait(const std::function<bool()> &pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, pred);
  }
  int pendingOf(int encoder) {
    int n = 0;
    for (const auto &j : pending) {
      n += j.encoder == encoder ? 1 : 0;
    }
    return n;
  }
  // Takes the first pending job of `encoder`.
  Job take(int encoder) {
    std::lock_guard lock(mutex);
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->encoder == encoder) {
        Job job = std::move(*it);
        pending.erase(it);
        return job;
      }
    }
    throw std::runtime_error("no pending job");
  }
};

class HeldEncoder final : public Encoder {
public:
  HeldEncoder(std::shared_ptr<Encodes> encodes, int id) : encodes_(std::move(encodes)), id_(id) {}
  ~HeldEncoder() override {
    std::lock_guard lock(encodes_->mutex);
    ++encodes_->destroyed;
    encodes_->changed.notify_all();
  }
  bool hevc() const override { return false; }
  int width() const override { return 640; }
  int height() const override { return 360; }
  void encode(Frame, std::int64_t, bool keyframe, EncodeDone done) override {
    std::lock_guard lock(encodes_->mutex);
    encodes_->pending.push_back({id_, keyframe, std::move(done)});
    encodes_->changed.notify_all();
  }

private:
  std::shared_ptr<Encodes> encodes_;
  int id_;
};

EncoderOutput picture(bool keyframe) {
  EncoderOutput out;
  out.keyframe = keyframe;
  out.data = {0, 0, 0, 2, 0x65, 0x88};
  if (keyframe) {
    out.parameterSets = {{0x67, 1}, {0x68, 2}};
  }
  return out;
}

class SessionPump : public ::testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Platform platform = desktop_platform();
    platform.encoder =
        [encodes = encodes](
            const EncoderSettings &) -> std::expected<std::unique_ptr<Encoder>, std::string> {
      int id = 0;
      {
        std::lock_guard lock(encodes->mutex);
        id = ++encodes->created;
      }
      return std::make_unique<HeldEncoder>(encodes, id);
    };
    session = Session::create(UniqueFd(fds[0]), Options{true, std::nullopt},
                              std::make_shared<const Platform>(std::move(platform)));
    client.emplace(UniqueFd(fds[1]));
    session->run();
    ASSERT_TRUE(probe::receive_hello(*client, patience));
  }

  void TearDown() override {
    if (session) {
      session->close();
    }
    // Release whatever is still held so nothing outlives the test.
    std::lock_guard lock(encodes->mutex);
    for (auto &j : encodes->pending) {
      j.done(std::nullopt);
    }
    encodes->pending.clear();
  }

  std::shared_ptr<Encodes> encodes = std::make_shared<Encodes>();
  std::shared_ptr<Session> session;
  std::optional<probe::Client> client;
};

TEST_F(SessionPump, StaleResultOfAReplacedEncoderDoesNotOpenTheGate) {
  ASSERT_TRUE(client->send_start(StartRequest{1, 1.0, 60, 1000, false}));
  ASSERT_TRUE(encodes->wait([&] { return encodes->pendingOf(1) == 1; }));
  ASSERT_TRUE(client->send_start(StartRequest{1, 1.0, 60, 1000, false}));
  ASSERT_TRUE(encodes->wait([&] { return encodes->pendingOf(2) == 1; }));
  // The old encoder finishes while the new stream's first encode runs.
  encodes->take(1).done(picture(true));
  // Frames keep arriving at 60 a second; none may start a second encode.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(encodes->mutex);
    EXPECT_EQ(encodes->pendingOf(2), 1);
  }
  // The new stream's result goes out as frame 1, a keyframe.
  auto job = encodes->take(2);
  EXPECT_TRUE(job.keyframe);
  job.done(picture(true));
  auto m = client->receive_type(Wire::video, patience);
  ASSERT_TRUE(m);
  auto v = probe::decode_video(*m);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header.frame, 1u);
  EXPECT_TRUE(v->header.keyframe);
  EXPECT_EQ(v->parameterSets.size(), 2u);
  EXPECT_EQ(v->picture, (Bytes{0, 0, 0, 2, 0x65, 0x88}));
}

TEST_F(SessionPump, FailedEncodeUsesNoNumberAndForcesAKeyframe) {
  ASSERT_TRUE(client->send_start(StartRequest{1, 1.0, 60, 1000, false}));
  ASSERT_TRUE(encodes->wait([&] { return encodes->pendingOf(1) == 1; }));
  encodes->take(1).done(picture(true));
  ASSERT_TRUE(encodes->wait([&] { return encodes->pendingOf(1) == 1; }));
  auto second = encodes->take(1);
  EXPECT_FALSE(second.keyframe);
  second.done(std::nullopt);
  ASSERT_TRUE(encodes->wait([&] { return encodes->pendingOf(1) == 1; }));
  auto third = encodes->take(1);
  EXPECT_TRUE(third.keyframe);
  third.done(picture(true));
  std::vector<std::uint32_t> numbers;
  while (numbers.size() < 2) {
    auto m = client->receive_type(Wire::video, patience);
    ASSERT_TRUE(m);
    numbers.push_back(probe::decode_video(*m)->header.frame);
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(SessionPump, DisconnectLetsGoOfTheEncoder) {
  ASSERT_TRUE(client->send_start(StartRequest{1, 1.0, 60, 1000, false}));
  ASSERT_TRUE(encodes->wait([&] { return encodes->pendingOf(1) == 1; }));
  client.reset();
  EXPECT_TRUE(encodes->wait([&] { return encodes->destroyed == 1; }));
  // A result arriving after the close sends nothing and breaks nothing.
  encodes->take(1).done(picture(true));
  session->close();
}

} // namespace
} // namespace xoq::screen
