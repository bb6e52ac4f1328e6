// The app's key numbering (macOS virtual key codes) and modifier flags in X
// terms: keysyms, with the Command keys acting as Control.
#pragma once

#include <X11/X.h>

#include <cstdint>

namespace xoq::x11 {

// The keysym of an app key code, or NoSymbol for codes without a key here.
KeySym keysymForCode(std::uint16_t code);

// Modifier classes held for a key event.
enum Modifier : std::uint8_t {
  kShift = 1,
  kControl = 2,
  kAlt = 4,
};

// The modifier classes named by Quartz event flags (Command counts as
// Control; Caps Lock, Function and the numeric-pad flag name no held key).
std::uint8_t modifiersForFlags(std::uint64_t flags);

// The class a keysym belongs to when it is itself a modifier key, else 0.
std::uint8_t modifierOfKeysym(KeySym keysym);

// The keysym that types a Unicode character, NoSymbol for characters that
// cannot be typed (control characters other than tab and newlines).
KeySym keysymForChar(char32_t c);

} // namespace xoq::x11
