// The injector: turns the app's input messages into host input through a
// back end, or into dry-run log lines, and gives the session the clipboard.
// Holds the state that is the same on every platform: the button mask, the
// click counts, the text chunks and the clipboard's change rule.
#pragma once

#include "screen/dry_run_log.hpp"
#include "screen/platform/clipboard.hpp"
#include "screen/platform/injector_backend.hpp"
#include "wire/records.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xoq::screen {

// Clipboard text longer than this (UTF-8 bytes) is never sent to the app.
inline constexpr std::size_t maxClipboardBytes = 1'048'576;

// Text is typed in chunks of at most this many UTF-16 code units.
inline constexpr std::size_t textChunkUnits = 20;

// Presses closer than this (desktop units, each axis) may count as one click
// series.
inline constexpr double clickSlop = 5.0;

// The hosts we run on keep their double-click time to themselves (X clients
// count their own clicks), so the common default stands in.
inline constexpr double doubleClickInterval = 0.5;

// `text` split into typing chunks: at most `textChunkUnits` UTF-16 units
// each, a surrogate pair never split (a chunk then holds one unit less).
std::vector<std::u32string> text_chunks(std::string_view utf8);

class Injector {
public:
  struct Parts {
    // Present in dry-run mode when the log could be opened: events are then
    // only logged.
    std::optional<DryRunLog> log;
    // Posts events when there is no log. May be null (events then go nowhere).
    std::unique_ptr<InjectorBackend> backend;
    std::unique_ptr<Clipboard> clipboard;
    // Seconds on a monotonic clock.
    std::function<double()> now;
  };

  explicit Injector(Parts parts);

  void pointer(const Display &display, float x, float y, std::uint8_t buttons);
  void scroll(float dx, float dy);
  void key(std::uint16_t code, bool down, std::uint64_t flags);
  void text(std::string_view utf8);
  void paste(std::string_view utf8);
  void raw(std::span<const std::uint8_t> bytes);

  // New clipboard text since the last call or the last paste; see the rule in
  // the implementation.
  std::optional<std::string> copiedText();

private:
  struct Click {
    double time = 0;
    double x = 0;
    double y = 0;
    std::uint8_t button = 0;
    std::int64_t count = 0;
  };

  std::int64_t pressCount(std::uint8_t bit, double x, double y);

  Parts parts_;
  std::uint8_t buttons_ = 0;
  double x_ = 0;
  double y_ = 0;
  Click lastClick_;
  std::optional<std::int64_t> seenChange_;
};

} // namespace xoq::screen
