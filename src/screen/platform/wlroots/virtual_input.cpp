#include "screen/platform/wlroots/virtual_input.hpp"

#include "common/fd.hpp"
#include "screen/platform/key_table.hpp"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace xoq::wlroots {

namespace {

using screen::kAlt;
using screen::kControl;
using screen::kShift;

constexpr auto kAnswerTimeout = std::chrono::seconds(5);
// Absolute positions are sent in hundredths of a point.
constexpr double kSubPoint = 100.0;
// One wheel step as libinput reports it, in degrees.
constexpr double kStepDegrees = 15.0;

} // namespace

std::expected<std::unique_ptr<VirtualInput>, std::string> VirtualInput::open() {
  auto connection = Connection::open();
  if (!connection) {
    return std::unexpected(connection.error());
  }
  std::unique_ptr<VirtualInput> in(new VirtualInput());
  in->connection_ = std::move(*connection);
  Connection &c = *in->connection_;
  in->seat_.reset(static_cast<wl_seat *>(c.bind(&wl_seat_interface, 1)));
  in->pointerManager_.reset(static_cast<zwlr_virtual_pointer_manager_v1 *>(
      c.bind(&zwlr_virtual_pointer_manager_v1_interface, 1)));
  in->keyboardManager_.reset(static_cast<zwp_virtual_keyboard_manager_v1 *>(
      c.bind(&zwp_virtual_keyboard_manager_v1_interface, 1)));
  if (!in->seat_ || !in->pointerManager_ || !in->keyboardManager_) {
    return std::unexpected("the Wayland compositor \"" + waylandDisplayName() +
                           "\" offers no virtual pointer and keyboard");
  }
  in->outputs_ = std::make_unique<Outputs>(c);
  Outputs *outputs = in->outputs_.get();
  c.onGlobalRemoved([outputs](std::uint32_t) { outputs->refresh(); });
  in->pointer_.reset(zwlr_virtual_pointer_manager_v1_create_virtual_pointer(
      in->pointerManager_.get(), in->seat_.get()));
  in->keyboard_.reset(zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
      in->keyboardManager_.get(), in->seat_.get()));
  if (!in->uploadKeymap()) {
    return std::unexpected("cannot hand the keymap to the Wayland compositor");
  }
  for (int i = 0; i < 2; ++i) { // xdg-output answers after wl_output
    if (auto r = c.roundtrip(kAnswerTimeout); !r) {
      return std::unexpected(r.error());
    }
  }
  return in;
}

VirtualInput::~VirtualInput() {
  releaseAll();
  if (usable()) {
    (void)connection_->roundtrip(kAnswerTimeout);
  }
}

bool VirtualInput::uploadKeymap() {
  std::string text = keymap_.text();
  UniqueFd fd(::memfd_create("xoq-keymap", MFD_CLOEXEC));
  if (!fd || write_all(fd.get(), text.c_str(), text.size() + 1) != 0) {
    return false;
  }
  zwp_virtual_keyboard_v1_keymap(keyboard_.get(), WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd.get(),
                                 static_cast<std::uint32_t>(text.size() + 1));
  return true;
}

void VirtualInput::flush() {
  // Events the compositor sent (outputs changing) are taken in on the way.
  (void)connection_->wait({}, std::chrono::milliseconds(0));
}

void VirtualInput::motion(double x, double y) {
  auto list = outputs_->list();
  if (list.empty()) {
    return;
  }
  int left = INT_MAX;
  int top = INT_MAX;
  int right = INT_MIN;
  int bottom = INT_MIN;
  for (const OutputInfo &o : list) {
    left = std::min(left, o.x);
    top = std::min(top, o.y);
    right = std::max(right, o.x + o.width);
    bottom = std::max(bottom, o.y + o.height);
  }
  // The compositor maps the extent onto the box around all outputs; a point
  // outside it lands on its edge.
  double w = right - left;
  double h = bottom - top;
  double px = std::clamp(x - left, 0.0, w - 1.0 / kSubPoint);
  double py = std::clamp(y - top, 0.0, h - 1.0 / kSubPoint);
  zwlr_virtual_pointer_v1_motion_absolute(
      pointer_.get(), nowMs(), static_cast<std::uint32_t>(std::lround(px * kSubPoint)),
      static_cast<std::uint32_t>(std::lround(py * kSubPoint)),
      static_cast<std::uint32_t>(w * kSubPoint), static_cast<std::uint32_t>(h * kSubPoint));
  zwlr_virtual_pointer_v1_frame(pointer_.get());
}

void VirtualInput::move(double x, double y, std::optional<screen::MouseButton>) {
  if (!usable()) {
    return;
  }
  motion(x, y);
  flush();
}

void VirtualInput::button(screen::MouseButton button, bool down, double x, double y, std::int64_t) {
  if (!usable()) {
    return;
  }
  // Wayland clients count their own double clicks.
  motion(x, y);
  std::uint32_t code = screen::evdevForButton(button);
  auto it = std::find(buttons_.begin(), buttons_.end(), code);
  if (down && it == buttons_.end()) {
    buttons_.push_back(code);
  } else if (!down && it != buttons_.end()) {
    buttons_.erase(it);
  }
  zwlr_virtual_pointer_v1_button(pointer_.get(), nowMs(), code,
                                 down ? WL_POINTER_BUTTON_STATE_PRESSED
                                      : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer_.get());
  flush();
}

