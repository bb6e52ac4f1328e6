#include "screen/platform/x11/x11_environment.hpp"

#include "screen/platform/x11/connection.hpp"
#include "screen/platform/x11/monitors.hpp"
#include "screen/platform/x11/selection_clipboard.hpp"
#include "screen/platform/x11/x11_screen_source.hpp"
#include "screen/platform/x11/xtest_input.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

namespace xoq::x11 {
namespace {

using screen::Clipboard;
using screen::Environment;
using screen::FrameSource;
using screen::InjectorBackend;
using screen::MouseButton;
using screen::Permissions;

class XTestBackend final : public InjectorBackend {
public:
  explicit XTestBackend(std::unique_ptr<XTestInput> input) : input_(std::move(input)) {}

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
  std::unique_ptr<XTestInput> input_;
};

class SelectionBackend final : public Clipboard {
public:
  explicit SelectionBackend(std::unique_ptr<SelectionClipboard> c) : clipboard_(std::move(c)) {}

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
  std::unique_ptr<SelectionClipboard> clipboard_;
};

std::string displayEnv() {
  const char *d = std::getenv("DISPLAY");
  return d ? d : "";
}

std::vector<Display> currentDisplays() {
  auto connection = Connection::open();
  if (!connection) {
    return {};
  }
  std::vector<Display> out;
  for (const Monitor &m : listMonitors(connection->get())) {
    out.push_back({m.id, m.name, static_cast<double>(m.x), static_cast<double>(m.y),
                   static_cast<double>(m.width), static_cast<double>(m.height), 1.0});
  }
  if (connection->lost()) {
    return {};
  }
  return out;
}

class X11Permissions final : public Permissions {
public:
  // The display opens and its root window can be read.
  bool screenCapture() override {
    auto connection = Connection::open();
    if (!connection) {
      return false;
    }
    ::Display *d = connection->get();
    ErrorTrap trap(d);
    XImage *image = XGetImage(d, DefaultRootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (!image) {
      return false;
    }
    XDestroyImage(image);
    return !trap.check() && !connection->lost();
  }

  // The XTest extension is present.
  bool input() override {
    auto connection = Connection::open();
    if (!connection) {
      return false;
    }
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    return XTestQueryExtension(connection->get(), &event, &error, &major, &minor) != 0;
  }

  std::string captureHint() override {
    std::string name = displayEnv();
    if (auto connection = Connection::open(name); !connection) {
      return connection.error();
    }
    return "the screen of X display \"" + name +
           "\" named by DISPLAY cannot be read (is it a local X server that allows capture?)";
  }
};

class X11Environment final : public Environment {
public:
  std::vector<Display> displays() override { return currentDisplays(); }

  std::shared_ptr<FrameSource> screenSource(const Display &display, int width, int height,
                                            int fps) override {
    return std::make_shared<X11ScreenSource>(std::string(), display.id, width, height, fps);
  }

  std::unique_ptr<InjectorBackend> injectorBackend() override {
    auto input = XTestInput::open();
    return std::make_unique<XTestBackend>(input ? std::move(*input) : nullptr);
  }

  std::unique_ptr<Clipboard> clipboard() override {
    auto clipboard = SelectionClipboard::open();
    return std::make_unique<SelectionBackend>(clipboard ? std::move(*clipboard) : nullptr);
  }

  Permissions &permissions() override { return permissions_; }

private:
  X11Permissions permissions_;
};

} // namespace

std::shared_ptr<screen::Environment> makeX11Environment() {
  return std::make_shared<X11Environment>();
}

} // namespace xoq::x11
