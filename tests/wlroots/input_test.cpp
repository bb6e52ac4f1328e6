// The virtual pointer and keyboard against a private headless sway: a wev
// window (the whole output) reports what arrives.
#include <gtest/gtest.h>

#include "screen/platform/scroll_accumulator.hpp"
#include "screen/platform/wlroots/keymap.hpp"
#include "screen/platform/wlroots/virtual_input.hpp"
#include "sway_harness.hpp"

#include <xkbcommon/xkbcommon.h>

namespace xoq::wlroots {
namespace {

using namespace testing;
using screen::MouseButton;

constexpr std::uint64_t kShiftFlag = 0x20000;
constexpr std::uint64_t kCommandFlag = 0x100000;
constexpr std::uint16_t kA = 0;
constexpr std::uint16_t kLeftShift = 56;

std::size_t occurrences(const std::string &text, const std::string &needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Waits until `needle` shows up `n` times, then gives the count seen.
std::size_t seen(const Wev &wev, const std::string &needle, std::size_t n) {
  waitFor([&] { return occurrences(wev.output(), needle) >= n; });
  return occurrences(wev.output(), needle);
}

class InputTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sway.ok()) << sway.log();
    sway.use();
    auto in = VirtualInput::open();
    ASSERT_TRUE(in) << in.error();
    input = std::move(*in);
    // wev starts after the devices exist, so it binds both at once.
    wev.emplace(sway.runtimeDir());
    ASSERT_TRUE(wev->saw("wl_keyboard] enter")) << wev->output();
    // The pointer enters the window with its first motion.
    input->move(10, 10, std::nullopt);
    ASSERT_TRUE(wev->saw("wl_pointer] enter")) << wev->output();
  }

  Sway sway;
  std::unique_ptr<VirtualInput> input;
  std::optional<Wev> wev;
};

TEST_F(InputTest, PointerGoesToThePointAndButtonsArrive) {
  input->move(600, 400, std::nullopt);
  EXPECT_TRUE(wev->saw("600.000000, 400.000000")) << wev->output();
  input->move(5000, -30, std::nullopt); // off the layout: its edge
  EXPECT_TRUE(wev->saw("x, y: 1279.98")) << wev->output();
  input->button(MouseButton::left, true, 300.5, 200.25, 1);
  input->button(MouseButton::left, false, 300.5, 200.25, 1);
  input->button(MouseButton::right, true, 300.5, 200.25, 1);
  input->button(MouseButton::right, false, 300.5, 200.25, 1);
  EXPECT_TRUE(wev->saw("300.500000, 200.250000")) << wev->output();
  EXPECT_TRUE(wev->saw("button: 273 (right), state: 0 (released)")) << wev->output();
  std::string out = wev->output();
  EXPECT_EQ(occurrences(out, "button: 272 (left), state: 1 (pressed)"), 1u) << out;
  EXPECT_EQ(occurrences(out, "button: 272 (left), state: 0 (released)"), 1u) << out;
}

TEST_F(InputTest, ScrollArrivesAsWheelStepsCarryingTheRemainder) {
  constexpr int step = screen::ScrollAccumulator::kStep;
  input->scroll(0, step * 2 + step / 2); // two up, half a step left over
  input->scroll(0, step / 2);            // completes a third
  input->scroll(-step, 0);               // one right
  EXPECT_TRUE(wev->saw("axis: 1 (horizontal), discrete: 1")) << wev->output();
  std::string out = wev->output();
  EXPECT_EQ(occurrences(out, "axis: 0 (vertical), discrete: -2"), 1u) << out;
  EXPECT_EQ(occurrences(out, "axis: 0 (vertical), discrete: -1"), 1u) << out;
}

