// The monitors of an X screen as the app sees them.
#pragma once

#include <X11/Xlib.h>

#include "screen/platform/display_id.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xoq::x11 {

struct Monitor {
  std::uint32_t id = 0;
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;

  bool operator==(const Monitor &) const = default;
};

using screen::monitorId;

// The RandR monitors of the default screen, the primary one first, the rest
// in the server's order. Without RandR (or with no monitors), one monitor
// covering the root window.
std::vector<Monitor> listMonitors(::Display *display);

std::optional<Monitor> findMonitor(::Display *display, std::uint32_t id);

} // namespace xoq::x11
