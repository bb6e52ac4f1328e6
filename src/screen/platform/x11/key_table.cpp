#include "screen/platform/x11/key_table.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>

namespace xoq::x11 {

namespace {

// Indexed by the app's key code; 0 (NoSymbol) where no key exists.
constexpr std::array<KeySym, 127> kCodes = {
    // 0-15
    XK_a, XK_s, XK_d, XK_f, XK_h, XK_g, XK_z, XK_x, XK_c, XK_v, XK_section, XK_b, XK_q, XK_w, XK_e,
    XK_r,
    // 16-31
    XK_y, XK_t, XK_1, XK_2, XK_3, XK_4, XK_6, XK_5, XK_equal, XK_9, XK_7, XK_minus, XK_8, XK_0,
    XK_bracketright, XK_o,
    // 32-47
    XK_u, XK_bracketleft, XK_i, XK_p, XK_Return, XK_l, XK_j, XK_apostrophe, XK_k, XK_semicolon,
    XK_backslash, XK_comma, XK_slash, XK_n, XK_m, XK_period,
    // 48-63: right and left Command act as Control; Function as Super
    XK_Tab, XK_space, XK_grave, XK_BackSpace, NoSymbol, XK_Escape, XK_Control_R, XK_Control_L,
    XK_Shift_L, XK_Caps_Lock, XK_Alt_L, XK_Control_L, XK_Shift_R, XK_Alt_R, XK_Control_R,
    XK_Super_L,
    // 64-79
    XK_F17, XK_KP_Decimal, NoSymbol, XK_KP_Multiply, NoSymbol, XK_KP_Add, NoSymbol, XK_Clear,
    XF86XK_AudioRaiseVolume, XF86XK_AudioLowerVolume, XF86XK_AudioMute, XK_KP_Divide, XK_KP_Enter,
    NoSymbol, XK_KP_Subtract, XK_F18,
    // 80-95
    XK_F19, XK_KP_Equal, XK_KP_0, XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5, XK_KP_6, XK_KP_7,
    XK_F20, XK_KP_8, XK_KP_9, NoSymbol, NoSymbol, NoSymbol,
    // 96-111
    XK_F5, XK_F6, XK_F7, XK_F3, XK_F8, XK_F9, XK_Muhenkan, XK_F11, XK_Henkan, XK_F13, XK_F16,
    XK_F14, NoSymbol, XK_F10, XK_Menu, XK_F12,
    // 112-126: Help sits where PC keyboards have Insert
    NoSymbol, XK_F15, XK_Insert, XK_Home, XK_Prior, XK_Delete, XK_F4, XK_End, XK_F2, XK_Next, XK_F1,
    XK_Left, XK_Right, XK_Down, XK_Up};

constexpr std::uint64_t kFlagShift = 0x20000;
constexpr std::uint64_t kFlagControl = 0x40000;
constexpr std::uint64_t kFlagAlternate = 0x80000;
constexpr std::uint64_t kFlagCommand = 0x100000;

} // namespace

KeySym keysymForCode(std::uint16_t code) {
  return code < kCodes.size() ? kCodes[code] : NoSymbol;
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

std::uint8_t modifierOfKeysym(KeySym keysym) {
  switch (keysym) {
  case XK_Shift_L:
  case XK_Shift_R:
    return kShift;
  case XK_Control_L:
  case XK_Control_R:
    return kControl;
  case XK_Alt_L:
  case XK_Alt_R:
  case XK_Meta_L:
  case XK_Meta_R:
    return kAlt;
  default:
    return 0;
  }
}

KeySym keysymForChar(char32_t c) {
  if (c == U'\n' || c == U'\r') {
    return XK_Return;
  }
  if (c == U'\t') {
    return XK_Tab;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) {
    return NoSymbol;
  }
  // Latin-1 keysyms equal their code points; the rest have Unicode keysyms.
  if (c < 0x100) {
    return c;
  }
  return 0x01000000 | c;
}

} // namespace xoq::x11