void VirtualInput::scroll(std::int32_t dx, std::int32_t dy) {
  if (!usable()) {
    return;
  }
  screen::WheelClicks clicks = scroll_.add(dx, dy);
  // The app's deltas are positive up and left; Wayland's axes grow down and
  // right.
  auto axis = [&](std::uint32_t which, int steps) {
    if (steps == 0) {
      return;
    }
    zwlr_virtual_pointer_v1_axis_source(pointer_.get(), WL_POINTER_AXIS_SOURCE_WHEEL);
    zwlr_virtual_pointer_v1_axis_discrete(pointer_.get(), nowMs(), which,
                                          wl_fixed_from_double(-steps * kStepDegrees), -steps);
    zwlr_virtual_pointer_v1_frame(pointer_.get());
  };
  axis(WL_POINTER_AXIS_VERTICAL_SCROLL, clicks.vertical);
  axis(WL_POINTER_AXIS_HORIZONTAL_SCROLL, clicks.horizontal);
  flush();
}

void VirtualInput::pressKey(std::uint16_t evdev, bool down) {
  zwp_virtual_keyboard_v1_key(keyboard_.get(), nowMs(), evdev,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                   : WL_KEYBOARD_KEY_STATE_RELEASED);
}

bool VirtualInput::holding(std::uint8_t modifier) const {
  return std::any_of(keys_.begin(), keys_.end(),
                     [&](const Held &h) { return h.modifier == modifier; });
}

void VirtualInput::releaseHeld(std::uint8_t modifier) {
  std::erase_if(keys_, [&](const Held &h) {
    if (h.modifier != modifier) {
      return false;
    }
    pressKey(h.evdev, false);
    return true;
  });
}

void VirtualInput::sendModifiers() {
  std::uint32_t mask = 0;
  mask |= holding(kShift) ? Keymap::kShiftMask : 0;
  mask |= holding(kControl) ? Keymap::kControlMask : 0;
  mask |= holding(kAlt) ? Keymap::kAltMask : 0;
  zwp_virtual_keyboard_v1_modifiers(keyboard_.get(), mask, 0, 0, 0);
}

void VirtualInput::key(std::uint16_t code, bool down, std::uint64_t flags) {
  std::uint16_t evdev = screen::evdevForCode(code);
  if (!usable() || evdev == 0) {
    return;
  }
  std::uint8_t own = screen::modifierOfKeysym(screen::keysymForCode(code));
  std::uint8_t want = screen::modifiersForFlags(flags);
  std::vector<std::uint16_t> temporary;
  for (std::uint8_t m : {kShift, kControl, kAlt}) {
    if (m == own) {
      continue;
    }
    bool held = holding(m);
    if ((want & m) && !held) {
      pressKey(screen::evdevForModifier(m), true);
      temporary.push_back(screen::evdevForModifier(m));
      keys_.push_back({screen::evdevForModifier(m), m});
    } else if (!(want & m) && held) {
      // The flags say exactly which modifiers hold for this event.
      releaseHeld(m);
    }
  }
  sendModifiers();
  pressKey(evdev, down);
  auto it =
      std::find_if(keys_.begin(), keys_.end(), [&](const Held &h) { return h.evdev == evdev; });
  if (down && it == keys_.end()) {
    keys_.push_back({evdev, own});
  } else if (!down && it != keys_.end()) {
    keys_.erase(it);
  }
  for (auto t = temporary.rbegin(); t != temporary.rend(); ++t) {
    pressKey(*t, false);
    std::erase_if(keys_, [&](const Held &h) { return h.evdev == *t; });
  }
  if (!temporary.empty() || own != 0) {
    sendModifiers();
  }
  flush();
}

void VirtualInput::text(std::u32string_view chunk) {
  if (!usable()) {
    return;
  }
  // Every character goes on a spare key of its own, whose only level ignores
  // the modifiers; the whole chunk is bound before one upload.
  std::vector<std::uint16_t> strokes;
  bool changed = false;
  for (char32_t c : chunk) {
    std::uint32_t sym = screen::keysymForChar(c);
    if (sym == 0) {
      continue;
    }
    if (auto evdev = keymap_.spareFor(sym, strokes, changed)) {
      strokes.push_back(*evdev);
    }
  }
  if (changed && !uploadKeymap()) {
    return;
  }
  for (std::uint16_t evdev : strokes) {
    pressKey(evdev, true);
    pressKey(evdev, false);
  }
  flush();
}

void VirtualInput::releaseAll() {
  if (!usable()) {
    return;
  }
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
    pressKey(it->evdev, false);
  }
  keys_.clear();
  sendModifiers();
  for (std::uint32_t code : buttons_) {
    zwlr_virtual_pointer_v1_button(pointer_.get(), nowMs(), code, WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer_.get());
  }
  buttons_.clear();
  flush();
}

} // namespace xoq::wlroots
