#include "wire/input_lines.hpp"

#include <fmt/format.h>

namespace xoq {

std::string pointer_line(double x, double y, std::uint8_t buttons) {
  return fmt::format("pointer {:.1f} {:.1f} {}", x, y, buttons);
}

std::string scroll_line(double dx, double dy) {
  return fmt::format("scroll {:.1f} {:.1f}", dx, dy);
}

std::string key_line(std::uint16_t code, bool down, std::uint64_t flags) {
  return fmt::format("key {} {} {:x}", code, down ? "down" : "up", flags);
}

std::string text_line(std::string_view text) {
  return fmt::format("text {}", text);
}

std::string paste_line(std::string_view text) {
  return fmt::format("paste {}", text);
}

} // namespace xoq
