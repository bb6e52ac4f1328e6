#include "screen/platform/portal/portal_input.hpp"

#include "screen/platform/key_table.hpp"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace xoq::portal {

namespace {

constexpr unsigned kVerticalAxis = 0;
constexpr unsigned kHorizontalAxis = 1;

// The stream holding the point, else the nearest one, with the point moved
// into that stream's own coordinates and onto it.
std::optional<std::tuple<std::uint32_t, double, double>> place(const PortalSession &s, double x,
                                                               double y) {
  const PortalStream *best = nullptr;
  double bestDistance = 0;
  for (const PortalStream &st : s.streams()) {
    double dx = std::max({st.x - x, 0.0, x - (st.x + st.width - 1)});
    double dy = std::max({st.y - y, 0.0, y - (st.y + st.height - 1)});
    double d = dx * dx + dy * dy;
    if (!best || d < bestDistance) {
      best = &st;
      bestDistance = d;
    }
  }
  if (!best || best->width <= 0 || best->height <= 0) {
    return std::nullopt;
  }
  double sx = std::clamp(x - best->x, 0.0, best->width - 1.0);
  double sy = std::clamp(y - best->y, 0.0, best->height - 1.0);
  return std::tuple{best->node, sx, sy};
}

} // namespace

PortalInput::PortalInput(std::function<std::shared_ptr<PortalSession>()> session, Keymap keymap,
                         std::function<void(const std::string &)> log)
    : session_(std::move(session)), keymap_(std::move(keymap)), log_(std::move(log)) {}

PortalInput::~PortalInput() {
  auto s = session_();
  if (!s) {
    return;
  }
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
    s->keyboardKeycode(*it, false);
  }
  for (int b : buttons_) {
    s->pointerButton(b, false);
  }
}

void PortalInput::move(double x, double y, std::optional<screen::MouseButton>) {
  auto s = session_();
  if (!s || !std::isfinite(x) || !std::isfinite(y)) {
    return;
  }
  if (auto at = place(*s, x, y)) {
    auto [node, sx, sy] = *at;
    s->pointerMotionAbsolute(node, sx, sy);
  }
}

void PortalInput::button(screen::MouseButton button, bool down, double x, double y, std::int64_t) {
  auto s = session_();
  if (!s) {
    return;
  }
  move(x, y, std::nullopt);
  int code = screen::evdevForButton(button);
  auto it = std::find(buttons_.begin(), buttons_.end(), code);
  if (down && it == buttons_.end()) {
    buttons_.push_back(code);
  } else if (!down && it != buttons_.end()) {
    buttons_.erase(it);
  }
  s->pointerButton(code, down);
}

void PortalInput::scroll(std::int32_t dx, std::int32_t dy) {
  auto s = session_();
  if (!s) {
    return;
  }
  screen::WheelClicks clicks = scroll_.add(dx, dy);
  // Wheel steps only: smooth axis events as well would scroll twice. The
  // app's deltas are positive up and left; wheel steps positive down and
  // right.
  if (clicks.vertical != 0) {
    s->pointerAxisDiscrete(kVerticalAxis, -clicks.vertical);
  }
  if (clicks.horizontal != 0) {
    s->pointerAxisDiscrete(kHorizontalAxis, -clicks.horizontal);
  }
}

void PortalInput::pressKey(PortalSession &s, int code, bool down) {
  auto it = std::find(keys_.begin(), keys_.end(), code);
  if (down && it == keys_.end()) {
    keys_.push_back(code);
  } else if (!down && it != keys_.end()) {
    keys_.erase(it);
  }
  s.keyboardKeycode(code, down);
}

void PortalInput::key(std::uint16_t code, bool down, std::uint64_t flags) {
  auto s = session_();
  int evdev = screen::evdevForCode(code);
  if (!s || evdev == 0) {
    return;
  }
  std::uint8_t own = screen::modifierOfEvdev(static_cast<std::uint16_t>(evdev));
  std::uint8_t want = screen::modifiersForFlags(flags);
  std::vector<int> temporary;
  for (std::uint8_t m : {screen::kShift, screen::kControl, screen::kAlt}) {
    if (m == own) {
      continue;
    }
    bool held = std::any_of(keys_.begin(), keys_.end(), [&](int k) {
      return screen::modifierOfEvdev(static_cast<std::uint16_t>(k)) == m;
    });
    if ((want & m) && !held) {
      s->keyboardKeycode(screen::evdevForModifier(m), true);
      temporary.push_back(screen::evdevForModifier(m));
    } else if (!(want & m) && held) {
      // The flags say exactly which modifiers hold for this event.
      std::vector<int> release;
      std::copy_if(keys_.begin(), keys_.end(), std::back_inserter(release), [&](int k) {
        return screen::modifierOfEvdev(static_cast<std::uint16_t>(k)) == m;
      });
      for (int k : release) {
        pressKey(*s, k, false);
      }
    }
  }
  pressKey(*s, evdev, down);
  for (auto t = temporary.rbegin(); t != temporary.rend(); ++t) {
    s->keyboardKeycode(*t, false);
  }
}

void PortalInput::text(std::u32string_view chunk) {
  auto s = session_();
  if (!s) {
    return;
  }
  if (!keymapRead_ && keymap_) {
    // Read late: the compositor announces the keyboard, and its map, only
    // once the session's keyboard exists.
    keysyms_ = keymap_();
    keymapRead_ = true;
  }
  for (char32_t c : chunk) {
    auto sym = static_cast<std::uint32_t>(screen::keysymForChar(c));
    if (sym == 0) {
      continue;
    }
    // The legacy keysym where one exists (EuroSign, not U20AC): keyboard
    // maps name those.
    if (c >= 0x20) {
      sym = xkb_utf32_to_keysym(c);
    }
    if (keysyms_ && !keysyms_->contains(sym)) {
      // The compositor drops keysyms its keyboard map lacks; say so once.
      if (reported_.insert(c).second && log_) {
        log_(fmt::format("cannot type U+{:04X}: the desktop's keyboard layout has no key for it",
                         static_cast<std::uint32_t>(c)));
      }
      continue;
    }
    s->keyboardKeysym(sym, true);
    s->keyboardKeysym(sym, false);
  }
}

bool PortalInput::raw(std::span<const std::uint8_t>) {
  return false;
}

} // namespace xoq::portal
