// The choice of desktop: the auto rule over WAYLAND_DISPLAY and what the
// compositor offers, and the line naming the choice.
#include <gtest/gtest.h>

#include "screen/desktop_choice.hpp"
#include "sway_harness.hpp"

#include <cstdlib>

namespace xoq::screen {
namespace {

TEST(DesktopChoiceTest, AutoFollowsWaylandDisplayAndTheCompositor) {
  const std::string missing = "the Wayland compositor \"wayland-1\" does not offer "
                              "zwp_virtual_keyboard_manager_v1";
  struct Case {
    Desktop wanted;
    std::string wayland;
    bool wlrootsOffered;
    Desktop chosen;
    std::string reason;
  };
  const Case cases[] = {
      {Desktop::automatic, "wayland-1", true, Desktop::wlroots, ""},
      {Desktop::automatic, "wayland-1", false, Desktop::portal, missing},
      {Desktop::automatic, "", true, Desktop::x11, ""}, // DISPLAY or not: X11
      {Desktop::x11, "wayland-1", true, Desktop::x11, ""},
      {Desktop::wlroots, "", false, Desktop::wlroots, ""},
      {Desktop::portal, "wayland-1", true, Desktop::portal, ""},
  };
  for (const Case &c : cases) {
    int probes = 0;
    auto rule = resolveDesktop(c.wanted, c.wayland, [&]() -> std::expected<void, std::string> {
      ++probes;
      if (c.wlrootsOffered) {
        return {};
      }
      return std::unexpected(missing);
    });
    EXPECT_EQ(rule.desktop, c.chosen) << c.wayland;
    EXPECT_EQ(rule.reason, c.reason);
    // Only auto with a compositor asks it.
    EXPECT_EQ(probes, c.wanted == Desktop::automatic && !c.wayland.empty() ? 1 : 0);
  }
}

TEST(DesktopChoiceTest, TheLineNamesTheDesktopAndItsVariable) {
  wlroots::testing::Sway sway;
  ASSERT_TRUE(sway.ok()) << sway.log();
  sway.use();
  auto chosen = chooseDesktop(Desktop::automatic);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->line, "desktop: wlroots (WAYLAND_DISPLAY=" + sway.display() + ")");
  EXPECT_EQ(chosen->environment->displays().size(), 1u);

  ::setenv("DISPLAY", ":93", 1);
  auto x11 = chooseDesktop(Desktop::x11);
  ASSERT_TRUE(x11);
  EXPECT_EQ(x11->line, "desktop: x11 (DISPLAY=:93)");

  auto portal = chooseDesktop(Desktop::portal);
  ASSERT_FALSE(portal);
  EXPECT_NE(portal.error().find("portal"), std::string::npos) << portal.error();

  ::setenv("WAYLAND_DISPLAY", "wayland-none", 1); // no such compositor
  auto gone = chooseDesktop(Desktop::wlroots);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find("wayland-none"), std::string::npos) << gone.error();
}

} // namespace
} // namespace xoq::screen
