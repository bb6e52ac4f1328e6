// A real Session over a socket pair, in a small fake environment, with an
// encoder whose completions the test releases by hand.
#include "screen/session.hpp"

#include "probe/client.hpp"
#include "screen/platform/none_environment.hpp"
#include "screen/platform/test_pattern_source.hpp"
#include "wire/test_display.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace xoq::screen {
namespace {

using namespace std::chrono_literals;
constexpr auto patience = 20s;

struct Encodes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<EncodeDone> pending;
  int destroyed = 0;

  bool wait(const std::function<bool()> &pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, pred);
  }
};

class HeldEncoder final : public Encoder {
public:
  explicit HeldEncoder(std::shared_ptr<Encodes> encodes) : encodes_(std::move(encodes)) {}
  ~HeldEncoder() override {
    std::lock_guard lock(encodes_->mutex);
    ++encodes_->destroyed;
    encodes_->changed.notify_all();
  }
  bool hevc() const override { return false; }
  int width() const override { return 640; }
  int height() const override { return 360; }
  void encode(Frame, std::int64_t, bool, EncodeDone done) override {
    std::lock_guard lock(encodes_->mutex);
    encodes_->pending.push_back(std::move(done));
    encodes_->changed.notify_all();
  }

private:
  std::shared_ptr<Encodes> encodes_;
};

// One display streaming the test pattern; every other part from the
// environment without a desktop.
class PatternOnly final : public Environment, Permissions {
public:
  std::vector<Display> displays() override { return {test_pattern_display()}; }
  std::shared_ptr<FrameSource> screenSource(const Display &, int, int, int fps) override {
    return TestPatternSource::create(fps);
  }
  std::unique_ptr<InjectorBackend> injectorBackend() override { return none_->injectorBackend(); }
  std::unique_ptr<Clipboard> clipboard() override { return none_->clipboard(); }
  Permissions &permissions() override { return *this; }

private:
  bool screenCapture() override { return true; }
  bool input() override { return false; }
  std::string captureHint() override { return "no hint"; }

  std::shared_ptr<Environment> none_ = makeNoneEnvironment();
};

TEST(Session, DisconnectLetsGoOfTheEncoder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto encodes = std::make_shared<Encodes>();
  SessionParts parts{
      std::make_shared<PatternOnly>(),
      [encodes](const EncoderSettings &) -> std::expected<std::unique_ptr<Encoder>, std::string> {
        return std::make_unique<HeldEncoder>(encodes);
      },
      "box"};
  auto session = Session::create(UniqueFd(fds[0]), std::move(parts));
  std::optional<probe::Client> client(std::in_place, UniqueFd(fds[1]));
  session->run();
  auto hello = probe::receive_hello(*client, patience);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->hostName, "box");
  EXPECT_TRUE(hello->screenRecording);
  EXPECT_FALSE(hello->accessibility);

  ASSERT_TRUE(client->send_start(StartRequest{1, 1.0, 60, 1000, false}));
  ASSERT_TRUE(encodes->wait([&] { return encodes->pending.size() == 1; }));
  client.reset();
  EXPECT_TRUE(encodes->wait([&] { return encodes->destroyed == 1; }));
  // A result arriving after the close sends nothing and breaks nothing.
  EncodeDone done;
  {
    std::lock_guard lock(encodes->mutex);
    done = std::move(encodes->pending.front());
    encodes->pending.clear();
  }
  done(std::nullopt);
  session->close();
}

} // namespace
} // namespace xoq::screen
