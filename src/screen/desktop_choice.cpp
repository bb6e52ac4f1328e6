#include "screen/desktop_choice.hpp"

#if XOQ_SCREEN_X11
#include "screen/platform/x11/x11_environment.hpp"
#else
#include "screen/platform/none_environment.hpp"
#endif
#if XOQ_SCREEN_WLROOTS
#include "screen/platform/wlroots/wlroots_environment.hpp"
#endif
#if XOQ_SCREEN_PORTAL
#include "screen/platform/portal/portal_environment.hpp"
#endif

#include <cstdlib>

namespace xoq::screen {

namespace {

std::string variable(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

std::expected<void, std::string> probe() {
#if XOQ_SCREEN_WLROOTS
  return wlroots::probeWlroots();
#else
  return std::unexpected("this xoq-screen was built without the wlroots desktop");
#endif
}

std::shared_ptr<Environment> x11Environment() {
#if XOQ_SCREEN_X11
  return x11::makeX11Environment();
#else
  return makeNoneEnvironment();
#endif
}

} // namespace

DesktopRule resolveDesktop(Desktop wanted, const std::string &waylandDisplay,
                           const std::function<std::expected<void, std::string>()> &probeWlroots) {
  if (wanted != Desktop::automatic) {
    return {wanted, ""};
  }
  if (waylandDisplay.empty()) {
    return {Desktop::x11, ""};
  }
  auto probed = probeWlroots();
  if (probed) {
    return {Desktop::wlroots, ""};
  }
  return {Desktop::portal, probed.error()};
}

std::expected<ChosenDesktop, std::string> chooseDesktop(Desktop wanted) {
  std::string wayland = variable("WAYLAND_DISPLAY");
  DesktopRule rule = resolveDesktop(wanted, wayland, probe);
  switch (rule.desktop) {
  case Desktop::wlroots: {
#if XOQ_SCREEN_WLROOTS
    auto environment = wlroots::makeWlrootsEnvironment();
    if (!environment) {
      return std::unexpected(environment.error());
    }
    return ChosenDesktop{std::move(*environment),
                         "desktop: wlroots (WAYLAND_DISPLAY=" + wayland + ")"};
#else
    return std::unexpected(std::string("this xoq-screen was built without the wlroots desktop"));
#endif
  }
  case Desktop::portal: {
#if XOQ_SCREEN_PORTAL
    auto environment = portal::makePortalEnvironment();
    if (!environment) {
      return std::unexpected("cannot serve the portal desktop (GNOME, KDE): " +
                             environment.error());
    }
    std::string line = "desktop: portal (WAYLAND_DISPLAY=" + wayland;
    if (!rule.reason.empty()) {
      line += "; " + rule.reason;
    }
    return ChosenDesktop{std::move(*environment), line + ")"};
#else
    std::string text = "cannot serve the portal desktop (GNOME, KDE): this xoq-screen was built "
                       "without it";
    if (!rule.reason.empty()) {
      text += "; it was chosen because " + rule.reason + ", which the wlroots desktop needs";
    }
    return std::unexpected(text);
#endif
  }
  case Desktop::x11:
  case Desktop::automatic:
    break;
  }
  std::string display = variable("DISPLAY");
  return ChosenDesktop{x11Environment(),
                       "desktop: x11 (" +
                           (display.empty() ? std::string("DISPLAY unset") : "DISPLAY=" + display) +
                           ")"};
}

} // namespace xoq::screen
