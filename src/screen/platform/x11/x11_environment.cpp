// The X11 desktop: displays from RandR, capture of a monitor, XTest input and
// the CLIPBOARD selection, each on its own connection to the display named by
// DISPLAY.
#include "screen/platform/desktop.hpp"
#include "screen/platform/permissions.hpp"
#include "screen/platform/x11/connection.hpp"
#include "screen/platform/x11/monitors.hpp"
#include "screen/platform/x11/selection_clipboard.hpp"
#include "screen/platform/x11/x11_screen_source.hpp"
#include "screen/platform/x11/xtest_input.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

namespace xoq::screen::desktop {

namespace {

class XTestBackend final : public InjectorBackend {
public:
  explicit XTestBackend(std::unique_ptr<x11::XTestInput> input) : input_(std::move(input)) {}

  void move(double x, double y, std::optional<MouseButton>) override {
    if (input_) {
      input_->move(x, y);
    }
  }
  void button(MouseButton button, bool down, double x, double y, std::int64_t) override {
    if (input_) {
      // X clients count their own double clicks.
      input_->move(x, y);
      input_->button(number(button), down);
    }
  }
  void scroll(std::int32_t dx, std::int32_t dy) override {
    if (input_) {
      input_->scroll(dx, dy);
    }
  }
  void key(std::uint16_t code, bool down, std::uint64_t flags) override {
    if (input_) {
      input_->key(code, down, flags);
    }
  }
  void text(std::u32string_view chunk) override {
    if (input_) {
      input_->text(chunk);
    }
  }
  bool raw(std::span<const std::uint8_t>) override { return false; }

private:
  static unsigned number(MouseButton b) {
    switch (b) {
    case MouseButton::left:
      return 1;
    case MouseButton::middle:
      return 2;
    case MouseButton::right:
      return 3;
    }
    return 1;
  }
  std::unique_ptr<x11::XTestInput> input_;
};

class SelectionBackend final : public Clipboard {
public:
  explicit SelectionBackend(std::unique_ptr<x11::SelectionClipboard> c)
      : clipboard_(std::move(c)) {}

  void setText(std::string_view utf8) override {
    if (clipboard_) {
      clipboard_->setText(std::string(utf8));
    }
  }
  std::int64_t changeCount() override { return clipboard_ ? clipboard_->changeCount() : 0; }
  std::optional<std::string> text(std::size_t maxBytes) override {
    if (!clipboard_) {
      return std::nullopt;
    }
    auto t = clipboard_->text();
    if (!t || t->size() > maxBytes) {
      return std::nullopt;
    }
    return t;
  }

private:
  std::unique_ptr<x11::SelectionClipboard> clipboard_;
};

std::string displayEnv() {
  const char *d = std::getenv("DISPLAY");
  return d ? d : "";
}

} // namespace

std::vector<Display> currentDisplays() {
  auto connection = x11::Connection::open();
  if (!connection) {
    return {};
  }
  std::vector<Display> out;
  for (const x11::Monitor &m : x11::listMonitors(connection->get())) {
    out.push_back({m.id, m.name, static_cast<double>(m.x), static_cast<double>(m.y),
                   static_cast<double>(m.width), static_cast<double>(m.height), 1.0});
  }
  if (connection->lost()) {
    return {};
  }
  return out;
}

std::shared_ptr<FrameSource> makeScreenSource(const Display &display, int width, int height,
                                              int fps) {
  return std::make_shared<x11::X11ScreenSource>(std::string(), display.id, width, height, fps);
}

std::unique_ptr<InjectorBackend> makeInjectorBackend() {
  auto input = x11::XTestInput::open();
  return std::make_unique<XTestBackend>(input ? std::move(*input) : nullptr);
}

std::unique_ptr<Clipboard> makeClipboard() {
  auto clipboard = x11::SelectionClipboard::open();
  return std::make_unique<SelectionBackend>(clipboard ? std::move(*clipboard) : nullptr);
}

bool screenCapturePossible() {
  auto connection = x11::Connection::open();
  if (!connection) {
    return false;
  }
  ::Display *d = connection->get();
  x11::ErrorTrap trap(d);
  XImage *image = XGetImage(d, DefaultRootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (!image) {
    return false;
  }
  XDestroyImage(image);
  return !trap.check() && !connection->lost();
}

bool inputPossible() {
  auto connection = x11::Connection::open();
  if (!connection) {
    return false;
  }
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(connection->get(), &event, &error, &major, &minor) != 0;
}

std::string captureNotPossibleText() {
  std::string name = displayEnv();
  if (auto connection = x11::Connection::open(name); !connection) {
    return connection.error();
  }
  return "the screen of X display \"" + name +
         "\" named by DISPLAY cannot be read (is it a local X server that allows capture?)";
}

} // namespace xoq::screen::desktop
