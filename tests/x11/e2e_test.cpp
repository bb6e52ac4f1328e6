// xoq-screen serving a private Xvfb, driven over its socket by the probe's
// client code: displays, streaming, idle frames, input, the clipboard and a
// server that dies mid-stream.
#include <gtest/gtest.h>

#include "probe/child_process.hpp"
#include "probe/client.hpp"
#include "probe/decoder.hpp"
#include "recorder.hpp"
#include "screen/platform/x11/monitors.hpp"
#include "wire/wire.hpp"
#include "x11_harness.hpp"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace xoq::x11 {
namespace {

using namespace testing;
using probe::Millis;

class ScreenE2eTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    char dir[] = "/tmp/xoq-x11-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home = dir;
    socket = home + "/s.sock";
    auto child = probe::ChildProcess::spawn(
        {{std::string(XOQ_BIN_DIR) + "/xoq-screen", "serve", "--socket", socket},
         {{"DISPLAY", server.display()}, {"HOME", home}}});
    ASSERT_TRUE(child) << child.error();
    agent.emplace(std::move(*child));
    auto line = agent->wait_for_line(
        probe::ChildProcess::Stream::out,
        [](const std::string &l) { return l.rfind("xoq-screen listening on", 0) == 0; }, 20s);
    ASSERT_TRUE(line) << line.error();
  }
  void TearDown() override {
    agent.reset();
    std::system(("rm -rf '" + home + "'").c_str());
  }

  probe::Connection connect() {
    auto c = probe::connect_screen_socket(socket, 20s);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? std::move(*c) : probe::Connection{probe::Client(UniqueFd()), {}};
  }

  void sh(const std::string &command) {
    ASSERT_EQ(run({"sh", "-c", command}, server.display()).status, 0) << command;
  }

  // The next `video` payload, acknowledged at once.
  std::optional<VideoPayload> nextVideo(probe::Client &client, Millis timeout = 20s) {
    auto m = client.receive_type(Wire::video, timeout);
    if (!m) {
      return std::nullopt;
    }
    auto v = probe::decode_video(*m);
    EXPECT_TRUE(v) << (v ? "" : v.error());
    if (!v) {
      return std::nullopt;
    }
    client.send_ack(v->header.frame);
    return std::move(*v);
  }

  Xvfb server;
  std::string home;
  std::string socket;
  std::optional<probe::ChildProcess> agent;
};

const Display *named(const Hello &hello, const std::string &name) {
  for (const Display &d : hello.displays) {
    if (d.name == name) {
      return &d;
    }
  }
  return nullptr;
}

TEST_F(ScreenE2eTest, HelloListsTheMonitorsAndAStartStreamsThePaintedScreen) {
  sh("xrandr --setmonitor left 960/254x1080/286+0+0 none && "
     "xrandr --setmonitor '*right' 960/254x1080/286+960+0 none && "
     "xdotool mousemove 1919 1079 && xsetroot -solid '#ff0000'");
  auto c = connect();
  ASSERT_TRUE(c.client.fd() >= 0);
  EXPECT_TRUE(c.hello.screenRecording);
  EXPECT_TRUE(c.hello.accessibility);
  ASSERT_GE(c.hello.displays.size(), 3u);
  EXPECT_EQ(c.hello.displays[0].name, "right") << "the primary one first";
  const Display *left = named(c.hello, "left");
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(*left, (Display{monitorId("left"), "left", 0, 0, 960, 1080, 1.0}));

  for (const char *name : {"left", "right"}) {
    SCOPED_TRACE(name);
    const Display *d = named(c.hello, name);
    ASSERT_TRUE(c.client.send_start({d->id, 1.0, 30, 4000, false}));
    auto decoder = probe::VideoDecoder::create(false);
    ASSERT_TRUE(decoder) << decoder.error();
    auto first = nextVideo(c.client);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->header.keyframe);
    EXPECT_EQ(first->header.width, 960);
    EXPECT_EQ(first->header.height, 1080);
    auto picture = decoder->decode(*first);
    ASSERT_TRUE(picture && *picture) << (picture ? "no picture" : picture.error());
    auto px = (*picture)->at(480, 540);
    EXPECT_GT(px.red, 230);
    EXPECT_LT(px.green, 30);
    EXPECT_LT(px.blue, 30);
  }
}

