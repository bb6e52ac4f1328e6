// Capture of one monitor into frames of a fixed size, delivering a frame only
// when the picture (screen content or pointer) changed.
#pragma once

#include "screen/platform/frame.hpp"
#include "screen/platform/frame_pool.hpp"
#include "screen/platform/scaler.hpp"
#include "screen/platform/x11/connection.hpp"
#include "screen/platform/x11/cursor.hpp"
#include "screen/platform/x11/damage_watch.hpp"
#include "screen/platform/x11/grabber.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace xoq::x11 {

struct CaptureOptions {
  bool allowShm = true;
  bool showCursor = true;
  // Damage is only a hint: the screen is read and compared at least this
  // often even when no damage was reported.
  std::chrono::milliseconds recheck{1000};
};

class MonitorCapture {
public:
  // Opens its own connection to `displayName` (DISPLAY when empty). Fails
  // with "display N is gone" when the monitor no longer exists.
  static std::expected<MonitorCapture, std::string> open(std::string_view displayName,
                                                         std::uint32_t monitorId, int width,
                                                         int height, CaptureOptions options = {});

  // One capture tick. A frame when the picture changed since the last frame
  // (the first call always gives one), nothing when it did not, an error
  // text when capture cannot go on.
  std::expected<std::optional<screen::Frame>, std::string> next();

  bool usesShm() const { return grabber_.usesShm(); }
  bool hasDamage() const { return damage_.available(); }
  const Rect &area() const { return grabber_.rect(); }
  // Screen reads done so far (a tick with nothing to check reads nothing).
  std::uint64_t reads() const { return reads_; }

private:
  MonitorCapture(Connection connection, Grabber grabber, screen::Scaler scaler,
                 screen::FramePool pool);
  std::expected<void, std::string> failure();

  CaptureOptions options_;
  std::uint32_t monitorId_ = 0;
  // Declared first: the members after it send requests on it when they go.
  Connection connection_;
  Grabber grabber_;
  screen::Scaler scaler_;
  screen::FramePool pool_;
  DamageWatch damage_;
  std::optional<CursorImage> cursor_;
  bool delivered_ = false;
  std::chrono::steady_clock::time_point lastRead_{};
  std::uint64_t reads_ = 0;
};

} // namespace xoq::x11
