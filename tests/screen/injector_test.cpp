// The injector's platform-free rules: buttons, click counts, chunks,
// rounding and the clipboard's change rule, seen through a recording back
// end and a scripted clipboard.
#include "screen/injector.hpp"
#include "wire/input_lines.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace xoq::screen {
namespace {

using ::testing::ElementsAre;

struct Recorder final : InjectorBackend {
  explicit Recorder(std::vector<std::string> &events) : events(events) {}
  static const char *name(MouseButton b) {
    return b == MouseButton::left ? "left" : b == MouseButton::right ? "right" : "middle";
  }
  void move(double x, double y, std::optional<MouseButton> dragging) override {
    events.push_back(fmt::format("{} {} {} {}", dragging ? "drag" : "move",
                                 dragging ? name(*dragging) : "-", x, y));
  }
  void button(MouseButton b, bool down, double x, double y, std::int64_t count) override {
    events.push_back(fmt::format("{} {} {} {} {}", name(b), down ? "down" : "up", x, y, count));
  }
  void scroll(std::int32_t dx, std::int32_t dy) override {
    events.push_back(fmt::format("scroll {} {}", dx, dy));
  }
  void key(std::uint16_t code, bool down, std::uint64_t flags) override {
    events.push_back(fmt::format("key {} {} {:x}", code, down, flags));
  }
  void text(std::u32string_view chunk) override {
    events.push_back(fmt::format("text {}", chunk.size()));
  }
  bool raw(std::span<const std::uint8_t>) override {
    events.push_back("raw");
    return false;
  }
  std::vector<std::string> &events;
};

struct ScriptedClipboard final : Clipboard {
  struct State {
    std::int64_t count = 0;
    std::optional<std::string> text;
  };
  explicit ScriptedClipboard(State &state) : state(state) {}
  void setText(std::string_view utf8) override {
    state.text = std::string(utf8);
    ++state.count;
  }
  std::int64_t changeCount() override { return state.count; }
  std::optional<std::string> text(std::size_t) override { return state.text; }
  State &state;
};

class InjectorTest : public ::testing::Test {
protected:
  Injector make() {
    Injector::Parts parts;
    parts.backend = std::make_unique<Recorder>(events);
    parts.clipboard = std::make_unique<ScriptedClipboard>(clip);
    parts.now = [this] { return clock; };
    return Injector(std::move(parts));
  }

