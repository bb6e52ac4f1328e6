#include "screen/platform/x11/xtest_input.hpp"

#include "screen/platform/key_table.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace xoq::x11 {

using screen::kAlt;
using screen::kControl;
using screen::keysymForChar;
using screen::keysymForCode;
using screen::kShift;
using screen::modifierOfKeysym;
using screen::modifiersForFlags;
using screen::WheelClicks;

namespace {

constexpr std::size_t kMaxSpares = 32;
// A client may still be reading the last event of a spare keycode; rebinding
// it sooner could make that event read as the next character.
constexpr auto kRebindAge = std::chrono::milliseconds(100);

} // namespace

unsigned long XTestInput::Keymap::at(int code, int level) const {
  int index = code - min;
  if (index < 0 || index >= count() || level >= perCode) {
    return NoSymbol;
  }
  return syms[static_cast<std::size_t>(index) * perCode + level];
}

std::expected<std::unique_ptr<XTestInput>, std::string>
XTestInput::open(std::string_view displayName) {
  auto connection = Connection::open(displayName);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(connection->get(), &event, &error, &major, &minor)) {
    return std::unexpected("the X server has no XTest extension");
  }
  return std::unique_ptr<XTestInput>(new XTestInput(std::move(*connection)));
}

XTestInput::XTestInput(Connection connection) : connection_(std::move(connection)) {
  ::Display *d = connection_.get();
  int screen = DefaultScreen(d);
  rootWidth_ = DisplayWidth(d, screen);
  rootHeight_ = DisplayHeight(d, screen);
  readKeymap();
  for (int i = 0; i < keymap_.count() && spares_.size() < kMaxSpares; ++i) {
    int code = keymap_.min + i;
    bool empty = true;
    for (int level = 0; level < keymap_.perCode && empty; ++level) {
      empty = keymap_.at(code, level) == NoSymbol;
    }
    if (empty) {
      spares_.push_back({static_cast<unsigned>(code), NoSymbol, {}, false});
    }
  }
}

XTestInput::~XTestInput() {
  releaseAll();
  if (!usable()) {
    return;
  }
  // Give the borrowed keycodes back empty.
  ::Display *d = connection_.get();
  for (const Spare &s : spares_) {
    if (s.sym != NoSymbol) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, static_cast<int>(s.code), 2, none, 1);
    }
  }
  connection_.sync();
}

void XTestInput::readKeymap() {
  ::Display *d = connection_.get();
  int min = 0;
  int max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym *syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  keymap_ = {};
  if (!syms) {
    return;
  }
  keymap_.min = min;
  keymap_.perCode = per;
  keymap_.syms.assign(syms, syms + static_cast<std::size_t>(max - min + 1) * per);
  XFree(syms);
}

std::optional<XTestInput::Placement> XTestInput::findInMap(unsigned long sym) const {
  auto isSpare = [&](int code) {
    return std::any_of(spares_.begin(), spares_.end(),
                       [&](const Spare &s) { return s.code == static_cast<unsigned>(code); });
  };
  // The plain level anywhere beats the shifted one.
  for (int level = 0; level < 2; ++level) {
    for (int i = 0; i < keymap_.count(); ++i) {
      int code = keymap_.min + i;
      if (keymap_.at(code, level) == sym && !isSpare(code)) {
        return Placement{static_cast<unsigned>(code), level == 1};
      }
    }
  }
  return std::nullopt;
}

XTestInput::Spare *XTestInput::spareFor(unsigned long sym) {
  for (Spare &s : spares_) {
    if (s.sym == sym) {
      return &s;
    }
  }
  return nullptr;
}

