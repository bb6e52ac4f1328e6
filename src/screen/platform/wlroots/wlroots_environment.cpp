#include "screen/platform/wlroots/wlroots_environment.hpp"

#include "screen/platform/wlroots/data_control_clipboard.hpp"
#include "screen/platform/wlroots/outputs.hpp"
#include "screen/platform/wlroots/screencopy_source.hpp"
#include "screen/platform/wlroots/virtual_input.hpp"
#include "screen/platform/wlroots/wayland.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

namespace xoq::wlroots {

namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(5);
constexpr std::string_view kCapture = "zwlr_screencopy_manager_v1";
constexpr std::string_view kPointer = "zwlr_virtual_pointer_manager_v1";
constexpr std::string_view kKeyboard = "zwp_virtual_keyboard_manager_v1";

// The interfaces of `wanted` the compositor does not offer.
std::expected<std::vector<std::string_view>, std::string>
missing(std::initializer_list<std::string_view> wanted) {
  auto c = Connection::open();
  if (!c) {
    return std::unexpected(c.error());
  }
  std::vector<std::string_view> out;
  for (std::string_view w : wanted) {
    if (!(*c)->find(w)) {
      out.push_back(w);
    }
  }
  return out;
}

class NoInput final : public screen::InjectorBackend {
public:
  void move(double, double, std::optional<screen::MouseButton>) override {}
  void button(screen::MouseButton, bool, double, double, std::int64_t) override {}
  void scroll(std::int32_t, std::int32_t) override {}
  void key(std::uint16_t, bool, std::uint64_t) override {}
  void text(std::u32string_view) override {}
  bool raw(std::span<const std::uint8_t>) override { return false; }
};

class NoClipboard final : public screen::Clipboard {
public:
  void setText(std::string_view) override {}
  std::int64_t changeCount() override { return 0; }
  std::optional<std::string> text(std::size_t) override { return std::nullopt; }
};

class WlrootsPermissions final : public screen::Permissions {
public:
  bool screenCapture() override {
    auto m = missing({kCapture});
    return m && m->empty();
  }
  bool input() override {
    auto m = missing({kPointer, kKeyboard});
    return m && m->empty();
  }
  std::string captureHint() override {
    auto m = missing({kCapture});
    if (!m) {
      return m.error();
    }
    return fmt::format("the Wayland compositor \"{}\" named by WAYLAND_DISPLAY does not offer "
                       "{} (screen capture needs a wlroots compositor such as sway)",
                       waylandDisplayName(), kCapture);
  }
};

class WlrootsEnvironment final : public screen::Environment {
public:
  std::vector<Display> displays() override {
    auto c = Connection::open();
    if (!c) {
      return {};
    }
    Outputs outputs(**c);
    for (int i = 0; i < 2; ++i) { // xdg-output answers after wl_output
      if (!(*c)->roundtrip(kAnswerTimeout)) {
        return {};
      }
    }
    std::vector<Display> out;
    for (const OutputInfo &o : outputs.list()) {
      out.push_back({o.id, o.name, static_cast<double>(o.x), static_cast<double>(o.y),
                     static_cast<double>(o.width), static_cast<double>(o.height),
                     o.pixelsPerPoint()});
    }
    return out;
  }

  std::shared_ptr<screen::FrameSource> screenSource(const Display &display, int width, int height,
                                                    int fps) override {
    return std::make_shared<ScreencopySource>(display.id, width, height, fps);
  }

  std::unique_ptr<screen::InjectorBackend> injectorBackend() override {
    auto input = VirtualInput::open();
    if (!input) {
      return std::make_unique<NoInput>();
    }
    return std::move(*input);
  }

  std::unique_ptr<screen::Clipboard> clipboard() override {
    auto c = DataControlClipboard::open();
    if (!c) {
      return std::make_unique<NoClipboard>();
    }
    return std::move(*c);
  }

  screen::Permissions &permissions() override { return permissions_; }

private:
  WlrootsPermissions permissions_;
};

} // namespace

std::expected<void, std::string> probeWlroots() {
  auto m = missing({kCapture, kPointer, kKeyboard});
  if (!m) {
    return std::unexpected(m.error());
  }
  if (m->empty()) {
    return {};
  }
  std::string names;
  for (std::string_view n : *m) {
    names += names.empty() ? "" : ", ";
    names += n;
  }
  return std::unexpected(
      fmt::format("the Wayland compositor \"{}\" does not offer {}", waylandDisplayName(), names));
}

std::expected<std::unique_ptr<screen::Environment>, std::string> makeWlrootsEnvironment() {
  if (auto c = Connection::open(); !c) {
    return std::unexpected(c.error());
  }
  return std::unique_ptr<screen::Environment>(std::make_unique<WlrootsEnvironment>());
}

} // namespace xoq::wlroots
