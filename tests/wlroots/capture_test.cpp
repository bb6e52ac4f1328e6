// Displays and screencopy capture against a private headless sway: what the
// back end announces and delivers, checked against swaymsg and grim.
#include <gtest/gtest.h>

#include "screen/platform/display_id.hpp"
#include "screen/platform/wlroots/output_capture.hpp"
#include "screen/platform/wlroots/screencopy_source.hpp"
#include "screen/platform/wlroots/wlroots_environment.hpp"
#include "sway_harness.hpp"

#include <condition_variable>
#include <mutex>

namespace xoq::wlroots {
namespace {

using namespace testing;

// What a started source handed over, for a test to wait on.
class Received {
public:
  screen::FrameDeliver deliver() {
    return [this](screen::Frame f) {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(f));
      changed_.notify_all();
    };
  }
  screen::SourceStopped stopped() {
    return [this](std::string why) {
      std::lock_guard lock(mutex_);
      stops_.push_back(std::move(why));
      changed_.notify_all();
    };
  }
  // Waits until at least `n` frames came; the newest, or null.
  screen::Frame frame(std::size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
    return frames_.size() >= n ? frames_.back() : nullptr;
  }
  std::optional<std::string> stop(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !stops_.empty(); });
    return stops_.empty() ? std::nullopt : std::optional(stops_.front());
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<screen::Frame> frames_;
  std::vector<std::string> stops_;
};

Rgb at(const screen::BgraImage &image, int x, int y) {
  const std::uint8_t *p = image.pixels.data() + y * image.stride + x * 4;
  return {p[2], p[1], p[0]};
}

void expectNear(const Rgb &got, const Rgb &want) {
  EXPECT_NEAR(got.r, want.r, 8);
  EXPECT_NEAR(got.g, want.g, 8);
  EXPECT_NEAR(got.b, want.b, 8);
}

class CaptureTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sway.ok()) << sway.log();
    sway.use();
    auto e = makeWlrootsEnvironment();
    ASSERT_TRUE(e) << e.error();
    env = std::move(*e);
  }

  Sway sway;
  std::unique_ptr<screen::Environment> env;
};

TEST_F(CaptureTest, DisplaysAreTheOutputsIncludingOneCreatedLater) {
  auto before = env->displays();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0],
            (Display{screen::monitorId("HEADLESS-1"), "HEADLESS-1", 0, 0, 1280, 720, 1.0}));
  ASSERT_TRUE(sway.command("create_output"));
  ASSERT_TRUE(sway.command("output HEADLESS-2 scale 2"));
  auto after = env->displays();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].name, "HEADLESS-1");
  EXPECT_EQ(after[1].name, "HEADLESS-2");
  EXPECT_EQ(after[1].id, screen::monitorId("HEADLESS-2"));
  EXPECT_EQ(after[1].x, 1280);
  EXPECT_EQ(after[1].scale, 2.0);
  EXPECT_EQ(after[1].width * 2, 1920); // points: the 1920x1080 mode at scale 2
  EXPECT_EQ(after[1].height * 2, 1080);
  EXPECT_TRUE(env->permissions().screenCapture());
  EXPECT_TRUE(env->permissions().input());
  EXPECT_TRUE(probeWlroots());
}

TEST_F(CaptureTest, FramesHaveTheRequestedSizeAndThePaintedColour) {
  ASSERT_TRUE(sway.paint("HEADLESS-1", "#c02060"));
  auto grim = sway.pixel("HEADLESS-1", 640, 360);
  ASSERT_TRUE(grim);
  expectNear(*grim, {0xc0, 0x20, 0x60});
  struct Case {
    int width;
    int height;
  };
  for (Case c : {Case{1280, 720}, Case{640, 360}, Case{1920, 1080}}) {
    auto source = env->screenSource(env->displays().at(0), c.width, c.height, 30);
    Received got;
    ASSERT_TRUE(source->start(got.deliver(), got.stopped()));
    auto frame = got.frame(1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    expectNear(at(*frame, c.width / 2, c.height / 2), *grim);
    source->stop();
  }
}

TEST_F(CaptureTest, AStillOutputSendsNothingAndAChangeSendsAFrame) {
  ASSERT_TRUE(sway.paint("HEADLESS-1", "#204080"));
  auto source = env->screenSource(env->displays().at(0), 640, 360, 60);
  Received got;
  ASSERT_TRUE(source->start(got.deliver(), got.stopped()));
  ASSERT_TRUE(got.frame(1));
  // Several output refreshes pass without a picture change.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sway.pixel("HEADLESS-1", 0, 0));
  }
  EXPECT_EQ(got.count(), 1u);
  ASSERT_TRUE(sway.paint("HEADLESS-1", "#10e010"));
  // sway swaps its background program: a frame between the two may show
  // neither colour, so the newest one is checked.
  ASSERT_TRUE(got.frame(2));
  ASSERT_TRUE(waitFor([&] { return at(*got.frame(1), 320, 180).g == 0xe0; }));
  expectNear(at(*got.frame(1), 320, 180), {0x10, 0xe0, 0x10});
  EXPECT_FALSE(got.stop(0ms));
}

