// The outputs of a compositor: wl_output for pixels and scale, xdg-output
// for the name and the logical (point) rectangle.
#pragma once

#include "screen/platform/wlroots/wayland.hpp"

#include "xdg-output-unstable-v1-client-protocol.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xoq::wlroots {

struct OutputInfo {
  std::uint32_t id = 0; // the display id, from the name
  std::string name;
  int x = 0; // logical rectangle, in points
  int y = 0;
  int width = 0;
  int height = 0;
  int pixelWidth = 0; // current mode
  int pixelHeight = 0;
  int scale = 1; // the integer scale the output announces

  // Pixels per point: the mode over the logical size, which also covers
  // fractional scales.
  double pixelsPerPoint() const;
};

// Every wl_output of one connection, followed as they come and go.
class Outputs {
public:
  // Binds what the connection offers now; call connection.roundtrip() after
  // it before reading.
  explicit Outputs(Connection &connection);
  Outputs(const Outputs &) = delete;
  Outputs &operator=(const Outputs &) = delete;
  ~Outputs();

  // Outputs that have announced themselves completely, in the compositor's
  // order.
  std::vector<OutputInfo> list() const;
  wl_output *find(std::uint32_t id) const;
  // True once the global behind `output` went away.
  bool gone(const wl_output *output) const;

  // Binds outputs announced since (a global added after construction).
  void refresh();

private:
  struct Output;
  void add(const Global &global);
  Connection &connection_;
  zxdg_output_manager_v1 *manager_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
};

} // namespace xoq::wlroots
