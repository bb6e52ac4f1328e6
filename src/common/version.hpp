// The agent's version.
#pragma once

#include <string_view>

namespace xoq {

inline constexpr std::string_view kVersion = "0.1.0";

} // namespace xoq
