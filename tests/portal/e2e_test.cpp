// The real xoq-screen serving the headless GNOME through the portals, driven
// over its socket by the probe's client: hello before and after consent, a
// decoded picture of a client of known colour, a second connection without
// a dialog, and the app's input arriving.
#include "gnome_fixture.hpp"

#include "probe/client.hpp"
#include "probe/decoder.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>

namespace xoq::portal::testing {
namespace {

using probe::Millis;

class PortalE2e : public GnomeTest {
protected:
  void SetUp() override {
    GnomeTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    socket_ = rig_.home() + "/screen.sock";
    server_ = rig_.spawn({std::string(XOQ_BIN_DIR) + "/xoq-screen", "serve", "--socket", socket_},
                         "xoq-screen");
    bool listening = false;
    while (auto line = server_->line(30s)) {
      lines_.push_back(*line);
      if (line->rfind("xoq-screen listening on", 0) == 0) {
        listening = true;
        break;
      }
    }
    ASSERT_TRUE(listening) << rig_.log("xoq-screen");
  }

  void TearDown() override {
    if (HasFailure() && server_) {
      std::cout << "xoq-screen said:\n" << server_->output(2s) << "\n";
      std::cout << "status " << server_->finish(2s) << "\n";
    }
  }

  probe::Connection connect() {
    auto c = probe::connect_screen_socket(socket_, 20s);
    EXPECT_TRUE(c) << (c ? "" : c.error()) << rig_.log("xoq-screen");
    return c ? std::move(*c) : probe::Connection{probe::Client(UniqueFd()), {}};
  }

  // A connection that asked to stream the one display at half size.
  probe::Connection connectAndStart() {
    auto c = connect();
    EXPECT_EQ(c.hello.displays.size(), 1u);
    if (c.client.fd() < 0 || c.hello.displays.empty() ||
        !c.client.send_start({c.hello.displays[0].id, 0.5, 30, 2000, false})) {
      return probe::Connection{probe::Client(UniqueFd()), {}};
    }
    return c;
  }

  // A full-screen window of one colour, foot with a red background; shown
  // after the consent dialog, which a full-screen window would cover.
  void paintRed() {
    painter_ = rig_.spawn(
        {"foot", "--fullscreen", "-o", "colors.background=ff0000", "sleep", "1000"}, "foot");
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          return near(screen_->pixel(640, 400), {255, 0, 0}, 8);
        },
        30s, 50ms))
        << rig_.log("foot");
  }

  // The next picture whose pixel at (x, y) is red, its frames acknowledged;
  // what came instead is in `seen_`.
  std::optional<probe::RgbPicture> nextRed(probe::Client &client, probe::VideoDecoder &decoder,
                                           int x, int y, Millis timeout = 30s) {
    seen_.clear();
    for (int tries = 0; tries < 100; ++tries) {
      auto m = client.receive(timeout);
      if (!m) {
        seen_ += " nothing more";
        return std::nullopt;
      }
      if (m->type == Wire::error) {
        seen_ += " error: " + std::string(m->payload.begin(), m->payload.end());
        return std::nullopt;
      }
      if (m->type != Wire::video) {
        continue;
      }
      auto v = probe::decode_video(*m);
      if (!v) {
        return std::nullopt;
      }
      client.send_ack(v->header.frame);
      auto picture = decoder.decode(*v);
      if (!picture) {
        return std::nullopt;
      }
      auto px = *picture ? (*picture)->at(x, y) : probe::RgbPicture::Rgb{};
      if (*picture && px.red > 230 && px.green < 30 && px.blue < 30) {
        return std::move(**picture);
      }
      seen_ += " a picture not red";
    }
    return std::nullopt;
  }

  std::unique_ptr<UserProcess> painter_;
  std::unique_ptr<UserProcess> server_;
  std::string socket_;
  std::vector<std::string> lines_;
  std::string seen_;
};