TEST_F(CaptureTest, RepaintingTheSamePictureIsNoChange) {
  ASSERT_TRUE(sway.paint("HEADLESS-1", "#204080"));
  auto capture = OutputCapture::open(env->displays().at(0).id, 320, 180);
  ASSERT_TRUE(capture) << capture.error();
  int never = -1;
  auto first = (*capture)->next(never);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  // The compositor repaints (damage) with the same colour, then a new one:
  // only the new one is a frame.
  ASSERT_TRUE(sway.paint("HEADLESS-1", "#204080"));
  ASSERT_TRUE(sway.paint("HEADLESS-1", "#802040"));
  auto second = (*capture)->next(never);
  ASSERT_TRUE(second && *second) << (second ? "" : second.error());
  expectNear(at(***second, 160, 90), {0x80, 0x20, 0x40});
}

TEST_F(CaptureTest, AnUnknownDisplayIsGone) {
  Display d{12345, "nowhere", 0, 0, 100, 100, 1.0};
  auto source = env->screenSource(d, 100, 100, 30);
  Received got;
  auto started = source->start(got.deliver(), got.stopped());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "display 12345 is gone");
}

TEST_F(CaptureTest, AKilledCompositorStopsCaptureNamingTheConnection) {
  auto source = env->screenSource(env->displays().at(0), 640, 360, 30);
  Received got;
  ASSERT_TRUE(source->start(got.deliver(), got.stopped()));
  ASSERT_TRUE(got.frame(1));
  sway.kill();
  auto why = got.stop();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->rfind("screen capture stopped: ", 0), 0u) << *why;
  EXPECT_NE(why->find("Wayland connection"), std::string::npos) << *why;
  EXPECT_TRUE(env->displays().empty());
  EXPECT_FALSE(env->permissions().screenCapture());
}

TEST_F(CaptureTest, StopEndsAWaitForDamage) {
  auto source = env->screenSource(env->displays().at(0), 64, 36, 1000);
  Received got;
  ASSERT_TRUE(source->start(got.deliver(), got.stopped()));
  ASSERT_TRUE(got.frame(1));
  source->stop(); // returns although the still output completes no copy
  source->stop();
  EXPECT_FALSE(got.stop(0ms));
}

// An output of a nested sway goes when its window in the outer one closes.
TEST(CaptureGoneTest, AnOutputRemovedMidStreamIsGone) {
  Sway outer;
  ASSERT_TRUE(outer.ok()) << outer.log();
  Sway inner(2, &outer);
  ASSERT_TRUE(inner.ok()) << inner.log();
  inner.use();
  auto env = makeWlrootsEnvironment();
  ASSERT_TRUE(env) << env.error();
  auto displays = (*env)->displays();
  ASSERT_EQ(displays.size(), 2u);
  const Display &second = displays[1];
  auto source = (*env)->screenSource(second, 320, 180, 30);
  Received got;
  ASSERT_TRUE(source->start(got.deliver(), got.stopped()));
  ASSERT_TRUE(got.frame(1));
  ASSERT_TRUE(outer.command("[title=\"" + second.name + "\"] kill") ||
              outer.command("[title=\".*" + second.name + ".*\"] kill"));
  auto why = got.stop();
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "screen capture stopped: display " + std::to_string(second.id) + " is gone");
  EXPECT_EQ((*env)->displays().size(), 1u);
}

} // namespace
} // namespace xoq::wlroots
