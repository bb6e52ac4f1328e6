// The data-control clipboard against a private headless sway, with
// wl-copy and wl-paste as the other clients.
#include <gtest/gtest.h>

#include "screen/platform/wlroots/data_control_clipboard.hpp"
#include "sway_harness.hpp"

#include <fstream>

namespace xoq::wlroots {
namespace {

using namespace testing;

constexpr std::size_t kLimit = 1'048'576;

// Text of `bytes` bytes that a truncation or a reordering would change.
std::string bigText(std::size_t bytes) {
  std::string s;
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    s += std::to_string(i) + (i % 7 == 0 ? " é\n" : " ");
  }
  s.resize(bytes);
  return s;
}

class ClipboardTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sway.ok()) << sway.log();
    sway.use();
    auto c = DataControlClipboard::open();
    ASSERT_TRUE(c) << c.error();
    clipboard = std::move(*c);
  }

  // A host copy that keeps serving until replaced.
  Child hostCopy(const std::string &text) {
    std::string path = sway.runtimeDir() + "/copy-" + std::to_string(copies++);
    std::ofstream(path, std::ios::binary) << text;
    return Child({"/bin/sh", "-c", "exec wl-copy --foreground < '" + path + "'"});
  }

  std::string hostPaste() { return runPeer({"wl-paste", "--no-newline"}).out; }

  Sway sway;
  std::unique_ptr<DataControlClipboard> clipboard;
  int copies = 0;
};

TEST_F(ClipboardTest, AHostCopyCountsOnceAndReads) {
  auto before = clipboard->changeCount();
  Child copy = hostCopy("from the host ✓");
  ASSERT_TRUE(waitFor([&] { return clipboard->changeCount() != before; }));
  EXPECT_EQ(clipboard->text(kLimit), "from the host ✓");
  EXPECT_EQ(clipboard->text(kLimit), "from the host ✓"); // read again: no new change
  EXPECT_EQ(clipboard->changeCount(), before + 1);
  EXPECT_EQ(clipboard->text(5), std::nullopt); // longer than allowed
}

TEST_F(ClipboardTest, APasteOwnsTheSelectionUntilTheHostCopies) {
  auto before = clipboard->changeCount();
  clipboard->setText("from the app");
  EXPECT_EQ(clipboard->changeCount(), before); // our own paste is no host change
  EXPECT_EQ(hostPaste(), "from the app");
  EXPECT_EQ(hostPaste(), "from the app"); // every requestor is served
  EXPECT_EQ(clipboard->text(kLimit), "from the app");
  clipboard->setText("second");
  EXPECT_EQ(hostPaste(), "second");
  EXPECT_EQ(clipboard->changeCount(), before);

  Child copy = hostCopy("host again");
  ASSERT_TRUE(waitFor([&] { return clipboard->changeCount() != before; }));
  EXPECT_EQ(clipboard->text(kLimit), "host again");
  EXPECT_EQ(hostPaste(), "host again");
}

TEST_F(ClipboardTest, TextsOverAQuarterMebibyteGoBothWays) {
  std::string big = bigText(300 * 1024);
  clipboard->setText(big);
  std::string pasted = hostPaste();
  EXPECT_EQ(pasted.size(), big.size());
  EXPECT_TRUE(pasted == big);

  std::string other = bigText(400 * 1024).substr(1);
  auto before = clipboard->changeCount();
  Child copy = hostCopy(other);
  ASSERT_TRUE(waitFor([&] { return clipboard->changeCount() != before; }));
  auto got = clipboard->text(kLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), other.size());
  EXPECT_TRUE(*got == other);
}

TEST_F(ClipboardTest, AGoneCompositorLeavesAnEmptyClipboard) {
  clipboard->setText("kept");
  sway.kill();
  EXPECT_EQ(clipboard->text(kLimit), std::nullopt);
  clipboard->setText("nowhere"); // returns, goes nowhere
  clipboard.reset();
}

} // namespace
} // namespace xoq::wlroots
