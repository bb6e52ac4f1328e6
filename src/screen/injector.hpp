// The injector: turns the app's input messages into host input through a
// back end and gives the session the clipboard. Holds the state that is the
// same on every platform: the button mask, the click counts, the text chunks
// and the clipboard's change rule.
#pragma once

#include "screen/clipboard_relay.hpp"
#include "screen/platform/clipboard.hpp"
#include "screen/platform/environment.hpp"
#include "screen/platform/injector_backend.hpp"
#include "screen/platform/input_sink.hpp"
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
std::vector<std::u32string> textChunks(std::string_view utf8);

class Injector final : public InputSink {
public:
  struct Parts {
    // May be null (events then go nowhere).
    std::unique_ptr<InjectorBackend> backend;
    std::unique_ptr<Clipboard> clipboard;
    // Seconds on a monotonic clock.
    std::function<double()> now;
  };

  explicit Injector(Parts parts);

  void pointer(const Display &display, float x, float y, std::uint8_t buttons) override;
  void scroll(float dx, float dy) override;
  void key(std::uint16_t code, bool down, std::uint64_t flags) override;
  void text(std::string_view utf8) override;
  void paste(std::string_view utf8) override;
  void raw(std::span<const std::uint8_t> bytes) override;
  std::optional<std::string> copiedText() override;

private:
  struct Click {
    double time = 0;
    double x = 0;
    double y = 0;
    std::uint8_t button = 0;
    std::int64_t count = 0;
  };

  std::int64_t pressCount(std::uint8_t bit, double x, double y);

  std::unique_ptr<InjectorBackend> backend_;
  std::function<double()> now_;
  ClipboardRelay clipboard_;
  std::uint8_t buttons_ = 0;
  Click lastClick_;
};

// The input of one session in `environment`: its own sink where it has one,
// else the Injector over its back end and clipboard.
std::unique_ptr<InputSink> sessionInput(Environment &environment);

} // namespace xoq::screen