TEST_F(ScreenE2eTest, AStillScreenSendsNothingAndAChangeSendsAFramePromptly) {
  sh("xdotool mousemove 1919 1079 && xsetroot -solid '#0000ff'");
  auto c = connect();
  ASSERT_FALSE(c.hello.displays.empty());
  ASSERT_TRUE(c.client.send_start({c.hello.displays[0].id, 0.5, 30, 2000, false}));
  auto decoder = probe::VideoDecoder::create(false);
  ASSERT_TRUE(decoder);
  auto first = nextVideo(c.client);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.width, 960);
  EXPECT_EQ(first->header.height, 540);
  ASSERT_TRUE(decoder->decode(*first));
  // Still: the resting picture may be refined a few times, then nothing
  // more over a second and a half.
  int refinements = 0;
  while (auto more = nextVideo(c.client, Millis{1500})) {
    ASSERT_TRUE(decoder->decode(*more));
    ASSERT_LT(++refinements, 64) << "a still screen keeps sending";
  }
  sh("xsetroot -solid '#00ff00'");
  auto changed = nextVideo(c.client, 10s);
  ASSERT_TRUE(changed) << "a change sends a frame";
  auto picture = decoder->decode(*changed);
  ASSERT_TRUE(picture && *picture);
  EXPECT_GT((*picture)->at(100, 100).green, 200);
}

TEST_F(ScreenE2eTest, PointerMessagesMoveTheXPointer) {
  sh("xrandr --setmonitor right 960/254x1080/286+960+0 none");
  auto c = connect();
  const Display *right = named(c.hello, "right");
  ASSERT_NE(right, nullptr);
  ASSERT_TRUE(c.client.send_start({right->id, 1.0, 30, 2000, false}));
  ASSERT_TRUE(nextVideo(c.client));
  ASSERT_TRUE(c.client.send_pointer(0.5f, 0.25f, 0));
  EXPECT_TRUE(waitFor([&] {
    return run({"xdotool", "getmouselocation", "--shell"}, server.display())
               .out.find("X=1440\nY=270\n") != std::string::npos;
  }));
}

TEST_F(ScreenE2eTest, KeysAndTextArriveAndWhatIsHeldIsReleasedWhenTheAppGoes) {
  Recorder recorder(server.display());
  {
    auto c = connect();
    constexpr std::uint16_t kShift = 56;
    constexpr std::uint16_t kA = 0;
    constexpr std::uint64_t kShiftFlag = 0x20000;
    ASSERT_TRUE(c.client.send_text("é€😀x"));
    ASSERT_EQ(recorder.typed(4), U"é€😀x");
    ASSERT_TRUE(c.client.send_key(kShift, true, kShiftFlag));
    ASSERT_TRUE(c.client.send_key(kA, true, kShiftFlag));
    ASSERT_TRUE(c.client.send_key(kA, false, kShiftFlag));
    auto got = recorder.take(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].keysym, static_cast<unsigned long>(XK_Shift_L));
    EXPECT_EQ(got[1].keysym, static_cast<unsigned long>(XK_A));
    // The app goes away with Shift still down.
  }
  auto released = recorder.take(1);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].type, KeyRelease);
  EXPECT_EQ(released[0].keysym, static_cast<unsigned long>(XK_Shift_L));
}

TEST_F(ScreenE2eTest, PasteReachesXclipWithoutEchoAndAHostCopyComesBackOnce) {
  auto c = connect();
  ASSERT_TRUE(c.client.send_paste("from the app ✓"));
  EXPECT_TRUE(waitFor([&] {
    return run({"xclip", "-selection", "clipboard", "-o"}, server.display()).out ==
           "from the app ✓";
  }));
  auto echo = c.client.receive_type(Wire::clipboard, Millis{1000});
  EXPECT_FALSE(echo) << "a paste is not sent back";
  std::ofstream(home + "/copy.txt") << "copied on the host";
  sh("xclip -selection clipboard -i '" + home + "/copy.txt' >/dev/null 2>&1");
  auto m = c.client.receive_type(Wire::clipboard, 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->payload.begin(), m->payload.end()), "copied on the host");
  EXPECT_FALSE(c.client.receive_type(Wire::clipboard, Millis{1000})) << "sent once";
}

TEST_F(ScreenE2eTest, KillingTheXServerStopsCaptureAndTheAgentKeepsServing) {
  auto c = connect();
  ASSERT_FALSE(c.hello.displays.empty());
  ASSERT_TRUE(c.client.send_start({c.hello.displays[0].id, 0.25, 30, 1000, false}));
  ASSERT_TRUE(nextVideo(c.client));
  server.kill();
  auto error = c.client.receive_type(Wire::error, 20s);
  ASSERT_TRUE(error);
  std::string text(error->payload.begin(), error->payload.end());
  EXPECT_EQ(text.rfind("screen capture stopped: ", 0), 0u) << text;
  // The session and the process stay: statistics keep coming, and a new
  // connection gets its hello. (What it lists is not checked: a parallel
  // test's Xvfb may already have taken the display number.)
  EXPECT_TRUE(c.client.receive_type(Wire::stats, 5s));
  auto again = probe::connect_screen_socket(socket, 20s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(agent->wait_exit(Millis{200}));
}

} // namespace
} // namespace xoq::x11
