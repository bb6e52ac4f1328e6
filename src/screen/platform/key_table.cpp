#include "screen/platform/key_table.hpp"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>

namespace xoq::screen {

namespace {

struct Key {
  std::uint32_t sym = XKB_KEY_NoSymbol;
  std::uint16_t evdev = 0;
};

constexpr Key kNone{};

// Indexed by the app's key code; both zero where no key exists.
constexpr std::array<Key, 127> kCodes = {{
    // 0-15
    {XKB_KEY_a, KEY_A},
    {XKB_KEY_s, KEY_S},
    {XKB_KEY_d, KEY_D},
    {XKB_KEY_f, KEY_F},
    {XKB_KEY_h, KEY_H},
    {XKB_KEY_g, KEY_G},
    {XKB_KEY_z, KEY_Z},
    {XKB_KEY_x, KEY_X},
    {XKB_KEY_c, KEY_C},
    {XKB_KEY_v, KEY_V},
    {XKB_KEY_section, KEY_102ND},
    {XKB_KEY_b, KEY_B},
    {XKB_KEY_q, KEY_Q},
    {XKB_KEY_w, KEY_W},
    {XKB_KEY_e, KEY_E},
    {XKB_KEY_r, KEY_R},
    // 16-31
    {XKB_KEY_y, KEY_Y},
    {XKB_KEY_t, KEY_T},
    {XKB_KEY_1, KEY_1},
    {XKB_KEY_2, KEY_2},
    {XKB_KEY_3, KEY_3},
    {XKB_KEY_4, KEY_4},
    {XKB_KEY_6, KEY_6},
    {XKB_KEY_5, KEY_5},
    {XKB_KEY_equal, KEY_EQUAL},
    {XKB_KEY_9, KEY_9},
    {XKB_KEY_7, KEY_7},
    {XKB_KEY_minus, KEY_MINUS},
    {XKB_KEY_8, KEY_8},
    {XKB_KEY_0, KEY_0},
    {XKB_KEY_bracketright, KEY_RIGHTBRACE},
    {XKB_KEY_o, KEY_O},
    // 32-47
    {XKB_KEY_u, KEY_U},
    {XKB_KEY_bracketleft, KEY_LEFTBRACE},
    {XKB_KEY_i, KEY_I},
    {XKB_KEY_p, KEY_P},
    {XKB_KEY_Return, KEY_ENTER},
    {XKB_KEY_l, KEY_L},
    {XKB_KEY_j, KEY_J},
    {XKB_KEY_apostrophe, KEY_APOSTROPHE},
    {XKB_KEY_k, KEY_K},
    {XKB_KEY_semicolon, KEY_SEMICOLON},
    {XKB_KEY_backslash, KEY_BACKSLASH},
    {XKB_KEY_comma, KEY_COMMA},
    {XKB_KEY_slash, KEY_SLASH},
    {XKB_KEY_n, KEY_N},
    {XKB_KEY_m, KEY_M},
    {XKB_KEY_period, KEY_DOT},
    // 48-63: right and left Command act as Control; Function as Super
    {XKB_KEY_Tab, KEY_TAB},
    {XKB_KEY_space, KEY_SPACE},
    {XKB_KEY_grave, KEY_GRAVE},
    {XKB_KEY_BackSpace, KEY_BACKSPACE},
    kNone,
    {XKB_KEY_Escape, KEY_ESC},
    {XKB_KEY_Control_R, KEY_RIGHTCTRL},
    {XKB_KEY_Control_L, KEY_LEFTCTRL},
    {XKB_KEY_Shift_L, KEY_LEFTSHIFT},
    {XKB_KEY_Caps_Lock, KEY_CAPSLOCK},
    {XKB_KEY_Alt_L, KEY_LEFTALT},
    {XKB_KEY_Control_L, KEY_LEFTCTRL},
    {XKB_KEY_Shift_R, KEY_RIGHTSHIFT},
    {XKB_KEY_Alt_R, KEY_RIGHTALT},
    {XKB_KEY_Control_R, KEY_RIGHTCTRL},
    {XKB_KEY_Super_L, KEY_LEFTMETA},
    // 64-79: keypad Clear sits where PC keypads have Num Lock
    {XKB_KEY_F17, KEY_F17},
    {XKB_KEY_KP_Decimal, KEY_KPDOT},
    kNone,
    {XKB_KEY_KP_Multiply, KEY_KPASTERISK},
    kNone,
    {XKB_KEY_KP_Add, KEY_KPPLUS},
    kNone,
    {XKB_KEY_Clear, KEY_NUMLOCK},
    {XKB_KEY_XF86AudioRaiseVolume, KEY_VOLUMEUP},
    {XKB_KEY_XF86AudioLowerVolume, KEY_VOLUMEDOWN},
    {XKB_KEY_XF86AudioMute, KEY_MUTE},
    {XKB_KEY_KP_Divide, KEY_KPSLASH},
    {XKB_KEY_KP_Enter, KEY_KPENTER},
    kNone,
    {XKB_KEY_KP_Subtract, KEY_KPMINUS},
    {XKB_KEY_F18, KEY_F18},
    // 80-95
    {XKB_KEY_F19, KEY_F19},
    {XKB_KEY_KP_Equal, KEY_KPEQUAL},
    {XKB_KEY_KP_0, KEY_KP0},
    {XKB_KEY_KP_1, KEY_KP1},
    {XKB_KEY_KP_2, KEY_KP2},
    {XKB_KEY_KP_3, KEY_KP3},
    {XKB_KEY_KP_4, KEY_KP4},
    {XKB_KEY_KP_5, KEY_KP5},
    {XKB_KEY_KP_6, KEY_KP6},
    {XKB_KEY_KP_7, KEY_KP7},
    {XKB_KEY_F20, KEY_F20},
    {XKB_KEY_KP_8, KEY_KP8},
    {XKB_KEY_KP_9, KEY_KP9},
    kNone,
    kNone,
    kNone,
    // 96-111
    {XKB_KEY_F5, KEY_F5},
    {XKB_KEY_F6, KEY_F6},
    {XKB_KEY_F7, KEY_F7},
    {XKB_KEY_F3, KEY_F3},
    {XKB_KEY_F8, KEY_F8},
    {XKB_KEY_F9, KEY_F9},
    {XKB_KEY_Muhenkan, KEY_MUHENKAN},
    {XKB_KEY_F11, KEY_F11},
    {XKB_KEY_Henkan, KEY_HENKAN},
    {XKB_KEY_F13, KEY_F13},
    {XKB_KEY_F16, KEY_F16},
    {XKB_KEY_F14, KEY_F14},
    kNone,
    {XKB_KEY_F10, KEY_F10},
    {XKB_KEY_Menu, KEY_COMPOSE},
    {XKB_KEY_F12, KEY_F12},
    // 112-126: Help sits where PC keyboards have Insert
    kNone,
    {XKB_KEY_F15, KEY_F15},
    {XKB_KEY_Insert, KEY_INSERT},
    {XKB_KEY_Home, KEY_HOME},
    {XKB_KEY_Prior, KEY_PAGEUP},
    {XKB_KEY_Delete, KEY_DELETE},
    {XKB_KEY_F4, KEY_F4},
    {XKB_KEY_End, KEY_END},
    {XKB_KEY_F2, KEY_F2},
    {XKB_KEY_Next, KEY_PAGEDOWN},
    {XKB_KEY_F1, KEY_F1},
    {XKB_KEY_Left, KEY_LEFT},
    {XKB_KEY_Right, KEY_RIGHT},
    {XKB_KEY_Down, KEY_DOWN},
    {XKB_KEY_Up, KEY_UP},
}};

constexpr std::uint64_t kFlagShift = 0x20000;
constexpr std::uint64_t kFlagControl = 0x40000;
constexpr std::uint64_t kFlagAlternate = 0x80000;
constexpr std::uint64_t kFlagCommand = 0x100000;

const Key &keyForCode(std::uint16_t code) {
  return code < kCodes.size() ? kCodes[code] : kNone;
}

} // namespace

std::uint32_t keysymForCode(std::uint16_t code) {
  return keyForCode(code).sym;
}

std::uint16_t evdevForCode(std::uint16_t code) {
  return keyForCode(code).evdev;
}

std::uint8_t modifiersForFlags(std::uint64_t flags) {
  std::uint8_t m = 0;
  if (flags & kFlagShift) {
    m |= kShift;
  }
  if (flags & (kFlagControl | kFlagCommand)) {
    m |= kControl;
  }
  if (flags & kFlagAlternate) {
    m |= kAlt;
  }
  return m;
}

std::uint8_t modifierOfKeysym(std::uint32_t keysym) {
  switch (keysym) {
  case XKB_KEY_Shift_L:
  case XKB_KEY_Shift_R:
    return kShift;
  case XKB_KEY_Control_L:
  case XKB_KEY_Control_R:
    return kControl;
  case XKB_KEY_Alt_L:
  case XKB_KEY_Alt_R:
  case XKB_KEY_Meta_L:
  case XKB_KEY_Meta_R:
    return kAlt;
  default:
    return 0;
  }
}

std::uint32_t keysymForChar(char32_t c) {
  if (c == U'\n' || c == U'\r') {
    return XKB_KEY_Return;
  }
  if (c == U'\t') {
    return XKB_KEY_Tab;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) {
    return XKB_KEY_NoSymbol;
  }
  // Latin-1 keysyms equal their code points; the rest have Unicode keysyms.
  if (c < 0x100) {
    return c;
  }
  return 0x01000000 | c;
}

std::uint16_t evdevForModifier(std::uint8_t modifier) {
  return modifier == kShift ? KEY_LEFTSHIFT : modifier == kControl ? KEY_LEFTCTRL : KEY_LEFTALT;
}

std::uint8_t modifierOfEvdev(std::uint16_t code) {
  switch (code) {
  case KEY_LEFTSHIFT:
  case KEY_RIGHTSHIFT:
    return kShift;
  case KEY_LEFTCTRL:
  case KEY_RIGHTCTRL:
    return kControl;
  case KEY_LEFTALT:
  case KEY_RIGHTALT:
    return kAlt;
  default:
    return 0;
  }
}

std::uint16_t evdevForButton(MouseButton button) {
  switch (button) {
  case MouseButton::left:
    return BTN_LEFT;
  case MouseButton::right:
    return BTN_RIGHT;
  case MouseButton::middle:
    return BTN_MIDDLE;
  }
  return BTN_LEFT;
}

} // namespace xoq::screen
