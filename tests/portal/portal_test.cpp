// The portal back end on a headless GNOME: consent, frames, the session kept
// across connections, refusals, a missing portal, input seen by wev and the
// clipboard both ways.
#include "gnome_fixture.hpp"

#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

namespace xoq::portal::testing {
namespace {

std::string selfPath() {
  char buf[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The user's half (user_side.cpp) and its replies; log lines are kept apart.
class UserSide {
public:
  explicit UserSide(const GnomeRig &rig)
      : rig_(rig), process_(rig.spawn({selfPath(), "--user-side"}, "user")) {}
  // Ends on its own once its input closes: what it leaves behind (under a
  // sanitizer, a leak) shows in its exit status.
  ~UserSide() { EXPECT_EQ(process_->finish(), 0) << rig_.log("user"); }

  std::string ask(const std::string &command, std::chrono::milliseconds timeout = 90s) {
    process_->send(command);
    while (auto line = process_->line(timeout)) {
      if (line->rfind("log ", 0) == 0) {
        logs_.push_back(line->substr(4));
        continue;
      }
      return *line;
    }
    return "no answer";
  }
  // Sends now, answers later (the call waits for the dialog).
  std::future<std::string> askLater(const std::string &command) {
    return std::async(std::launch::async, [this, command] { return ask(command); });
  }
  const std::vector<std::string> &logs() const { return logs_; }

private:
  const GnomeRig &rig_;
  std::unique_ptr<UserProcess> process_;
  std::vector<std::string> logs_;
};

Rgb parseRgb(const std::string &reply) {
  std::istringstream in(reply);
  std::string ok;
  Rgb c{};
  in >> ok >> c[0] >> c[1] >> c[2];
  return c;
}

class PortalGnome : public GnomeTest {
protected:
  // Starts a capture from the user's side and grants it in the dialog.
  void startGranted(UserSide &user) {
    auto started = user.askLater("start 640 360");
    EXPECT_TRUE(allowInDialog(*screen_, *pointer_)) << rig_.log("portal-gnome");
    ASSERT_EQ(started.get(), "ok");
  }
};

TEST_F(PortalGnome, FirstStartAsksThenStreamsAndLaterStartsNeedNoDialog) {
  UserSide user(rig_);
  EXPECT_EQ(user.ask("perm"), "ok 0 0");
  auto displays = user.ask("displays");
  EXPECT_EQ(displays.rfind("ok ", 0), 0u) << displays;
  EXPECT_NE(displays.find(":1280x720"), std::string::npos) << displays;

  startGranted(user);
  EXPECT_EQ(user.ask("perm"), "ok 1 1");
  // The picture is the desktop's: the same colour Mutter's own cast shows.
  Rgb seen = parseRgb(user.ask("pixel 20 20"));
  EXPECT_TRUE(near(seen, screen_->pixel(40, 40))) << seen[0] << "," << seen[1] << "," << seen[2];
  EXPECT_NE(user.ask("pixel 0 0").find("640x360"), std::string::npos);

  // A new connection of the app: the portal session is still there.
  EXPECT_EQ(user.ask("stop"), "ok");
  EXPECT_EQ(user.ask("start 1280 720", 30s), "ok");
  EXPECT_NE(user.ask("pixel 0 0").find("1280x720"), std::string::npos);
}

TEST_F(PortalGnome, RefusedDialogGivesTheHintAndAsksAgainNextTime) {
  UserSide user(rig_);
  auto started = user.askLater("start 640 360");
  EXPECT_TRUE(cancelDialog(*screen_, *pointer_));
  std::string reply = started.get();
  EXPECT_EQ(reply.rfind("error screen sharing was not allowed", 0), 0u) << reply;
  EXPECT_NE(reply.find("Allow remote interaction"), std::string::npos) << reply;
  EXPECT_EQ(user.ask("perm"), "ok 0 0");

  startGranted(user);
  EXPECT_EQ(user.ask("perm"), "ok 1 1");
}

TEST_F(PortalGnome, ASessionEndedOnTheDesktopStopsTheCaptureWithTheReason) {
  UserSide user(rig_);
  startGranted(user);
  // The portal's GNOME back end goes away, and Mutter ends the sessions it
  // had made for it.
  rig_.stopPeer("portal-gnome");
  std::string stopped = user.ask("stopped");
  EXPECT_EQ(stopped.rfind("ok screen capture stopped: ", 0), 0u) << stopped;
  EXPECT_EQ(user.ask("perm"), "ok 0 0");
}

TEST(PortalOnDemand, TheBusStartsThePortalAtTheFirstStart) {
  GnomeRig rig(GnomeRig::Portal::onDemand);
  ASSERT_EQ(rig.failure(), "");
  MutterScreen screen(rig.runtimeDir());
  ASSERT_EQ(screen.failure(), "");
  MutterPointer pointer;
  ASSERT_EQ(pointer.failure(), "");
  UserSide user(rig);
  auto started = user.askLater("start 640 360");
  EXPECT_TRUE(allowInDialog(screen, pointer)) << rig.log("dbus");
  EXPECT_EQ(started.get(), "ok");
}

TEST(PortalMissing, StartFailsSoonWithWhatToInstall) {
  GnomeRig rig(GnomeRig::Portal::none);
  ASSERT_EQ(rig.failure(), "");
  UserSide user(rig);
  auto began = std::chrono::steady_clock::now();
  std::string reply = user.ask("start 640 360", 30s);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(reply.rfind("error no desktop portal", 0), 0u) << reply;
  EXPECT_NE(reply.find("xdg-desktop-portal"), std::string::npos) << reply;
  // Not a time-out of ours: the bus answers at once that nobody is there.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(user.ask("perm"), "ok 0 0");
}

TEST_F(PortalGnome, InputArrivesAtAWaylandClientAndHeldKeysAreReleased) {
  UserSide user(rig_);
  startGranted(user);
  Wev wev(rig_);
  ASSERT_TRUE(wev.saw({"wl_keyboard] enter"})) << rig_.log("wev");
  ASSERT_EQ(user.ask("input"), "ok");

  // The very first events of the session arrive (none is lost to the
  // making of the compositor's devices).
  user.ask("move 640 360");
  EXPECT_TRUE(wev.saw({"wl_pointer] enter"}));
  user.ask("button left down 640 360");
  user.ask("button left up 640 360");
  EXPECT_TRUE(wev.saw({"button:", "272 (left)", "state: 1"}));
  EXPECT_TRUE(wev.saw({"button:", "272 (left)", "state: 0"}));
  user.ask("button right down 650 370");
  user.ask("button right up 650 370");
  EXPECT_TRUE(wev.saw({"button:", "273 (right)", "state: 0"}));

  // 40 pixels a wheel step; the app's positive deltas are up and left.
  user.ask("scroll 0 -20");
  user.ask("scroll 0 -20");
  EXPECT_TRUE(wev.saw({"axis_stop: axis: 0 (vertical), discrete: 1"}));
  user.ask("scroll 0 40");
  EXPECT_TRUE(wev.saw({"axis_stop: axis: 0 (vertical), discrete: -1"}));
  user.ask("scroll 40 0");
  EXPECT_TRUE(wev.saw({"axis_stop: axis: 1 (horizontal), discrete: -1"}));

  // Key 0 is A; Command (0x100000) acts as Control.
  user.ask("key 0 down 0");
  user.ask("key 0 up 0");
  EXPECT_TRUE(wev.saw({"state: 1 (pressed)", "utf8: 'a'"}));
  user.ask("key 0 down 100000");
  user.ask("key 0 up 100000");
  EXPECT_TRUE(wev.saw({"state: 1 (pressed)", "sym: Control_L"}));
  EXPECT_TRUE(wev.saw({"state: 1 (pressed)", "sym: a"}));

  // Text beyond ASCII, as far as the host's keyboard map goes: é is not on
  // a US map, and is reported once, not silently dropped.
  user.ask("text h€é");
  user.ask("text é");
  EXPECT_TRUE(wev.saw({"utf8: 'h'"}));
  EXPECT_TRUE(wev.saw({"utf8: '€'"}));
  EXPECT_EQ(user.ask("perm"), "ok 1 1"); // a round trip: the logs are in
  int reported = 0;
  for (const std::string &l : user.logs()) {
    reported += l.find("U+00E9") != std::string::npos;
  }
  EXPECT_EQ(reported, 1);

  // Held when the app goes: Shift (key 56) and the left button.
  user.ask("key 56 down 20000");
  user.ask("button left down 640 360");
  EXPECT_TRUE(wev.saw({"button:", "272 (left)", "state: 1"}));
  user.ask("release");
  EXPECT_TRUE(wev.saw({"state: 0 (released)", "sym: Shift_L"}));
  EXPECT_TRUE(wev.saw({"button:", "272 (left)", "state: 0"}));
}

TEST_F(PortalGnome, ClipboardGoesBothWaysThroughMuttersSessionClipboard) {
  UserSide user(rig_);
  // Made with the app's connection, before any portal session exists.
  ASSERT_EQ(user.ask("clip").rfind("ok ", 0), 0u);
  EXPECT_EQ(user.ask("clipget"), "error no text");
  startGranted(user);
  std::string first = user.ask("clipcount");
  ASSERT_EQ(first.rfind("ok ", 0), 0u) << first;

  // App to host: what the app pastes is what a host program reads, and
  // setting it is not counted as a change of the host's.
  EXPECT_EQ(user.ask("clipset from the app ✓"), first);
  auto paste = rig_.spawn({"wl-paste", "--no-newline"}, "wl-paste");
  EXPECT_EQ(paste->output(), "from the app ✓") << rig_.log("wl-paste");
  EXPECT_EQ(paste->finish(), 0);
  EXPECT_EQ(user.ask("clipcount"), first);

  // Host to app.
  auto copy = rig_.spawn({"wl-copy", "from the host é"}, "wl-copy");
  EXPECT_TRUE(test_support::wait_until([&] { return user.ask("clipcount") != first; }, 20s, 100ms));
  EXPECT_EQ(user.ask("clipget"), "ok from the host é");

  // Up to 1 MiB of text comes over; a byte more and nothing does.
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    std::string before = user.ask("clipcount");
    auto big = rig_.spawn({"wl-copy"}, "wl-copy-big");
    big->send(std::string(size - 1, 'x')); // the line's newline is the last byte
    EXPECT_EQ(big->finish(), 0) << rig_.log("wl-copy-big");
    EXPECT_TRUE(
        test_support::wait_until([&] { return user.ask("clipcount") != before; }, 20s, 100ms));
    EXPECT_EQ(user.ask("cliplen"),
              size == std::size_t{1} << 20 ? "ok " + std::to_string(size) : "error no text");
  }
}

} // namespace
} // namespace xoq::portal::testing
