// Whole-text decimal integers as the command lines take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace xoq {

// A signed 64-bit decimal with an optional sign, digits only; nothing on any
// other text or on overflow.
std::optional<std::int64_t> parse_int64(std::string_view text);

} // namespace xoq
