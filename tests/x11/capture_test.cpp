// Monitors and capture against a private Xvfb, with xrandr and xsetroot as
// the peers that change the screen.
// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>

#include "screen/platform/x11/monitor_capture.hpp"
#include "screen/platform/x11/monitors.hpp"
#include "screen/platform/x11/x11_screen_source.hpp"
#include "x11_harness.hpp"

#include <atomic>
#include <mutex>

namespace xoq::x11 {
namespace {

using namespace testing;

class CaptureTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << "Xvfb did not start";
    auto c = Connection::open(server.display());
    ASSERT_TRUE(c) << c.error();
    connection = std::move(*c);
  }

  std::vector<Monitor> monitors() { return listMonitors(connection.get()); }

  void paint(const std::string &colour) {
    ASSERT_EQ(run({"xsetroot", "-solid", colour}, server.display()).status, 0);
  }

  void addMonitor(const std::string &name, const std::string &geometry) {
    ASSERT_EQ(run({"xrandr", "--setmonitor", name, geometry, "none"}, server.display()).status, 0);
  }

  // Pointer out of the way, so that frames show only the root's colour.
  void parkPointer() {
    ASSERT_EQ(run({"xdotool", "mousemove", "1919", "1079"}, server.display()).status, 0);
  }

  Xvfb server;
  Connection connection;
};

// Counts the frames a source delivers and keeps the reasons it stops.
struct StreamRecord {
  template <typename Source> auto start(Source &source) {
    return source.start([this](screen::Frame) { ++frames; },
                        [this](std::string why) {
                          std::lock_guard lock(mutex);
                          stopped.push_back(std::move(why));
                        });
  }
  std::vector<std::string> stops() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  std::atomic<int> frames{0};
  std::mutex mutex;
  std::vector<std::string> stopped;
};

struct Pixel {
  int b, g, r;
};

Pixel pixelAt(const screen::BgraImage &f, int x, int y) {
  const std::uint8_t *p = f.pixels.data() + y * f.stride + x * 4;
  return {p[0], p[1], p[2]};
}

// Polls the capture until it gives a frame (bounded).
std::optional<screen::Frame> nextFrame(MonitorCapture &c, int ticks = 250) {
  for (int i = 0; i < ticks; ++i) {
    auto r = c.next();
    if (!r) {
      ADD_FAILURE() << r.error();
      return std::nullopt;
    }
    if (*r) {
      return **r;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST_F(CaptureTest, ListsTheRootMonitorThenVirtualOnesWithStableIds) {
  auto before = monitors();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].width, 1920);
  EXPECT_EQ(before[0].height, 1080);
  EXPECT_EQ(before[0].id, monitorId(before[0].name));

  addMonitor("left", "960/254x1080/286+0+0");
  addMonitor("*right", "960/254x1080/286+960+0");
  auto after = monitors();
  ASSERT_EQ(after.size(), 3u);
  // The primary one comes first whatever the server's order.
  EXPECT_EQ(after[0].name, "right");
  EXPECT_TRUE(after[0].primary);
  EXPECT_EQ(after[0].x, 960);
  EXPECT_EQ(after[0].width, 960);
  EXPECT_EQ(after[0].height, 1080);
  auto named = [&](const std::string &name) {
    for (const Monitor &m : after) {
      if (m.name == name) {
        return m;
      }
    }
    ADD_FAILURE() << "no monitor " << name;
    return Monitor{};
  };
  EXPECT_EQ(named("left"), (Monitor{monitorId("left"), "left", 0, 0, 960, 1080, false}));
  EXPECT_EQ(named(before[0].name).id, before[0].id) << "the output's own monitor stays";
  EXPECT_FALSE(named(before[0].name).primary);
  // The same names give the same ids in a fresh listing.
  EXPECT_EQ(monitors(), after);
}

TEST_F(CaptureTest, MonitorIdsAreNeverZeroAndDependOnTheName) {
  EXPECT_NE(monitorId(""), 0u);
  EXPECT_NE(monitorId("DP-1"), monitorId("DP-2"));
  EXPECT_EQ(monitorId("HDMI-1"), monitorId("HDMI-1"));
}

struct CaptureCase {
  const char *name;
  bool shm;
  int width;
  int height;
};

class CaptureColourTest : public CaptureTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureColourTest, FramesShowThePaintedColourAtTheirSize) {
  const CaptureCase &c = GetParam();
  parkPointer();
  paint("#ff8000");
  auto id = monitors().at(0).id;
  CaptureOptions options;
  options.allowShm = c.shm;
  auto capture = MonitorCapture::open(server.display(), id, c.width, c.height, options);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->usesShm(), c.shm);
  auto frame = nextFrame(*capture);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)->width, c.width);
  ASSERT_EQ((*frame)->height, c.height);
  for (auto [x, y] : {std::pair{0, 0}, {c.width / 2, c.height / 2}, {c.width - 1, 0}}) {
    Pixel p = pixelAt(**frame, x, y);
    EXPECT_EQ(p.r, 255) << x << "," << y;
    EXPECT_EQ(p.g, 128) << x << "," << y;
    EXPECT_EQ(p.b, 0) << x << "," << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CaptureColourTest,
                         ::testing::Values(CaptureCase{"shm_full", true, 1920, 1080},
                                           CaptureCase{"plain_full", false, 1920, 1080},
                                           CaptureCase{"shm_half", true, 960, 540},
                                           CaptureCase{"plain_scaled", false, 1280, 720}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CaptureTest, CapturesOnlyTheChosenMonitorsRectangle) {
  parkPointer();
  paint("#0000ff");
  addMonitor("left", "960/254x1080/286+0+0");
  addMonitor("right", "960/254x1080/286+960+0");
  std::uint32_t right = monitorId("right");
  auto capture = MonitorCapture::open(server.display(), right, 960, 1080);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->area(), (Rect{960, 0, 960, 1080}));
  auto frame = nextFrame(*capture);
  ASSERT_TRUE(frame);
  EXPECT_EQ(pixelAt(**frame, 10, 10).b, 255);
}

