// The app's key numbering (macOS virtual key codes) and modifier flags in
// desktop terms: xkb keysyms and evdev key codes, with the Command keys
// acting as Control.
#pragma once

#include "screen/platform/injector_backend.hpp"

#include <cstdint>

namespace xoq::screen {

// The keysym of an app key code, or 0 (no symbol) for codes without a key here.
std::uint32_t keysymForCode(std::uint16_t code);

// The evdev key code (KEY_* of linux/input-event-codes.h) of the same key,
// 0 exactly where keysymForCode is 0.
std::uint16_t evdevForCode(std::uint16_t code);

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
std::uint8_t modifierOfKeysym(std::uint32_t keysym);

// The evdev key that holds a modifier class (the left one of the pair).
std::uint16_t evdevForModifier(std::uint8_t modifier);

// The class an evdev key belongs to when it is itself a modifier key, else 0.
std::uint8_t modifierOfEvdev(std::uint16_t code);

// The evdev code (BTN_*) of a pointer button.
std::uint16_t evdevForButton(MouseButton button);

// The keysym that types a Unicode character, 0 for characters that cannot
// be typed (control characters other than tab and newlines).
std::uint32_t keysymForChar(char32_t c);

} // namespace xoq::screen
