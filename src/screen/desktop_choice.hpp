// Which desktop the process serves, chosen once at start from --desktop,
// WAYLAND_DISPLAY and DISPLAY, and the one line that names it.
#pragma once

#include "screen/options.hpp"
#include "screen/platform/environment.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace xoq::screen {

struct DesktopRule {
  Desktop desktop = Desktop::x11;
  // Why `auto` fell back to the portal desktop: what the compositor lacks.
  std::string reason;
};

// `auto` with a WAYLAND_DISPLAY: wlroots when `probeWlroots` succeeds, else
// the portal desktop; without one, X11 (whether DISPLAY is set or not). An
// explicit choice stands. Empty strings stand for unset variables.
DesktopRule resolveDesktop(Desktop wanted, const std::string &waylandDisplay,
                           const std::function<std::expected<void, std::string>()> &probeWlroots);

struct ChosenDesktop {
  std::shared_ptr<Environment> environment;
  // "desktop: wlroots (WAYLAND_DISPLAY=wayland-1)"
  std::string line;
};

// The environment for `wanted` as the process environment decides, or the
// text to print when it cannot be served.
std::expected<ChosenDesktop, std::string> chooseDesktop(Desktop wanted);

} // namespace xoq::screen
