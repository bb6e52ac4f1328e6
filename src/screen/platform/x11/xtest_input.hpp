// Input posted to the X server through XTest, on a connection of its own.
// Keys and buttons it pressed are released when it goes, so an app that
// disconnects mid-gesture leaves nothing held on the host.
#pragma once

#include "screen/platform/scroll_accumulator.hpp"
#include "screen/platform/x11/connection.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xoq::x11 {

class XTestInput {
public:
  // Fails when the display cannot be opened or has no XTest extension.
  static std::expected<std::unique_ptr<XTestInput>, std::string>
  open(std::string_view displayName = {});
  XTestInput(const XTestInput &) = delete;
  XTestInput &operator=(const XTestInput &) = delete;
  ~XTestInput();

  // Absolute motion to the root-window pixel holding (x, y).
  void move(double x, double y);
  // X button numbers: 1 left, 2 middle, 3 right.
  void button(unsigned number, bool down);
  // Pixel deltas, positive up and left; see ScrollAccumulator.
  void scroll(std::int32_t dx, std::int32_t dy);
  // One key of the app's numbering with the modifiers its flags name held
  // for the event.
  void key(std::uint16_t code, bool down, std::uint64_t flags);
  // Types the characters, each pressed and released.
  void text(std::u32string_view chars);
  // Releases every key and button still held.
  void releaseAll();

  // Spare keycodes available for characters the keyboard map lacks.
  std::size_t spareCount() const { return spares_.size(); }

private:
  explicit XTestInput(Connection connection);

  struct Keymap {
    int min = 0;
    int perCode = 0;
    std::vector<unsigned long> syms;
    unsigned long at(int code, int level) const;
    int count() const { return perCode > 0 ? static_cast<int>(syms.size()) / perCode : 0; }
  };
  struct Spare {
    unsigned code = 0;
    unsigned long sym = 0;
    std::chrono::steady_clock::time_point used{};
    bool pressed = false;
  };
  struct Held {
    unsigned code;
    std::uint8_t modifier; // its class when it is a modifier key
  };
  struct Placement {
    unsigned code = 0;
    bool shifted = false;
  };

  bool usable() const { return connection_ && !connection_.lost(); }
  void readKeymap();
  std::optional<Placement> findInMap(unsigned long sym) const;
  Spare *spareFor(unsigned long sym);
  std::optional<unsigned> bindSpare(unsigned long sym);
  void pressKey(unsigned code, bool down);
  unsigned modifierCode(std::uint8_t modifier) const;
  bool holding(std::uint8_t modifier) const;
  void releaseHeld(std::uint8_t modifier);
  struct Stroke {
    unsigned code = 0;
    bool shift = false;
    bool flush = false; // no spare left for this batch
    bool spare = false;
  };
  std::optional<Stroke> place(char32_t c, std::size_t batchSpares);
  void typeBatch(std::vector<Stroke> &batch);

  Connection connection_;
  Keymap keymap_;
  std::vector<Spare> spares_;
  std::vector<Held> keys_;
  std::vector<unsigned> buttons_;
  screen::ScrollAccumulator scroll_;
  int rootWidth_ = 0;
  int rootHeight_ = 0;
};

} // namespace xoq::x11
