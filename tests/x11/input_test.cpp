// XTest input against a private Xvfb: a window of the test records what
// arrives, xdotool reports where the pointer is.
#include <gtest/gtest.h>

#include "recorder.hpp"
#include "screen/platform/scroll_accumulator.hpp"
#include "screen/platform/x11/connection.hpp"
#include "screen/platform/x11/xtest_input.hpp"
#include "x11_harness.hpp"

#include <X11/keysym.h>

namespace xoq::x11 {
namespace {

using namespace testing;
using screen::ScrollAccumulator;

class InputTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    recorder = std::make_unique<Recorder>(server.display());
    auto in = XTestInput::open(server.display());
    ASSERT_TRUE(in) << in.error();
    input = std::move(*in);
  }

  std::string mouseLocation() {
    return run({"xdotool", "getmouselocation", "--shell"}, server.display()).out;
  }

  Xvfb server;
  std::unique_ptr<Recorder> recorder;
  std::unique_ptr<XTestInput> input;
};

constexpr unsigned kShiftMask = ShiftMask;
constexpr unsigned kControlMask = ControlMask;

TEST_F(InputTest, PointerGoesWhereXdotoolFindsIt) {
  input->move(600.0, 400.0);
  EXPECT_NE(mouseLocation().find("X=600\nY=400\n"), std::string::npos) << mouseLocation();
  input->move(1919.9, 0.2); // the pixel holding the point
  EXPECT_NE(mouseLocation().find("X=1919\nY=0\n"), std::string::npos) << mouseLocation();
  input->move(5000, -30); // off the screen: its edge
  EXPECT_NE(mouseLocation().find("X=1919\nY=0\n"), std::string::npos) << mouseLocation();
}

TEST_F(InputTest, ButtonsArriveAsPressesAndReleases) {
  input->move(100, 100);
  input->button(1, true);
  input->button(1, false);
  input->button(3, true);
  input->button(2, true);
  input->button(2, false);
  input->button(3, false);
  auto got = recorder->take(6);
  std::vector<std::pair<int, unsigned>> seen;
  for (const auto &e : got) {
    seen.emplace_back(e.type, e.button);
  }
  std::vector<std::pair<int, unsigned>> want = {{ButtonPress, 1},   {ButtonRelease, 1},
                                                {ButtonPress, 3},   {ButtonPress, 2},
                                                {ButtonRelease, 2}, {ButtonRelease, 3}};
  EXPECT_EQ(seen, want);
}

TEST_F(InputTest, ScrollBecomesWheelClicksCarryingTheRemainder) {
  constexpr int step = ScrollAccumulator::kStep;
  input->move(100, 100);
  input->scroll(0, step * 2 + step / 2); // two up, half a step left over
  input->scroll(0, step / 2);            // completes a third
  input->scroll(-step, 0);               // one right
  input->scroll(0, -step / 4);           // not yet a click
  auto got = recorder->take(8);
  std::vector<unsigned> presses;
  for (const auto &e : got) {
    if (e.type == ButtonPress) {
      presses.push_back(e.button);
    }
  }
  EXPECT_EQ(presses, (std::vector<unsigned>{4, 4, 4, 7}));
}

TEST_F(InputTest, KeysCarryTheModifiersTheirFlagsName) {
  constexpr std::uint16_t kA = 0;
  constexpr std::uint64_t kShiftFlag = 0x20000;
  constexpr std::uint64_t kCommandFlag = 0x100000;
  input->key(kA, true, kShiftFlag);
  input->key(kA, false, kShiftFlag);
  input->key(kA, true, kCommandFlag); // Command acts as Control
  input->key(kA, false, kCommandFlag);
  input->key(kA, true, 0);
  input->key(kA, false, 0);
  auto got = recorder->take(6 + 8); // the letters and the modifiers' own events
  std::vector<Recorded> letters;
  for (const auto &e : got) {
    if (e.keysym == XK_a || e.keysym == XK_A) {
      letters.push_back(e);
    }
  }
  ASSERT_EQ(letters.size(), 6u);
  EXPECT_EQ(letters[0].keysym, static_cast<unsigned long>(XK_A));
  EXPECT_TRUE(letters[0].state & kShiftMask);
  EXPECT_TRUE(letters[2].state & kControlMask);
  EXPECT_FALSE(letters[2].state & kShiftMask);
  EXPECT_EQ(letters[4].state & (kShiftMask | kControlMask), 0u) << "nothing left pressed";
}

TEST_F(InputTest, AHeldModifierKeyStaysUntilItsRelease) {
  constexpr std::uint16_t kControl = 59;
  constexpr std::uint16_t kC = 8;
  constexpr std::uint64_t kControlFlag = 0x40000;
  input->key(kControl, true, kControlFlag);
  input->key(kC, true, kControlFlag);
  input->key(kC, false, kControlFlag);
  input->key(kControl, false, 0);
  auto got = recorder->take(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Recorded{KeyPress, XK_Control_L, 0, 0}));
  EXPECT_EQ(got[1].keysym, static_cast<unsigned long>(XK_c));
  EXPECT_TRUE(got[1].state & kControlMask);
  EXPECT_EQ(got[3].type, KeyRelease);
  EXPECT_EQ(got[3].keysym, static_cast<unsigned long>(XK_Control_L));
}

TEST_F(InputTest, TextWithCharactersMissingFromTheKeymapArrivesOnceEach) {
  ASSERT_GT(input->spareCount(), 0u);
  const std::u32string text = U"Hi, é€ ß\nÅ😀 ж ж ž 1+1=2";
  input->text(text);
  EXPECT_EQ(recorder->typed(text.size()), text);
}

TEST_F(InputTest, LongerTextsThanTheSparePoolKeepEveryCharacter) {
  std::u32string text;
  for (char32_t c = 0x3b1; c < 0x3b1 + 24; ++c) { // Greek, none on the map
    text.push_back(c);
  }
  text += text;
  for (std::size_t i = 0; i < text.size(); i += 20) {
    input->text(std::u32string_view(text).substr(i, 20));
  }
  EXPECT_EQ(recorder->typed(text.size()), text);
}

TEST_F(InputTest, EndingTheSessionReleasesWhatIsHeld) {
  constexpr std::uint16_t kShift = 56;
  input->move(50, 50);
  input->key(kShift, true, 0x20000);
  input->button(1, true);
  recorder->take(2);
  input.reset(); // the app went away mid-gesture
  auto got = recorder->take(2);
  ASSERT_EQ(got.size(), 2u);
  bool keyUp = false;
  bool buttonUp = false;
  for (const auto &e : got) {
    keyUp |= e.type == KeyRelease && e.keysym == XK_Shift_L;
    buttonUp |= e.type == ButtonRelease && e.button == 1;
  }
  EXPECT_TRUE(keyUp);
  EXPECT_TRUE(buttonUp);
}

TEST_F(InputTest, ALostServerMakesInputANoOp) {
  recorder.reset();
  server.kill();
  input->move(1, 1);
  input->key(0, true, 0);
  input->text(U"abc");
  input.reset(); // releasing on a dead connection must not crash either
  SUCCEED();
}

} // namespace
} // namespace xoq::x11