TEST_F(CaptureTest, StillScreenGivesNothingAndAChangeGivesOneFramePromptly) {
  parkPointer();
  paint("#202020");
  CaptureOptions options;
  options.recheck = 200ms; // exercise the comparison of unchanged reads too
  auto capture = MonitorCapture::open(server.display(), monitors().at(0).id, 640, 360, options);
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(nextFrame(*capture));
  // A still screen over several rechecks: no frame.
  std::uint64_t readsBefore = capture->reads();
  for (int i = 0; i < 40; ++i) {
    auto r = capture->next();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << "frame without change at tick " << i;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(capture->reads(), readsBefore) << "the recheck read the screen";
  paint("#00ff00");
  auto frame = nextFrame(*capture);
  ASSERT_TRUE(frame) << "a change brings a frame";
  EXPECT_EQ(pixelAt(**frame, 5, 5).g, 255);
  // And only one: the next ticks are quiet again.
  for (int i = 0; i < 10; ++i) {
    auto r = capture->next();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(CaptureTest, DrawingInAClientWindowIsSeenThroughDamage) {
  parkPointer();
  paint("#000000");
  CaptureOptions options;
  options.recheck = std::chrono::hours(1); // damage is the only trigger here
  auto capture = MonitorCapture::open(server.display(), monitors().at(0).id, 1920, 1080, options);
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(capture->hasDamage());
  ASSERT_TRUE(nextFrame(*capture));
  ::Display *d = connection.get();
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 200, 200, 0, 0, 0xff0000);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  XChangeWindowAttributes(d, w, CWOverrideRedirect, &a);
  XMapRaised(d, w);
  XSync(d, False);
  auto frame = nextFrame(*capture);
  ASSERT_TRUE(frame);
  // The window may still be unpainted in the first frame after mapping.
  for (int i = 0; i < 20 && pixelAt(**frame, 150, 150).r != 255; ++i) {
    XClearWindow(d, w);
    XSync(d, False);
    auto more = nextFrame(*capture, 25);
    if (more) {
      frame = more;
    }
  }
  EXPECT_EQ(pixelAt(**frame, 150, 150).r, 255);
  EXPECT_EQ(pixelAt(**frame, 50, 50).r, 0);
}

TEST_F(CaptureTest, MovingThePointerGivesAFrameThatShowsIt) {
  parkPointer();
  paint("#000000");
  auto capture = MonitorCapture::open(server.display(), monitors().at(0).id, 1920, 1080);
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(nextFrame(*capture));
  ASSERT_EQ(run({"xdotool", "mousemove", "500", "400"}, server.display()).status, 0);
  auto frame = nextFrame(*capture);
  ASSERT_TRUE(frame) << "a pointer move is a change";
  // The cursor is drawn somewhere around its hot spot.
  bool drawn = false;
  for (int y = 380; y < 420 && !drawn; ++y) {
    for (int x = 480; x < 520 && !drawn; ++x) {
      Pixel p = pixelAt(**frame, x, y);
      drawn = p.r + p.g + p.b > 0;
    }
  }
  EXPECT_TRUE(drawn);
}

TEST_F(CaptureTest, AMissingMonitorIsGone) {
  auto capture = MonitorCapture::open(server.display(), 12345, 640, 360);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "display 12345 is gone");

  addMonitor("temp", "960/254x1080/286+0+0");
  std::uint32_t id = monitorId("temp");
  ASSERT_EQ(run({"xrandr", "--delmonitor", "temp"}, server.display()).status, 0);
  X11ScreenSource source(server.display(), id, 960, 1080, 30);
  auto started = source.start([](screen::Frame) {}, [](std::string) {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "display " + std::to_string(id) + " is gone");
}

TEST_F(CaptureTest, AMonitorRemovedMidStreamStopsCapture) {
  addMonitor("temp", "960/254x1080/286+0+0");
  std::uint32_t id = monitorId("temp");
  X11ScreenSource source(server.display(), id, 960, 1080, 30);
  StreamRecord record;
  auto started = record.start(source);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(waitFor([&] { return record.frames.load() >= 1; }));
  ASSERT_EQ(run({"xrandr", "--delmonitor", "temp"}, server.display()).status, 0);
  ASSERT_TRUE(waitFor([&] { return !record.stops().empty(); }));
  EXPECT_EQ(record.stops().at(0),
            "screen capture stopped: display " + std::to_string(id) + " is gone");
}

TEST_F(CaptureTest, ConnectionsToADeadServerCloseWithoutHangingOrEnding) {
  auto noticed = Connection::open(server.display());
  auto unnoticed = Connection::open(server.display());
  ASSERT_TRUE(noticed && unnoticed);
  server.kill();
  EXPECT_FALSE(noticed->sync());
  EXPECT_TRUE(noticed->lost());
  EXPECT_EQ(noticed->lostText(),
            "the connection to X server \"" + server.display() + "\" was lost");
  // Closing finds the server gone only now, on another thread.
  std::thread([&] { *unnoticed = Connection(); }).join();
  *noticed = Connection();
  connection = Connection();
  SUCCEED();
}

TEST(CaptureOpen, AnUnopenableDisplayNamesDisplay) {
  auto capture = MonitorCapture::open(":65000", 1, 640, 360);
  ASSERT_FALSE(capture);
  EXPECT_NE(capture.error().find("\":65000\""), std::string::npos) << capture.error();
  EXPECT_NE(capture.error().find("DISPLAY"), std::string::npos) << capture.error();
}

TEST_F(CaptureTest, SourceDeliversAtMostFpsAndStopsCleanly) {
  auto id = monitors().at(0).id;
  X11ScreenSource source(server.display(), id, 640, 360, 10);
  EXPECT_EQ(source.width(), 640);
  std::atomic<int> frames{0};
  auto started = source.start([&](screen::Frame f) { frames += f ? 1 : 0; }, [](std::string) {});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(waitFor([&] { return frames.load() >= 1; }));
  // Changing content for a second: never more than fps frames a second (and
  // a little slack for the first).
  auto until = std::chrono::steady_clock::now() + 1s;
  int before = frames.load();
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    paint(i % 2 ? "#101010" : "#303030");
  }
  EXPECT_LE(frames.load() - before, 12);
  source.stop();
  int after = frames.load();
  paint("#ffffff");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frames.load(), after) << "nothing after stop";
  source.stop(); // twice is fine
}

TEST_F(CaptureTest, KillingTheServerStopsCaptureWithAMessage) {
  auto id = monitors().at(0).id;
  X11ScreenSource source(server.display(), id, 640, 360, 30);
  StreamRecord record;
  auto started = record.start(source);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(waitFor([&] { return record.frames.load() >= 1; }));
  connection = Connection(); // the fixture's own connection goes first
  server.kill();
  ASSERT_TRUE(waitFor([&] { return !record.stops().empty(); }));
  source.stop();
  const auto stops = record.stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].rfind("screen capture stopped: ", 0), 0u) << stops[0];
  EXPECT_NE(stops[0].find("was lost"), std::string::npos) << stops[0];
}

} // namespace
} // namespace xoq::x11