std::optional<unsigned> XTestInput::bindSpare(unsigned long sym) {
  if (Spare *s = spareFor(sym)) {
    s->used = std::chrono::steady_clock::now();
    return s->code;
  }
  Spare *oldest = nullptr;
  for (Spare &s : spares_) {
    if (!s.pressed && (!oldest || s.used < oldest->used)) {
      oldest = &s;
    }
  }
  if (!oldest) {
    return std::nullopt;
  }
  auto ready = oldest->used + kRebindAge;
  if (oldest->sym != NoSymbol && std::chrono::steady_clock::now() < ready) {
    std::this_thread::sleep_until(ready);
  }
  KeySym both[2] = {sym, sym};
  XChangeKeyboardMapping(connection_.get(), static_cast<int>(oldest->code), 2, both, 1);
  if (!connection_.sync()) {
    return std::nullopt;
  }
  oldest->sym = sym;
  oldest->used = std::chrono::steady_clock::now();
  return oldest->code;
}

void XTestInput::pressKey(unsigned code, bool down) {
  XTestFakeKeyEvent(connection_.get(), code, down ? True : False, CurrentTime);
}

void XTestInput::move(double x, double y) {
  if (!usable() || !std::isfinite(x) || !std::isfinite(y)) {
    return;
  }
  int px = static_cast<int>(std::clamp(std::floor(x), 0.0, rootWidth_ - 1.0));
  int py = static_cast<int>(std::clamp(std::floor(y), 0.0, rootHeight_ - 1.0));
  XTestFakeMotionEvent(connection_.get(), DefaultScreen(connection_.get()), px, py, CurrentTime);
  connection_.sync();
}

void XTestInput::button(unsigned number, bool down) {
  if (!usable()) {
    return;
  }
  auto it = std::find(buttons_.begin(), buttons_.end(), number);
  if (down && it == buttons_.end()) {
    buttons_.push_back(number);
  } else if (!down && it != buttons_.end()) {
    buttons_.erase(it);
  }
  XTestFakeButtonEvent(connection_.get(), number, down ? True : False, CurrentTime);
  connection_.sync();
}

void XTestInput::scroll(std::int32_t dx, std::int32_t dy) {
  if (!usable()) {
    return;
  }
  WheelClicks clicks = scroll_.add(dx, dy);
  auto click = [&](unsigned number, int times) {
    for (int i = 0; i < times; ++i) {
      XTestFakeButtonEvent(connection_.get(), number, True, CurrentTime);
      XTestFakeButtonEvent(connection_.get(), number, False, CurrentTime);
    }
  };
  click(clicks.vertical > 0 ? 4 : 5, std::abs(clicks.vertical));
  click(clicks.horizontal > 0 ? 6 : 7, std::abs(clicks.horizontal));
  connection_.sync();
}

unsigned XTestInput::modifierCode(std::uint8_t modifier) const {
  KeySym sym = modifier == kShift ? XK_Shift_L : modifier == kControl ? XK_Control_L : XK_Alt_L;
  auto placed = findInMap(sym);
  return placed ? placed->code : 0;
}

bool XTestInput::holding(std::uint8_t modifier) const {
  return std::any_of(keys_.begin(), keys_.end(),
                     [&](const Held &h) { return h.modifier == modifier; });
}

void XTestInput::releaseHeld(std::uint8_t modifier) {
  std::erase_if(keys_, [&](const Held &h) {
    if (h.modifier != modifier) {
      return false;
    }
    pressKey(h.code, false);
    return true;
  });
}

