// The app's key numbering (macOS virtual key codes) as Linux evdev key
// codes, the numbering the portal's keycode events take.
#pragma once

#include <cstdint>

namespace xoq::portal {

// The evdev code of an app key code, 0 for codes without a key here. The
// Command keys act as Control.
int evdevForCode(std::uint16_t code);

} // namespace xoq::portal
