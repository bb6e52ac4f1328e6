// The real xoq-screen serving a private headless sway (as the same
// unprivileged uid), driven over its socket by the probe's client code:
// outputs, streaming, still and changing pictures, removed outputs, a killed
// compositor, input at a wev window and the clipboard both ways.
#include <gtest/gtest.h>

#include "probe/child_process.hpp"
#include "probe/client.hpp"
#include "probe/decoder.hpp"
#include "screen/platform/display_id.hpp"
#include "sway_harness.hpp"
#include "wire/wire.hpp"
#if XOQ_TEST_X11
#include "../x11/x11_harness.hpp"
#endif

#include <fstream>

namespace xoq::wlroots {
namespace {

using namespace testing;
using probe::Millis;

constexpr std::size_t kBig = 300 * 1024;

class ServeTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sway.ok()) << sway.log();
    sway.use();
  }

  // Starts xoq-screen on `compositor` with `extra` options after `serve`.
  void serve(const Sway &compositor, std::vector<std::string> extra = {},
             std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    socket = dir.file("s.sock");
    std::vector<std::string> argv = {std::string(XOQ_BIN_DIR) + "/xoq-screen", "serve", "--socket",
                                     socket};
    argv.insert(argv.end(), extra.begin(), extra.end());
    env.insert(env.begin(), {{"WAYLAND_DISPLAY", compositor.display()},
                             {"XDG_RUNTIME_DIR", compositor.runtimeDir()},
                             {"DISPLAY", std::nullopt},
                             {"HOME", dir.path()}});
    auto child = probe::ChildProcess::spawn({argv, env});
    ASSERT_TRUE(child) << child.error();
    agent.emplace(std::move(*child));
    auto line = agent->wait_for_line(
        probe::ChildProcess::Stream::out,
        [](const std::string &l) { return l.rfind("xoq-screen listening on", 0) == 0; }, 20s);
    ASSERT_TRUE(line) << line.error();
  }

  // The line naming the desktop the server chose.
  std::string desktopLine() {
    auto line = agent->wait_for_line(
        probe::ChildProcess::Stream::out,
        [](const std::string &l) { return l.starts_with("desktop:"); }, 20s);
    return line ? *line : line.error();
  }

  probe::Connection connect() {
    auto c = probe::connect_screen_socket(socket, 20s);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? std::move(*c) : probe::Connection{probe::Client(UniqueFd()), {}};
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

  std::optional<std::string> nextText(probe::Client &client, std::uint8_t type,
                                      Millis timeout = 20s) {
    auto m = client.receive_type(type, timeout);
    if (!m) {
      return std::nullopt;
    }
    return std::string(m->payload.begin(), m->payload.end());
  }

  // The decoded colour at the centre of the next frame, and its size.
  void expectColour(probe::Client &client, int width, int height, probe::RgbPicture::Rgb want) {
    auto decoder = probe::VideoDecoder::create(false);
    ASSERT_TRUE(decoder) << decoder.error();
    auto first = nextVideo(client);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->header.keyframe);
    EXPECT_EQ(first->header.width, width);
    EXPECT_EQ(first->header.height, height);
    auto picture = decoder->decode(*first);
    ASSERT_TRUE(picture && *picture) << (picture ? "no picture" : picture.error());
    auto px = (*picture)->at(width / 2, height / 2);
    EXPECT_NEAR(px.red, want.red, 8);
    EXPECT_NEAR(px.green, want.green, 8);
    EXPECT_NEAR(px.blue, want.blue, 8);
  }

  Sway sway;
  test_support::TempDir dir{"xoqw"};
  std::string socket;
  std::optional<probe::ChildProcess> agent;
};

TEST_F(ServeTest, HelloListsTheOutputsAndAStartOnEachStreamsItsPicture) {
  ASSERT_TRUE(sway.command("create_output"));
  ASSERT_TRUE(sway.paint("HEADLESS-1", "#ff0000"));
  ASSERT_TRUE(sway.paint("HEADLESS-2", "#0000ff"));
  serve(sway);
  EXPECT_EQ(desktopLine(), "desktop: wlroots (WAYLAND_DISPLAY=" + sway.display() + ")");
  auto c = connect();
  EXPECT_TRUE(c.hello.screenRecording);
  EXPECT_TRUE(c.hello.accessibility);
  ASSERT_EQ(c.hello.displays.size(), 2u);
  EXPECT_EQ(c.hello.displays[0],
            (Display{screen::monitorId("HEADLESS-1"), "HEADLESS-1", 0, 0, 1280, 720, 1.0}));
  EXPECT_EQ(c.hello.displays[1],
            (Display{screen::monitorId("HEADLESS-2"), "HEADLESS-2", 1280, 0, 1920, 1080, 1.0}));
  {
    SCOPED_TRACE("HEADLESS-1");
    ASSERT_TRUE(c.client.send_start({c.hello.displays[0].id, 1.0, 30, 4000, false}));
    expectColour(c.client, 1280, 720, {255, 0, 0});
  }
  {
    SCOPED_TRACE("HEADLESS-2");
    ASSERT_TRUE(c.client.send_start({c.hello.displays[1].id, 1.0, 30, 4000, false}));
    expectColour(c.client, 1920, 1080, {0, 0, 255});
  }
}

