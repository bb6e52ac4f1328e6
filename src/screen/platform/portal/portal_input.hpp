// Input through the portal's remote desktop session: absolute motion in a
// shared stream's space, evdev buttons and keys, wheel steps and keysyms for
// text. What it pressed it releases when it goes.
#pragma once

#include "screen/platform/injector_backend.hpp"
#include "screen/platform/portal/portal_session.hpp"
#include "screen/platform/scroll_accumulator.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace xoq::portal {

class PortalInput : public screen::InjectorBackend {
public:
  // `session` gives the live portal session (null before the first start or
  // after it closed); `keymap` reads what the host's keyboard map can type
  // (nothing when unknown) once text is first typed; `log` reports text it
  // cannot type.
  using Keymap = std::function<std::optional<std::set<std::uint32_t>>()>;
  PortalInput(std::function<std::shared_ptr<PortalSession>()> session, Keymap keymap,
              std::function<void(const std::string &)> log);
  ~PortalInput() override;

  void move(double x, double y, std::optional<screen::MouseButton> dragging) override;
  void button(screen::MouseButton button, bool down, double x, double y,
              std::int64_t clickCount) override;
  void scroll(std::int32_t dx, std::int32_t dy) override;
  void key(std::uint16_t code, bool down, std::uint64_t flags) override;
  void text(std::u32string_view chunk) override;
  bool raw(std::span<const std::uint8_t> bytes) override;

private:
  void pressKey(PortalSession &s, int code, bool down);
  std::function<std::shared_ptr<PortalSession>()> session_;
  Keymap keymap_;
  bool keymapRead_ = false;
  std::optional<std::set<std::uint32_t>> keysyms_;
  std::function<void(const std::string &)> log_;
  std::set<char32_t> reported_;
  std::vector<int> keys_;
  std::vector<int> buttons_;
  screen::ScrollAccumulator scroll_;
};

} // namespace xoq::portal