TEST_F(PortalE2e, ConsentOnceThenEveryConnectionStreamsTheDesktop) {
  // Chosen by auto: a Wayland display without the wlroots protocols.
  // Diagnostics go to standard output, before the listening line.
  EXPECT_TRUE(std::ranges::any_of(lines_, [](const std::string &line) {
    return line.starts_with("desktop: portal (WAYLAND_DISPLAY=wayland-xoq; ");
  })) << ::testing::PrintToString(lines_);

  auto c = connect();
  ASSERT_GE(c.client.fd(), 0);
  EXPECT_FALSE(c.hello.screenRecording);
  EXPECT_FALSE(c.hello.accessibility);
  ASSERT_EQ(c.hello.displays.size(), 1u);
  const Display &monitor = c.hello.displays[0];
  EXPECT_EQ(monitor.width, 1280);
  EXPECT_EQ(monitor.height, 720);

  ASSERT_TRUE(c.client.send_start({monitor.id, 0.5, 30, 4000, false}));
  EXPECT_TRUE(allowInDialog(*screen_, *pointer_)) << rig_.log("portal-gnome");
  paintRed();
  auto decoder = probe::VideoDecoder::create(false);
  ASSERT_TRUE(decoder) << decoder.error();
  // Every decoded picture is 640x360; the red one comes once foot shows.
  auto picture = nextRed(c.client, *decoder, 320, 200);
  ASSERT_TRUE(picture) << seen_ << rig_.log("xoq-screen");
  EXPECT_EQ(picture->width, 640);
  EXPECT_EQ(picture->height, 360);

  // A new connection of the app streams at once, without a dialog.
  c.client.shutdown_write();
  (void)c.client.wait_closed(10s);
  auto again = connect();
  ASSERT_GE(again.client.fd(), 0);
  EXPECT_TRUE(again.hello.screenRecording);
  EXPECT_TRUE(again.hello.accessibility);
  ASSERT_TRUE(again.client.send_start({monitor.id, 1.0, 30, 4000, false}));
  auto decoder2 = probe::VideoDecoder::create(false);
  ASSERT_TRUE(decoder2);
  auto second = nextRed(again.client, *decoder2, 640, 400);
  ASSERT_TRUE(second) << seen_ << rig_.log("xoq-screen");
  EXPECT_EQ(second->width, 1280);
}

TEST_F(PortalE2e, ARefusedDialogIsAnErrorAndTheServerKeepsServing) {
  auto c = connectAndStart();
  ASSERT_GE(c.client.fd(), 0);
  EXPECT_TRUE(cancelDialog(*screen_, *pointer_));
  auto error = c.client.receive_type(Wire::error, 60s);
  ASSERT_TRUE(error);
  std::string text(error->payload.begin(), error->payload.end());
  EXPECT_NE(text.find("Allow remote interaction"), std::string::npos) << text;

  auto again = connect();
  ASSERT_GE(again.client.fd(), 0);
  EXPECT_FALSE(again.hello.screenRecording);
}

TEST_F(PortalE2e, TheAppsInputArrivesFromItsFirstEvent) {
  auto c = connectAndStart();
  ASSERT_GE(c.client.fd(), 0);
  ASSERT_TRUE(allowInDialog(*screen_, *pointer_));
  ASSERT_TRUE(c.client.receive_type(Wire::video, 30s));
  Wev wev(rig_);
  ASSERT_TRUE(wev.saw({"wl_keyboard] enter"})) << rig_.log("wev");

  // The middle of the display, a left click, A with Command, and text.
  ASSERT_TRUE(c.client.send_pointer(0.5f, 0.5f, 0));
  EXPECT_TRUE(wev.saw({"wl_pointer] enter"}));
  ASSERT_TRUE(c.client.send_pointer(0.5f, 0.5f, 1));
  ASSERT_TRUE(c.client.send_pointer(0.5f, 0.5f, 0));
  EXPECT_TRUE(wev.saw({"button:", "272 (left)", "state: 1"}));
  EXPECT_TRUE(wev.saw({"button:", "272 (left)", "state: 0"}));
  ASSERT_TRUE(c.client.send_key(0, true, 0x100000));
  ASSERT_TRUE(c.client.send_key(0, false, 0x100000));
  EXPECT_TRUE(wev.saw({"state: 1 (pressed)", "sym: Control_L"}));
  EXPECT_TRUE(wev.saw({"state: 1 (pressed)", "sym: a"}));
  ASSERT_TRUE(c.client.send_text("ok€"));
  EXPECT_TRUE(wev.saw({"utf8: 'o'"}));
  EXPECT_TRUE(wev.saw({"utf8: 'k'"}));
  EXPECT_TRUE(wev.saw({"utf8: '€'"}));
}

} // namespace
} // namespace xoq::portal::testing
