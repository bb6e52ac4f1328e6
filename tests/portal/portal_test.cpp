// The portal back end on a headless GNOME: consent, frames, the session kept
// across connections, refusals, a missing portal, input seen by wev and the
// clipboard both ways.
#include "gnome_rig.hpp"
#include "mutter_tools.hpp"

#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <future>
#include <sstream>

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
      : process_(rig.spawn({selfPath(), "--user-side"}, "user")) {}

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

class PortalGnome : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(rig_.failure(), "");
    screen_ = std::make_unique<MutterScreen>(rig_.runtimeDir());
    ASSERT_EQ(screen_->failure(), "");
    pointer_ = std::make_unique<MutterPointer>();
    ASSERT_EQ(pointer_->failure(), "");
  }

  // Starts a capture from the user's side and grants it in the dialog.
  void startGranted(UserSide &user) {
    auto started = user.askLater("start 640 360");
    EXPECT_TRUE(allowInDialog(*screen_, *pointer_)) << rig_.log("portal-gnome");
    ASSERT_EQ(started.get(), "ok");
  }

  GnomeRig rig_;
  std::unique_ptr<MutterScreen> screen_;
  std::unique_ptr<MutterPointer> pointer_;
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

TEST(PortalMissing, StartFailsSoonWithWhatToInstall) {
  GnomeRig rig(false);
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

} // namespace
} // namespace xoq::portal::testing