void XTestInput::key(std::uint16_t code, bool down, std::uint64_t flags) {
  KeySym sym = keysymForCode(code);
  if (!usable() || sym == NoSymbol) {
    return;
  }
  readKeymap();
  std::uint8_t own = modifierOfKeysym(sym);
  unsigned keycode = 0;
  bool shifted = false;
  if (auto placed = findInMap(sym)) {
    keycode = placed->code;
    shifted = placed->shifted;
  } else if (Spare *s = spareFor(sym); s && !down) {
    keycode = s->code;
  } else if (auto spare = down ? bindSpare(sym) : std::nullopt) {
    keycode = *spare;
  }
  if (keycode == 0) {
    return;
  }
  std::uint8_t want = modifiersForFlags(flags) | (shifted ? kShift : 0);
  std::vector<unsigned> temporary;
  for (std::uint8_t m : {kShift, kControl, kAlt}) {
    if (m == own) {
      continue;
    }
    bool held = holding(m);
    if ((want & m) && !held) {
      if (unsigned mc = modifierCode(m)) {
        pressKey(mc, true);
        temporary.push_back(mc);
      }
    } else if (!(want & m) && held) {
      // The flags say exactly which modifiers hold for this event.
      releaseHeld(m);
    }
  }
  pressKey(keycode, down);
  auto it =
      std::find_if(keys_.begin(), keys_.end(), [&](const Held &h) { return h.code == keycode; });
  if (down && it == keys_.end()) {
    keys_.push_back({keycode, own});
  } else if (!down && it != keys_.end()) {
    keys_.erase(it);
  }
  for (Spare &s : spares_) {
    if (s.code == keycode) {
      s.pressed = down;
      s.used = std::chrono::steady_clock::now();
    }
  }
  for (auto t = temporary.rbegin(); t != temporary.rend(); ++t) {
    pressKey(*t, false);
  }
  connection_.sync();
}

std::optional<XTestInput::Stroke> XTestInput::place(char32_t c, std::size_t batchSpares) {
  KeySym sym = keysymForChar(c);
  if (sym == NoSymbol) {
    return std::nullopt;
  }
  std::optional<Placement> placed = findInMap(sym);
  // A key that needs Shift off while the app holds Shift goes on a spare,
  // which gives the character on both levels.
  if (placed && !placed->shifted && holding(kShift)) {
    placed.reset();
  }
  if (placed) {
    return Stroke{placed->code, placed->shifted && !holding(kShift), false, false};
  }
  if (spareFor(sym) == nullptr && batchSpares >= spares_.size()) {
    return Stroke{0, false, true, false}; // every spare is in the batch: type it first
  }
  if (auto spare = bindSpare(sym)) {
    return Stroke{*spare, false, false, true};
  }
  return std::nullopt;
}

void XTestInput::typeBatch(std::vector<Stroke> &batch) {
  if (batch.empty()) {
    return;
  }
  // All remaps of the batch reach clients before any of its key events.
  connection_.sync();
  unsigned shiftCode = modifierCode(kShift);
  for (const Stroke &s : batch) {
    bool shift = s.shift && shiftCode;
    if (shift) {
      pressKey(shiftCode, true);
    }
    pressKey(s.code, true);
    pressKey(s.code, false);
    if (shift) {
      pressKey(shiftCode, false);
    }
    for (Spare &spare : spares_) {
      if (spare.code == s.code) {
        spare.used = std::chrono::steady_clock::now();
      }
    }
  }
  connection_.sync();
  batch.clear();
}

void XTestInput::text(std::u32string_view chars) {
  if (!usable() || chars.empty()) {
    return;
  }
  readKeymap();
  std::vector<Stroke> batch;
  for (std::size_t i = 0; i < chars.size() && usable();) {
    std::size_t onSpares = 0;
    for (const Stroke &s : batch) {
      onSpares += s.spare;
    }
    auto stroke = place(chars[i], onSpares);
    if (stroke && stroke->flush) {
      typeBatch(batch);
      continue; // the same character again, with the pool free
    }
    if (stroke) {
      batch.push_back(*stroke);
    }
    ++i;
  }
  typeBatch(batch);
}

void XTestInput::releaseAll() {
  if (!usable()) {
    keys_.clear();
    buttons_.clear();
    return;
  }
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
    pressKey(it->code, false);
  }
  keys_.clear();
  for (unsigned b : buttons_) {
    XTestFakeButtonEvent(connection_.get(), b, False, CurrentTime);
  }
  buttons_.clear();
  for (Spare &s : spares_) {
    s.pressed = false;
  }
  connection_.sync();
}

} // namespace xoq::x11
