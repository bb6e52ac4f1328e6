// The mapping from macOS to Windows virtual-key codes.
#pragma once

#include <cstdint>

namespace xoq::agent {

// The Windows virtual-key code of a macOS virtual key code, -1 for none.
int windows_vk(std::uint16_t mac_code);

} // namespace xoq::agent
