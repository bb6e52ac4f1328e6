// Where a session sends the app's input events and asks for the clipboard:
// the desktop through the shared Injector, or the dry run's log.
#pragma once

#include "wire/records.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace xoq::screen {

// Clipboard text longer than this (UTF-8 bytes) is never sent to the app.
inline constexpr std::size_t maxClipboardBytes = 1'048'576;

// The app's events with their values as received (before any rounding).
// Called from the session's queue only, one at a time.
class InputSink {
public:
  // Lets go of whatever the app left pressed.
  virtual ~InputSink() = default;

  // x, y: fractions of `display`; buttons: the message's mask byte.
  virtual void pointer(const Display &display, float x, float y, std::uint8_t buttons) = 0;
  virtual void scroll(float dx, float dy) = 0;
  virtual void key(std::uint16_t code, bool down, std::uint64_t flags) = 0;
  virtual void text(std::string_view utf8) = 0;
  // Puts the text on the clipboard; the next copiedText() does not return it.
  virtual void paste(std::string_view utf8) = 0;
  virtual void raw(std::span<const std::uint8_t> bytes) = 0;

  // New clipboard text since the previous call or the last paste: non-empty,
  // at most maxClipboardBytes. The first call only learns the state.
  virtual std::optional<std::string> copiedText() = 0;
};

// Where a pointer message lands on the desktop: x, y clamped to [0, 1]
// (NaN to 0), then placed on the display's rectangle.
struct DesktopPoint {
  double x = 0;
  double y = 0;
};

inline DesktopPoint desktopPoint(const Display &display, float x, float y) {
  const double fx = x > 0 ? std::min(static_cast<double>(x), 1.0) : 0.0;
  const double fy = y > 0 ? std::min(static_cast<double>(y), 1.0) : 0.0;
  return {display.x + display.width * fx, display.y + display.height * fy};
}

} // namespace xoq::screen
