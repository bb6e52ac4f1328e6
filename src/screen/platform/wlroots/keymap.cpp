#include "screen/platform/wlroots/keymap.hpp"

#include "screen/platform/key_table.hpp"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

namespace xoq::wlroots {

namespace {

constexpr int kEvdevToXkb = 8;
constexpr std::uint16_t kLastEvdev = 255 - kEvdevToXkb;
constexpr std::uint16_t kAppCodes = 128;

// The US layout's second level of the keys the table names.
std::uint32_t shiftedKeysym(std::uint32_t sym) {
  if (sym >= 'a' && sym <= 'z') {
    return sym - 'a' + 'A';
  }
  static constexpr std::array<std::pair<char, char>, 22> kShifted = {{
      {'1', '!'}, {'2', '@'}, {'3', '#'},  {'4', '$'},       {'5', '%'},  {'6', '^'},
      {'7', '&'}, {'8', '*'}, {'9', '('},  {'0', ')'},       {'-', '_'},  {'=', '+'},
      {'[', '{'}, {']', '}'}, {'\\', '|'}, {';', ':'},       {'\'', '"'}, {'`', '~'},
      {',', '<'}, {'.', '>'}, {'/', '?'},  {'\xa7', '\xb1'},
  }};
  for (auto [plain, shifted] : kShifted) {
    if (sym == static_cast<unsigned char>(plain)) {
      return static_cast<unsigned char>(shifted);
    }
  }
  return 0;
}

std::string keysymName(std::uint32_t sym) {
  char name[64];
  if (xkb_keysym_get_name(sym, name, sizeof name) < 0) {
    return fmt::format("{:#x}", sym);
  }
  return name;
}

// The evdev codes of the key table, each once, with their keysym.
std::vector<std::pair<std::uint16_t, std::uint32_t>> tableKeys() {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> keys;
  for (std::uint16_t code = 0; code < kAppCodes; ++code) {
    std::uint16_t evdev = screen::evdevForCode(code);
    if (evdev == 0) {
      continue;
    }
    bool known = std::any_of(keys.begin(), keys.end(), [&](auto &k) { return k.first == evdev; });
    if (!known) {
      keys.emplace_back(evdev, screen::keysymForCode(code));
    }
  }
  return keys;
}

} // namespace

Keymap::Keymap() {
  std::set<std::uint16_t> used;
  for (auto [evdev, sym] : tableKeys()) {
    used.insert(evdev);
  }
  for (std::uint16_t evdev = 1; evdev <= kLastEvdev; ++evdev) {
    if (!used.contains(evdev)) {
      spares_.push_back({evdev, 0, 0});
    }
  }
}

std::string Keymap::text() const {
  std::string codes;
  std::string symbols;
  auto key = [&](std::uint16_t evdev, const std::string &levels) {
    codes += fmt::format("  <I{}> = {};\n", evdev + kEvdevToXkb, evdev + kEvdevToXkb);
    symbols += fmt::format("  key <I{}> {{ [ {} ] }};\n", evdev + kEvdevToXkb, levels);
  };
  for (auto [evdev, sym] : tableKeys()) {
    std::uint32_t shifted = shiftedKeysym(sym);
    key(evdev, shifted ? keysymName(sym) + ", " + keysymName(shifted) : keysymName(sym));
  }
  for (const Spare &s : spares_) {
    if (s.keysym != 0) {
      key(s.evdev, keysymName(s.keysym));
    }
  }
  auto io = [](std::uint16_t evdev) { return fmt::format("<I{}>", evdev + kEvdevToXkb); };
  symbols +=
      fmt::format("  modifier_map Shift {{ {}, {} }};\n", io(KEY_LEFTSHIFT), io(KEY_RIGHTSHIFT));
  symbols += fmt::format("  modifier_map Lock {{ {} }};\n", io(KEY_CAPSLOCK));
  symbols +=
      fmt::format("  modifier_map Control {{ {}, {} }};\n", io(KEY_LEFTCTRL), io(KEY_RIGHTCTRL));
  symbols += fmt::format("  modifier_map Mod1 {{ {}, {} }};\n", io(KEY_LEFTALT), io(KEY_RIGHTALT));
  symbols += fmt::format("  modifier_map Mod4 {{ {} }};\n", io(KEY_LEFTMETA));
  return fmt::format("xkb_keymap {{\n"
                     "xkb_keycodes \"xoq\" {{\n  minimum = 8;\n  maximum = 255;\n{}}};\n"
                     "xkb_types \"xoq\" {{ include \"complete\" }};\n"
                     "xkb_compatibility \"xoq\" {{ include \"complete\" }};\n"
                     "xkb_symbols \"xoq\" {{\n{}}};\n"
                     "}};\n",
                     codes, symbols);
}

std::optional<std::uint16_t>
Keymap::spareFor(std::uint32_t keysym, const std::vector<std::uint16_t> &keep, bool &changed) {
  ++clock_;
  auto bound = std::find_if(spares_.begin(), spares_.end(),
                            [&](const Spare &s) { return s.keysym == keysym; });
  if (bound != spares_.end()) {
    bound->used = clock_;
    return bound->evdev;
  }
  Spare *oldest = nullptr;
  for (Spare &s : spares_) {
    if (std::find(keep.begin(), keep.end(), s.evdev) != keep.end()) {
      continue;
    }
    if (!oldest || s.used < oldest->used) {
      oldest = &s;
    }
  }
  if (!oldest) {
    return std::nullopt;
  }
  oldest->keysym = keysym;
  oldest->used = clock_;
  changed = true;
  return oldest->evdev;
}

} // namespace xoq::wlroots
