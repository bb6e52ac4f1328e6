// What posts input to the host once the injector has decided what to post:
// the injector keeps the platform-free state (button mask, click counts, text
// chunks, clamping, rounding) and calls a back end with plain events.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace xoq::screen {

enum class MouseButton : std::uint8_t { left, right, middle };

// All calls come from the session's queue, one at a time, and post
// synchronously. Coordinates are desktop pixels (the space of the announced
// displays' x, y, width, height). Failures are silent: an event that cannot be
// posted is skipped.
class InjectorBackend {
public:
  // Releases every key and button the back end still holds pressed, so an
  // app that goes away mid-gesture leaves nothing stuck on the host.
  virtual ~InjectorBackend() = default;

  // Moves the pointer without changing buttons. `dragging` is the held
  // button that makes this a drag (first held of left, right, middle).
  virtual void move(double x, double y, std::optional<MouseButton> dragging) = 0;

  // Presses or releases one button at (x, y). `clickCount` is 1 for a single
  // click, 2 for the second press of a double click, and so on; a release
  // carries the count of the press before it. Hosts that count clicks
  // themselves may ignore it.
  virtual void button(MouseButton button, bool down, double x, double y,
                      std::int64_t clickCount) = 0;

  // Scrolls by whole pixels: dy vertical (positive = up, as the app sends
  // it), dx horizontal.
  virtual void scroll(std::int32_t dx, std::int32_t dy) = 0;

  // One key event: `code` in the app's (macOS virtual) key numbering,
  // `flags` the Quartz modifier flags that hold for this event only.
  virtual void key(std::uint16_t code, bool down, std::uint64_t flags) = 0;

  // Types one chunk of text (at most 20 UTF-16 units, never a split
  // surrogate pair) as characters, each pressed and released, in order.
  virtual void text(std::u32string_view chunk) = 0;

  // Posts a serialized platform event at the current pointer position.
  // False when the bytes do not form an event (always so on Linux, which
  // cannot rebuild the app's serialized events).
  virtual bool raw(std::span<const std::uint8_t> bytes) = 0;
};

} // namespace xoq::screen
