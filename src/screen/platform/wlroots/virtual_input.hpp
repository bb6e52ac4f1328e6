// Input posted through a wlroots compositor's virtual pointer and virtual
// keyboard, on a connection of its own. Both devices are made at once and
// kept, since clients bind to a seat's devices only after it announces them.
// Keys and buttons pressed are released when it goes.
#pragma once

#include "screen/platform/injector_backend.hpp"
#include "screen/platform/scroll_accumulator.hpp"
#include "screen/platform/wlroots/keymap.hpp"
#include "screen/platform/wlroots/outputs.hpp"
#include "screen/platform/wlroots/wayland.hpp"

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace xoq::wlroots {

XOQ_WAYLAND_OWNED(zwlr_virtual_pointer_manager_v1, zwlr_virtual_pointer_manager_v1_destroy);
XOQ_WAYLAND_OWNED(zwlr_virtual_pointer_v1, zwlr_virtual_pointer_v1_destroy);
XOQ_WAYLAND_OWNED(zwp_virtual_keyboard_manager_v1, zwp_virtual_keyboard_manager_v1_destroy);
XOQ_WAYLAND_OWNED(zwp_virtual_keyboard_v1, zwp_virtual_keyboard_v1_destroy);

class VirtualInput final : public screen::InjectorBackend {
public:
  // Fails when the compositor cannot be reached or lacks either device.
  static std::expected<std::unique_ptr<VirtualInput>, std::string> open();
  VirtualInput(const VirtualInput &) = delete;
  VirtualInput &operator=(const VirtualInput &) = delete;
  ~VirtualInput() override;

  void move(double x, double y, std::optional<screen::MouseButton> dragging) override;
  void button(screen::MouseButton button, bool down, double x, double y,
              std::int64_t clickCount) override;
  void scroll(std::int32_t dx, std::int32_t dy) override;
  void key(std::uint16_t code, bool down, std::uint64_t flags) override;
  void text(std::u32string_view chunk) override;
  bool raw(std::span<const std::uint8_t>) override { return false; }

  // Releases every key and button still held.
  void releaseAll();

private:
  struct Held {
    std::uint16_t evdev;
    std::uint8_t modifier; // its class when it is a modifier key
  };
  VirtualInput() = default;
  bool usable() const { return connection_ && !connection_->lost(); }
  bool uploadKeymap();
  void pressKey(std::uint16_t evdev, bool down);
  void sendModifiers();
  bool holding(std::uint8_t modifier) const;
  void releaseHeld(std::uint8_t modifier);
  void motion(double x, double y);
  void flush();

  // Declared first: the objects after it are destroyed while it lives.
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Outputs> outputs_;
  Owned<wl_seat> seat_;
  Owned<zwlr_virtual_pointer_manager_v1> pointerManager_;
  Owned<zwlr_virtual_pointer_v1> pointer_;
  Owned<zwp_virtual_keyboard_manager_v1> keyboardManager_;
  Owned<zwp_virtual_keyboard_v1> keyboard_;
  Keymap keymap_;
  std::vector<Held> keys_;
  std::vector<std::uint32_t> buttons_;
  screen::ScrollAccumulator scroll_;
};

} // namespace xoq::wlroots
