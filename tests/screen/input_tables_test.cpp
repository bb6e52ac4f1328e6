// The desktop-independent input tables: app key codes to keysyms and evdev
// codes, modifier flags, characters, and pixel scrolling to wheel steps.
#include <gtest/gtest.h>

#include "screen/platform/key_table.hpp"
#include "screen/platform/scroll_accumulator.hpp"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <utility>
#include <vector>

namespace xoq::screen {
namespace {

TEST(KeyTableTest, KeysymAndEvdevCodeNameTheSameKeys) {
  for (std::uint16_t code = 0; code < 200; ++code) {
    EXPECT_EQ(keysymForCode(code) == XKB_KEY_NoSymbol, evdevForCode(code) == 0) << code;
  }
  struct Case {
    std::uint16_t code;
    std::uint32_t sym;
    std::uint16_t evdev;
  };
  const Case cases[] = {
      {0, XKB_KEY_a, KEY_A},
      {36, XKB_KEY_Return, KEY_ENTER},
      {55, XKB_KEY_Control_L, KEY_LEFTCTRL}, // Command acts as Control
      {126, XKB_KEY_Up, KEY_UP},
      {52, XKB_KEY_NoSymbol, 0},
      {127, XKB_KEY_NoSymbol, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(keysymForCode(c.code), c.sym) << c.code;
    EXPECT_EQ(evdevForCode(c.code), c.evdev) << c.code;
  }
}

TEST(KeyTableTest, FlagsAndCharacters) {
  EXPECT_EQ(modifiersForFlags(0x20000 | 0x100000), kShift | kControl);
  EXPECT_EQ(modifiersForFlags(0x80000 | 0x10000), kAlt); // Caps Lock holds no key
  EXPECT_EQ(modifierOfKeysym(XKB_KEY_Shift_R), kShift);
  EXPECT_EQ(modifierOfKeysym(XKB_KEY_a), 0);
  EXPECT_EQ(keysymForChar(U'\n'), XKB_KEY_Return);
  EXPECT_EQ(keysymForChar(U'é'), XKB_KEY_eacute);
  EXPECT_EQ(keysymForChar(U'€'), 0x010020acu);
  EXPECT_EQ(keysymForChar(U'\x7f'), XKB_KEY_NoSymbol);
  EXPECT_EQ(keysymForChar(0xd800), XKB_KEY_NoSymbol);
}

// A modifier pressed to match the flags must read back as that modifier, or
// it would be pressed again (or never released) on the next key.
TEST(KeyTableTest, EvdevModifiersAndButtonsRoundTrip) {
  for (std::uint8_t m : {kShift, kControl, kAlt}) {
    EXPECT_EQ(modifierOfEvdev(evdevForModifier(m)), m) << int(m);
  }
  EXPECT_EQ(modifierOfEvdev(KEY_RIGHTALT), kAlt);
  EXPECT_EQ(modifierOfEvdev(KEY_A), 0);
  EXPECT_EQ(evdevForButton(MouseButton::left), BTN_LEFT);
  EXPECT_EQ(evdevForButton(MouseButton::right), BTN_RIGHT);
  EXPECT_EQ(evdevForButton(MouseButton::middle), BTN_MIDDLE);
}

TEST(ScrollAccumulatorTest, StepsAndRemainders) {
  constexpr int step = ScrollAccumulator::kStep;
  struct Case {
    std::vector<std::pair<int, int>> deltas; // dx, dy
    int vertical;
    int horizontal;
  };
  const Case cases[] = {
      {{{0, step - 1}}, 0, 0},
      {{{0, step - 1}, {0, 1}}, 1, 0},
      {{{0, -step * 3}}, -3, 0},
      {{{step, 0}, {step / 2, 0}, {step / 2, 0}}, 0, 2},
      {{{0, step / 2}, {0, -step / 2}, {0, step / 2}}, 0, 0},   // reversal cancels
      {{{0, 2'000'000'000}}, ScrollAccumulator::kMaxClicks, 0}, // bounded
  };
  for (const Case &c : cases) {
    ScrollAccumulator acc;
    int v = 0;
    int h = 0;
    for (auto [dx, dy] : c.deltas) {
      auto clicks = acc.add(dx, dy);
      v += clicks.vertical;
      h += clicks.horizontal;
    }
    EXPECT_EQ(v, c.vertical);
    EXPECT_EQ(h, c.horizontal);
  }
}

} // namespace
} // namespace xoq::screen
