// The xkb keymap our virtual keyboard uploads: every key of the app's key
// table at its evdev code (with the US layout's shifted level), plus spare
// keys bound on demand to characters the table cannot type.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xoq::wlroots {

class Keymap {
public:
  Keymap();

  // The keymap in xkb text form, as the compositor takes it.
  std::string text() const;

  // The evdev code of a spare key typing `keysym` on its only level, bound
  // now when none does (the least recently used spare not in `keep` is
  // rebound); nothing when every spare is kept. `changed` is set when the
  // keymap text changed and must be uploaded again.
  std::optional<std::uint16_t> spareFor(std::uint32_t keysym,
                                        const std::vector<std::uint16_t> &keep, bool &changed);

  // The modifier mask bits of our keymap (Shift, Control, Mod1).
  static constexpr std::uint32_t kShiftMask = 1;
  static constexpr std::uint32_t kControlMask = 4;
  static constexpr std::uint32_t kAltMask = 8;

  std::size_t spareCount() const { return spares_.size(); }

private:
  struct Spare {
    std::uint16_t evdev = 0;
    std::uint32_t keysym = 0;
    std::uint64_t used = 0; // order of last use
  };
  std::vector<Spare> spares_;
  std::uint64_t clock_ = 0;
};

} // namespace xoq::wlroots
