// What the compositor tells any Wayland client about its desktop: the
// outputs with their connector names and logical geometry, and the
// keyboard map, which limits the text the portal can type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace xoq::portal {

struct Output {
  std::string connector; // "DP-1", "Meta-0"
  std::string description;
  int x = 0; // logical (points)
  int y = 0;
  int width = 0;
  int height = 0;
  int pixelWidth = 0; // the current mode
};

struct WaylandDesktop {
  std::vector<Output> outputs;
  // Every keysym some key of the map types (any level); nothing when the
  // map could not be read.
  std::optional<std::set<std::uint32_t>> keysyms;
};

// One short connection to $WAYLAND_DISPLAY; `withKeymap` also waits for the
// seat's keyboard map.
std::expected<WaylandDesktop, std::string> readWaylandDesktop(bool withKeymap);

} // namespace xoq::portal
