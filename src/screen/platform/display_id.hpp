// The stable id of a display, made from its name, that every desktop back
// end announces.
#pragma once

#include <cstdint>
#include <string_view>

namespace xoq::screen {

// The same name gives the same id in every session and across server
// restarts. Never 0.
std::uint32_t monitorId(std::string_view name);

} // namespace xoq::screen