  std::vector<std::string> events;
  ScriptedClipboard::State clip;
  double clock = 100;
  Display display{7, "d", 100, 0, 1024, 800, 1};
};

TEST_F(InjectorTest, PointerIsClampedAndPlacedOnTheDisplay) {
  auto injector = make();
  injector.pointer(display, 0.5f, 0.5f, 0);
  injector.pointer(display, 1.7f, -0.2f, 0);
  injector.pointer(display, -0.2f, 1.7f, 0);
  injector.pointer(display, std::nanf(""), 0.25f, 0);
  EXPECT_THAT(events,
              ElementsAre("move - 612 400", "move - 1124 0", "move - 100 800", "move - 100 200"));
}

TEST_F(InjectorTest, QuickPressesAtOnePlaceCountUpAndReleasesCarryTheCount) {
  auto injector = make();
  for (int i = 0; i < 3; ++i) {
    injector.pointer(display, 0.5f, 0.5f, 1);
    clock += 0.1;
    injector.pointer(display, 0.5f, 0.5f, 0);
    clock += 0.1;
  }
  EXPECT_THAT(events, ElementsAre("left down 612 400 1", "left up 612 400 1", "left down 612 400 2",
                                  "left up 612 400 2", "left down 612 400 3", "left up 612 400 3"));
}

TEST_F(InjectorTest, DistanceTimeOrAnotherButtonStartAFreshCount) {
  auto injector = make();
  injector.pointer(display, 0.5f, 0.5f, 1);
  injector.pointer(display, 0.5f, 0.5f, 0);
  // 5 units away in x: not the same place.
  injector.pointer(display, 0.5048828125f, 0.5f, 1);
  injector.pointer(display, 0.5048828125f, 0.5f, 0);
  // Too late.
  clock += doubleClickInterval;
  injector.pointer(display, 0.5048828125f, 0.5f, 1);
  injector.pointer(display, 0.5048828125f, 0.5f, 0);
  // Another button right away.
  injector.pointer(display, 0.5048828125f, 0.5f, 4);
  EXPECT_THAT(events, ElementsAre("left down 612 400 1", "left up 612 400 1", "left down 617 400 1",
                                  "left up 617 400 1", "left down 617 400 1", "left up 617 400 1",
                                  "right down 617 400 1"));
}

TEST_F(InjectorTest, ChangesArePostedLeftRightMiddleAndHeldButtonsDrag) {
  auto injector = make();
  injector.pointer(display, 0, 0, 1);
  // Left up, right down, in that order.
  injector.pointer(display, 0, 0, 4);
  injector.pointer(display, 0.125f, 0, 4);
  injector.pointer(display, 0.125f, 0, 6);
  injector.pointer(display, 0.25f, 0, 6);
  injector.pointer(display, 0.25f, 0, 0);
  // Bit 3 has no button: nothing on the change, moves afterwards.
  injector.pointer(display, 0.375f, 0, 8);
  injector.pointer(display, 0.375f, 0, 8);
  EXPECT_THAT(events, ElementsAre("left down 100 0 1", "left up 100 0 1", "right down 100 0 1",
                                  "drag right 228 0", "middle down 228 0 1", "drag right 356 0",
                                  "right up 356 0 1", "middle up 356 0 1", "move - 484 0"));
}

TEST_F(InjectorTest, ScrollRoundsHalvesAwayFromZeroAndDropsWhatCannotBeAPixel) {
  auto injector = make();
  injector.scroll(2.5f, -2.5f);
  injector.scroll(0.4f, -0.6f);
  injector.scroll(std::numeric_limits<float>::infinity(), 1);
  injector.scroll(1, 3e9f);
  injector.scroll(std::nanf(""), 1);
  EXPECT_THAT(events, ElementsAre("scroll 3 -3", "scroll 0 -1"));
}

TEST(TextChunks, TwentyUnitsEachWithoutSplittingASurrogatePair) {
  const auto sizes = [](const std::vector<std::u32string> &chunks) {
    std::vector<std::size_t> out;
    for (const auto &c : chunks) {
      out.push_back(c.size());
    }
    return out;
  };
  EXPECT_THAT(sizes(textChunks(std::string(45, 'a'))), ElementsAre(20, 20, 5));
  EXPECT_TRUE(textChunks("").empty());
  // 19 BMP characters, then one outside it (two units): the pair moves to the
  // next chunk whole.
  const std::string smile = "\xf0\x9f\x99\x82";
  auto chunks = textChunks(std::string(19, 'a') + smile + "b");
  EXPECT_THAT(sizes(chunks), ElementsAre(19, 2));
  EXPECT_EQ(chunks[1], U"\U0001F642b");
  // Two-byte UTF-8, one unit each.
  std::string accents;
  for (int i = 0; i < 21; ++i) {
    accents += "\xc3\xa9";
  }
  EXPECT_THAT(sizes(textChunks(accents)), ElementsAre(20, 1));
  // Malformed input is typed as U+FFFD.
  EXPECT_EQ(textChunks("a\xff")[0], U"a\uFFFD");
}

TEST_F(InjectorTest, TextIsTypedChunkByChunk) {
  auto injector = make();
  injector.text(std::string(45, 'x'));
  injector.key(55, true, 0x100000);
  EXPECT_THAT(events, ElementsAre("text 20", "text 20", "text 5", "key 55 true 100000"));
}

TEST_F(InjectorTest, ClipboardChangesAreReportedOnceAndPastesNotEchoed) {
  auto injector = make();
  clip.text = "before";
  // The first poll only learns the count.
  EXPECT_EQ(injector.copiedText(), std::nullopt);
  injector.paste("from app");
  EXPECT_EQ(injector.copiedText(), std::nullopt);
  // A host change is sent once.
  clip.text = "host";
  ++clip.count;
  EXPECT_EQ(injector.copiedText(), "host");
  EXPECT_EQ(injector.copiedText(), std::nullopt);
  // Non-text, empty and oversized contents are passed over for good.
  clip.text.reset();
  ++clip.count;
  EXPECT_EQ(injector.copiedText(), std::nullopt);
  clip.text = "";
  ++clip.count;
  EXPECT_EQ(injector.copiedText(), std::nullopt);
  clip.text = std::string(maxClipboardBytes + 1, 'x');
  ++clip.count;
  EXPECT_EQ(injector.copiedText(), std::nullopt);
  EXPECT_EQ(injector.copiedText(), std::nullopt);
  clip.text = std::string(maxClipboardBytes, 'y');
  ++clip.count;
  EXPECT_EQ(injector.copiedText()->size(), maxClipboardBytes);
}

TEST(DryRunLines, MatchTheDocumentedForms) {
  EXPECT_EQ(pointer_line(600, 400, 0), "pointer 600.0 400.0 0");
  EXPECT_EQ(pointer_line(0.25, 359.96, 255), "pointer 0.2 360.0 255");
  EXPECT_EQ(scroll_line(2.5, -2.5), "scroll 2.5 -2.5");
  EXPECT_EQ(key_line(55, true, 0x100000), "key 55 down 100000");
  EXPECT_EQ(key_line(65535, false, 0), "key 65535 up 0");
  EXPECT_EQ(key_line(1, true, 0xFFFFFFFFFFFFFFFFull), "key 1 down ffffffffffffffff");
  EXPECT_EQ(text_line("a b"), "text a b");
  EXPECT_EQ(paste_line(""), "paste ");
}

} // namespace
} // namespace xoq::screen