TEST_F(InputTest, KeysCarryTheModifiersTheirFlagsName) {
  input->key(kA, true, kShiftFlag);
  input->key(kA, false, kShiftFlag);
  EXPECT_TRUE(wev->saw("sym: A")) << wev->output();
  input->key(kA, true, kCommandFlag); // Command acts as Control
  input->key(kA, false, kCommandFlag);
  EXPECT_TRUE(wev->saw("Control")) << wev->output();
  input->key(kA, true, 0);
  input->key(kA, false, 0);
  // Control and plain a, pressed and released.
  EXPECT_EQ(seen(*wev, "sym: a ", 4), 4u) << wev->output();
}

TEST_F(InputTest, TextTypesEveryCharacterOnceIncludingOnesMissingFromTheLayout) {
  input->text(U"hé€ü");
  input->text(U"ü→z"); // the spare keys of the first chunk are reused
  // A press names its character, a release none.
  EXPECT_EQ(seen(*wev, "utf8: ''", 7), 7u) << wev->output();
  std::string out = wev->output();
  for (std::string c : {"h", "é", "€", "→", "z"}) {
    EXPECT_EQ(occurrences(out, "utf8: '" + c + "'"), 1u) << c << "\n" << out;
  }
  EXPECT_EQ(occurrences(out, "utf8: 'ü'"), 2u) << out;
}

TEST_F(InputTest, HeldKeysAndButtonsAreReleasedWhenItGoes) {
  input->key(kLeftShift, true, kShiftFlag);
  input->button(MouseButton::left, true, 100, 100, 1);
  EXPECT_TRUE(wev->saw("state: 1 (pressed)")) << wev->output();
  input.reset();
  EXPECT_TRUE(wev->saw("button: 272 (left), state: 0 (released)")) << wev->output();
  // 50: the xkb code of KEY_LEFTSHIFT
  EXPECT_TRUE(wev->saw("key: 50; state: 0 (released)")) << wev->output();
}

TEST(KeymapTest, CompilesAndTypesSparesOnOneLevel) {
  Keymap map;
  bool changed = false;
  std::vector<std::uint16_t> keep;
  auto e = map.spareFor(0xe9, keep, changed); // eacute
  ASSERT_TRUE(e);
  EXPECT_TRUE(changed);
  changed = false;
  EXPECT_EQ(map.spareFor(0xe9, keep, changed), e); // bound already
  EXPECT_FALSE(changed);

  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> ctx(
      xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref);
  std::string text = map.text();
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_keymap_new_from_string(ctx.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                 XKB_KEYMAP_COMPILE_NO_FLAGS),
      xkb_keymap_unref);
  ASSERT_TRUE(keymap) << text;
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap.get()),
                                                               xkb_state_unref);
  EXPECT_EQ(xkb_state_key_get_one_sym(state.get(), *e + 8), 0xe9u);
  EXPECT_EQ(xkb_state_key_get_one_sym(state.get(), 30 + 8), XKB_KEY_a); // KEY_A
  xkb_state_update_mask(state.get(), Keymap::kShiftMask, 0, 0, 0, 0, 0);
  EXPECT_EQ(xkb_state_key_get_one_sym(state.get(), 30 + 8), XKB_KEY_A);
  EXPECT_EQ(xkb_state_key_get_one_sym(state.get(), 2 + 8), XKB_KEY_exclam); // KEY_1
  EXPECT_EQ(xkb_state_key_get_one_sym(state.get(), *e + 8), 0xe9u);         // one level
  EXPECT_EQ(xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL), 2u); // mask 4

  // Every spare bound, the least recently used one not kept is rebound.
  std::vector<std::uint16_t> all;
  for (std::uint32_t sym = 0x1000100; all.size() < map.spareCount(); ++sym) {
    auto k = map.spareFor(sym, all, changed);
    ASSERT_TRUE(k);
    all.push_back(*k);
  }
  EXPECT_FALSE(map.spareFor(0x1002192, all, changed)); // all kept
  keep = {all.begin() + 1, all.end()};
  EXPECT_EQ(map.spareFor(0x1002192, keep, changed), all.front());
}

} // namespace
} // namespace xoq::wlroots
