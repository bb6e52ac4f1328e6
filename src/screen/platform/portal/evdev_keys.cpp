#include "screen/platform/portal/evdev_keys.hpp"

#include <linux/input-event-codes.h>

#include <array>

namespace xoq::portal {

namespace {

// Indexed by the app's key code, in the order of the X11 key table.
constexpr std::array<std::uint16_t, 127> kCodes = {
    // 0-15
    KEY_A, KEY_S, KEY_D, KEY_F, KEY_H, KEY_G, KEY_Z, KEY_X, KEY_C, KEY_V, KEY_102ND, KEY_B, KEY_Q,
    KEY_W, KEY_E, KEY_R,
    // 16-31
    KEY_Y, KEY_T, KEY_1, KEY_2, KEY_3, KEY_4, KEY_6, KEY_5, KEY_EQUAL, KEY_9, KEY_7, KEY_MINUS,
    KEY_8, KEY_0, KEY_RIGHTBRACE, KEY_O,
    // 32-47
    KEY_U, KEY_LEFTBRACE, KEY_I, KEY_P, KEY_ENTER, KEY_L, KEY_J, KEY_APOSTROPHE, KEY_K,
    KEY_SEMICOLON, KEY_BACKSLASH, KEY_COMMA, KEY_SLASH, KEY_N, KEY_M, KEY_DOT,
    // 48-63: right and left Command act as Control; Function as Super
    KEY_TAB, KEY_SPACE, KEY_GRAVE, KEY_BACKSPACE, 0, KEY_ESC, KEY_RIGHTCTRL, KEY_LEFTCTRL,
    KEY_LEFTSHIFT, KEY_CAPSLOCK, KEY_LEFTALT, KEY_LEFTCTRL, KEY_RIGHTSHIFT, KEY_RIGHTALT,
    KEY_RIGHTCTRL, KEY_LEFTMETA,
    // 64-79
    KEY_F17, KEY_KPDOT, 0, KEY_KPASTERISK, 0, KEY_KPPLUS, 0, KEY_CLEAR, KEY_VOLUMEUP,
    KEY_VOLUMEDOWN, KEY_MUTE, KEY_KPSLASH, KEY_KPENTER, 0, KEY_KPMINUS, KEY_F18,
    // 80-95
    KEY_F19, KEY_KPEQUAL, KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4, KEY_KP5, KEY_KP6, KEY_KP7,
    KEY_F20, KEY_KP8, KEY_KP9, 0, 0, 0,
    // 96-111
    KEY_F5, KEY_F6, KEY_F7, KEY_F3, KEY_F8, KEY_F9, KEY_MUHENKAN, KEY_F11, KEY_HENKAN, KEY_F13,
    KEY_F16, KEY_F14, 0, KEY_F10, KEY_COMPOSE, KEY_F12,
    // 112-126: Help sits where PC keyboards have Insert
    0, KEY_F15, KEY_INSERT, KEY_HOME, KEY_PAGEUP, KEY_DELETE, KEY_F4, KEY_END, KEY_F2, KEY_PAGEDOWN,
    KEY_F1, KEY_LEFT, KEY_RIGHT, KEY_DOWN, KEY_UP};

} // namespace

int evdevForCode(std::uint16_t code) {
  return code < kCodes.size() ? kCodes[code] : 0;
}

} // namespace xoq::portal