TEST_F(ServeTest, AStillOutputSendsNothingAndAChangeSendsAFramePromptly) {
  ASSERT_TRUE(sway.paint("HEADLESS-1", "#0000ff"));
  serve(sway);
  auto c = connect();
  ASSERT_FALSE(c.hello.displays.empty());
  ASSERT_TRUE(c.client.send_start({c.hello.displays[0].id, 0.5, 30, 2000, false}));
  auto decoder = probe::VideoDecoder::create(false);
  ASSERT_TRUE(decoder);
  auto first = nextVideo(c.client);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.width, 640);
  EXPECT_EQ(first->header.height, 360);
  ASSERT_TRUE(decoder->decode(*first));
  // Still: the resting picture may be refined a few times, then nothing
  // more over a second and a half.
  int refinements = 0;
  while (auto more = nextVideo(c.client, Millis{1500})) {
    ASSERT_TRUE(decoder->decode(*more));
    ASSERT_LT(++refinements, 64) << "a still output keeps sending";
  }
  ASSERT_TRUE(sway.paint("HEADLESS-1", "#00ff00"));
  auto changed = nextVideo(c.client, 10s);
  ASSERT_TRUE(changed) << "a change sends a frame";
  // sway swaps its background program: a frame between the two may show
  // neither colour.
  int green = 0;
  for (int i = 0; i < 10 && changed; ++i) {
    auto picture = decoder->decode(*changed);
    ASSERT_TRUE(picture);
    if (*picture && (green = (*picture)->at(100, 100).green) > 200) {
      break;
    }
    changed = nextVideo(c.client, 10s);
  }
  EXPECT_GT(green, 200);
}

TEST_F(ServeTest, KillingTheCompositorStopsCaptureAndTheAgentKeepsServing) {
  serve(sway);
  auto c = connect();
  ASSERT_FALSE(c.hello.displays.empty());
  ASSERT_TRUE(c.client.send_start({c.hello.displays[0].id, 0.25, 30, 1000, false}));
  ASSERT_TRUE(nextVideo(c.client));
  sway.kill();
  auto error = nextText(c.client, Wire::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("screen capture stopped: ", 0), 0u) << *error;
  EXPECT_NE(error->find("Wayland connection"), std::string::npos) << *error;
  EXPECT_TRUE(c.client.receive_type(Wire::stats, 5s));
  auto again = probe::connect_screen_socket(socket, 20s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->hello.displays.empty());
  EXPECT_FALSE(agent->wait_exit(Millis{200}));
}

TEST_F(ServeTest, AnOutputRemovedMidStreamStopsCaptureAndTheAgentKeepsServing) {
  Sway inner(2, &sway);
  ASSERT_TRUE(inner.ok()) << inner.log();
  inner.use();
  serve(inner);
  auto c = connect();
  ASSERT_EQ(c.hello.displays.size(), 2u);
  const Display second = c.hello.displays[1];
  ASSERT_TRUE(c.client.send_start({second.id, 0.5, 30, 1000, false}));
  ASSERT_TRUE(nextVideo(c.client));
  ASSERT_TRUE(sway.command("[title=\".*" + second.name + ".*\"] kill"));
  auto error = nextText(c.client, Wire::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "screen capture stopped: display " + std::to_string(second.id) + " is gone");
  EXPECT_TRUE(c.client.receive_type(Wire::stats, 5s));
  auto again = probe::connect_screen_socket(socket, 20s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->hello.displays.size(), 1u);
}

