#include "screen/dry_run_input.hpp"

#include "wire/input_lines.hpp"

namespace xoq::screen {

void DryRunInput::pointer(const Display &display, float x, float y, std::uint8_t buttons) {
  const auto [px, py] = desktopPoint(display, x, y);
  log_.write(pointer_line(px, py, buttons));
}

void DryRunInput::scroll(float dx, float dy) {
  log_.write(scroll_line(dx, dy));
}

void DryRunInput::key(std::uint16_t code, bool down, std::uint64_t flags) {
  log_.write(key_line(code, down, flags));
}

void DryRunInput::text(std::string_view utf8) {
  log_.write(text_line(utf8));
}

void DryRunInput::paste(std::string_view utf8) {
  log_.write(paste_line(utf8));
  clipboard_.paste(utf8);
}

void DryRunInput::raw(std::span<const std::uint8_t>) {
  log_.write(rawInvalidLine);
}

std::optional<std::string> DryRunInput::copiedText() {
  return clipboard_.copiedText();
}

} // namespace xoq::screen
