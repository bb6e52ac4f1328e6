// UTF-8 validation and lossy decoding (malformed sequences become U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace xoq {

bool is_valid_utf8(std::string_view bytes);

// Valid input comes back unchanged; each maximal malformed subpart (the
// longest prefix of a valid sequence, or one byte) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

} // namespace xoq