TEST_F(ServeTest, InputArrivesAtAWevWindowAndHeldKeysAreReleasedWhenTheAppGoes) {
  serve(sway);
  std::optional<Wev> wev;
  {
    auto c = connect();
    ASSERT_FALSE(c.hello.displays.empty());
    ASSERT_TRUE(c.client.send_start({c.hello.displays[0].id, 0.5, 30, 1000, false}));
    ASSERT_TRUE(nextVideo(c.client));
    // The session's devices exist now; wev binds them when it starts.
    wev.emplace(dir.path());
    ASSERT_TRUE(wev->saw("wl_keyboard] enter")) << wev->output();
    ASSERT_TRUE(c.client.send_pointer(0.5f, 0.25f, 0));
    EXPECT_TRUE(wev->saw("640.000000, 180.000000")) << wev->output();
    ASSERT_TRUE(c.client.send_pointer(0.5f, 0.25f, 1));
    ASSERT_TRUE(c.client.send_pointer(0.5f, 0.25f, 0));
    EXPECT_TRUE(wev->saw("button: 272 (left), state: 0 (released)")) << wev->output();
    ASSERT_TRUE(c.client.send_scroll(0, 80));
    EXPECT_TRUE(wev->saw("axis: 0 (vertical), discrete: -2")) << wev->output();
    constexpr std::uint16_t kShift = 56;
    constexpr std::uint16_t kA = 0;
    constexpr std::uint64_t kShiftFlag = 0x20000;
    ASSERT_TRUE(c.client.send_key(kShift, true, kShiftFlag));
    ASSERT_TRUE(c.client.send_key(kA, true, kShiftFlag));
    ASSERT_TRUE(c.client.send_key(kA, false, kShiftFlag));
    EXPECT_TRUE(wev->saw("utf8: 'A'")) << wev->output();
    // The app goes away with Shift still down.
  }
  // 50: the xkb code of the left Shift.
  EXPECT_TRUE(wev->saw("key: 50; state: 0 (released)")) << wev->output();
}

TEST_F(ServeTest, TextOfAnyCharacterIsTypedOnce) {
  serve(sway);
  auto c = connect();
  Wev wev(dir.path());
  ASSERT_TRUE(wev.saw("wl_keyboard] enter")) << wev.output();
  ASSERT_TRUE(c.client.send_text("é€😀x"));
  EXPECT_TRUE(wev.saw("utf8: 'x'")) << wev.output();
  for (std::string ch : {"é", "€", "😀"}) {
    EXPECT_NE(wev.output().find("utf8: '" + ch + "'"), std::string::npos) << ch;
  }
}

TEST_F(ServeTest, TheClipboardGoesBothWaysIncludingLongTexts) {
  serve(sway);
  auto c = connect();
  std::string big;
  for (int i = 0; big.size() < kBig; ++i) {
    big += std::to_string(i) + " ✓ ";
  }
  ASSERT_TRUE(c.client.send_paste(big));
  EXPECT_TRUE(waitFor([&] { return runPeer({"wl-paste", "--no-newline"}).out == big; }));
  EXPECT_FALSE(c.client.receive_type(Wire::clipboard, Millis{1000})) << "a paste is not sent back";

  std::string copied = big.substr(2) + " copied on the host"; // from the first ✓
  std::string path = dir.file("copy.txt");
  std::ofstream(path, std::ios::binary) << copied;
  Child copy({"/bin/sh", "-c", "exec wl-copy --foreground < '" + path + "'"});
  auto m = nextText(c.client, Wire::clipboard);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), copied.size());
  EXPECT_TRUE(*m == copied);
  EXPECT_FALSE(c.client.receive_type(Wire::clipboard, Millis{1000})) << "sent once";
}

TEST(ServeChoiceTest, AnUnknownDesktopIsRefused) {
  auto child = probe::ChildProcess::spawn(
      {{std::string(XOQ_BIN_DIR) + "/xoq-screen", "serve", "--desktop", "gnome"}, {}});
  ASSERT_TRUE(child) << child.error();
  auto line = child->next_line(probe::ChildProcess::Stream::out, 20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "unknown desktop: gnome (expected auto, x11, wlroots or portal)");
  auto status = child->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 2);
}

#if XOQ_TEST_X11
TEST_F(ServeTest, DesktopX11ServesXEvenWithAWaylandDisplay) {
  x11::testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  serve(sway, {"--desktop", "x11"}, {{"DISPLAY", x.display()}});
  EXPECT_EQ(desktopLine(), "desktop: x11 (DISPLAY=" + x.display() + ")");
  auto c = connect();
  ASSERT_FALSE(c.hello.displays.empty());
  for (const Display &d : c.hello.displays) {
    EXPECT_NE(d.name, "HEADLESS-1");
  }
  ASSERT_TRUE(c.client.send_start({c.hello.displays[0].id, 0.25, 30, 1000, false}));
  auto v = nextVideo(c.client);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header.width, 480); // a quarter of Xvfb's 1920x1080
}
#endif

} // namespace
} // namespace xoq::wlroots
