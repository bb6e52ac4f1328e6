// The CLIPBOARD selection against a private Xvfb, with xclip as the other
// client on both sides of a transfer.
#include <gtest/gtest.h>

#include "screen/platform/x11/connection.hpp"
#include "screen/platform/x11/selection_clipboard.hpp"
#include "x11_harness.hpp"

#include <X11/Xatom.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace xoq::x11 {
namespace {

using namespace testing;

class ClipboardTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    auto c = SelectionClipboard::open(server.display());
    ASSERT_TRUE(c) << c.error();
    clipboard = std::move(*c);
    char dir[] = "/tmp/xoq-x11-clip-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder = dir;
  }
  void TearDown() override {
    clipboard.reset();
    if (!folder.empty()) {
      std::system(("rm -rf '" + folder + "'").c_str());
    }
  }

  // What xclip reads from the clipboard with the given target.
  CommandResult paste(const std::string &target = "UTF8_STRING") {
    return run({"xclip", "-selection", "clipboard", "-o", "-t", target}, server.display());
  }

  // xclip takes the clipboard with `text` and serves it in the background
  // until another owner takes over.
  void copyOnHost(const std::string &text) {
    std::string file = folder + "/copy.txt";
    std::ofstream(file, std::ios::binary) << text;
    auto r = run({"sh", "-c", "xclip -selection clipboard -i '" + file + "' >/dev/null 2>&1"},
                 server.display());
    ASSERT_EQ(r.status, 0);
  }

  // Waits for the count to move from `from`; then holds for a while to see
  // that it moved once.
  std::int64_t settledCount(std::int64_t from) {
    waitFor([&] { return clipboard->changeCount() != from; });
    std::this_thread::sleep_for(400ms);
    return clipboard->changeCount();
  }

  Xvfb server;
  std::unique_ptr<SelectionClipboard> clipboard;
  std::string folder;
};

std::string bigText(std::size_t bytes) {
  std::string s;
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    s += "line " + std::to_string(i) + " ünïcödé\n";
  }
  s.resize(bytes);
  return s;
}

TEST_F(ClipboardTest, OtherClientsReadAPasteInEveryTarget) {
  clipboard->setText("grüße 😀");
  ASSERT_TRUE(waitFor([&] { return paste().out == "grüße 😀"; }));
  EXPECT_EQ(paste("TEXT").out, "grüße 😀");
  EXPECT_EQ(paste("STRING").out, "gr\xfc\xdf"
                                 "e ?")
      << "Latin-1, the rest as '?'";
  std::string targets = paste("TARGETS").out;
  for (const char *t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  }
  EXPECT_EQ(paste("image/png").status, 1) << "not offered";
}

TEST_F(ClipboardTest, ALargePasteGoesOutIncrementally) {
  std::string text = bigText(300 * 1024);
  clipboard->setText(text);
  ASSERT_TRUE(waitFor([&] { return paste("TARGETS").status == 0; }));
  auto r = paste();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), text.size());
  EXPECT_TRUE(r.out == text);
  EXPECT_TRUE(waitFor([&] { return clipboard->transfers() == 0; }));
}

TEST_F(ClipboardTest, OurOwnPasteIsCountedOnceAndNotAsAHostChange) {
  std::int64_t before = clipboard->changeCount();
  clipboard->setText("from the app");
  std::int64_t after = clipboard->changeCount();
  EXPECT_EQ(after, before + 1) << "counted before setText returns";
  ASSERT_TRUE(waitFor([&] { return paste().out == "from the app"; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(clipboard->changeCount(), after) << "no echo";
}

struct HostCase {
  const char *name;
  std::size_t bytes;
  bool readable;
};

class HostCopyTest : public ClipboardTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostCopyTest, AHostCopyIsCountedOnceWithItsText) {
  const HostCase &c = GetParam();
  std::string text = c.bytes ? bigText(c.bytes) : std::string("copied on the host ✓");
  std::int64_t before = clipboard->changeCount();
  copyOnHost(text);
  EXPECT_EQ(settledCount(before), before + 1);
  auto got = clipboard->text();
  if (c.readable) {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), text.size());
    EXPECT_TRUE(*got == text);
  } else {
    EXPECT_FALSE(got) << "longer than the limit";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HostCopyTest,
    ::testing::Values(HostCase{"short", 0, true}, HostCase{"incremental", 400 * 1024, true},
                      HostCase{"at_limit", SelectionClipboard::kLimit, true},
                      HostCase{"over_limit", SelectionClipboard::kLimit + 1, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClipboardTest, PasteAfterAHostCopyTakesTheClipboardBack) {
  copyOnHost("host");
  std::int64_t c1 = settledCount(clipboard->changeCount());
  clipboard->setText("app");
  EXPECT_EQ(clipboard->changeCount(), c1 + 1);
  ASSERT_TRUE(waitFor([&] { return paste().out == "app"; }));
  copyOnHost("host again");
  EXPECT_EQ(settledCount(c1 + 1), c1 + 2);
  EXPECT_EQ(clipboard->text(), "host again");
}

// A requestor that asks for a large text and goes away mid-transfer.
TEST_F(ClipboardTest, ARequestorVanishingMidTransferIsDropped) {
  clipboard->setText(bigText(512 * 1024));
  ASSERT_TRUE(waitFor([&] { return paste("TARGETS").status == 0; }));
  {
    auto c = Connection::open(server.display());
    ASSERT_TRUE(c) << c.error();
    ::Display *d = c->get();
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    Atom prop = XInternAtom(d, "GRAB", False);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                      prop, w, CurrentTime);
    XFlush(d);
    XEvent e;
    bool notified =
        waitFor([&] { return XCheckTypedWindowEvent(d, w, SelectionNotify, &e) == True; });
    ASSERT_TRUE(notified);
    ASSERT_EQ(e.xselection.property, prop);
    // Start the transfer (deleting the INCR property asks for the first
    // piece), then vanish.
    XDeleteProperty(d, w, prop);
    XDestroyWindow(d, w);
    XSync(d, False);
  }
  EXPECT_TRUE(waitFor([&] { return clipboard->transfers() == 0; }, 5s));
  auto r = paste();
  EXPECT_EQ(r.out.size(), 512u * 1024) << "others are served as before";
}

TEST_F(ClipboardTest, ALostServerEndsTheThreadQuietly) {
  clipboard->setText("x");
  server.kill();
  std::this_thread::sleep_for(200ms);
  clipboard->setText("y"); // the thread is gone; this must not block or crash
  clipboard.reset();
  SUCCEED();
}

} // namespace
} // namespace xoq::x11
