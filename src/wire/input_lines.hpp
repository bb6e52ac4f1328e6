// The one-line text form of the app's input events, as the dry-run log of
// xoq-screen and the input log of the test screen server write them (each
// without its newline).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace xoq {

// "pointer X Y B": the desktop point with one decimal, the button mask.
std::string pointer_line(double x, double y, std::uint8_t buttons);
// "scroll DX DY", one decimal each, as received.
std::string scroll_line(double dx, double dy);
// "key CODE down|up FLAGS", the flags in lower-case hexadecimal.
std::string key_line(std::uint16_t code, bool down, std::uint64_t flags);
std::string text_line(std::string_view text);
std::string paste_line(std::string_view text);
// A serialized platform event that does not form an event.
inline constexpr std::string_view rawInvalidLine = "raw invalid";

} // namespace xoq
