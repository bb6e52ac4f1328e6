#include "agent/screen_test/input_log.hpp"

#include "agent/screen_test/key_codes.hpp"
#include "common/error.hpp"
#include "common/read_file.hpp"
#include "wire/input_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

namespace xoq::agent {

std::string pointer_line(const Display &display, const PointerPayload &p) {
  return xoq::pointer_line(display.x + double{p.x} * display.width,
                           display.y + double{p.y} * display.height, p.buttons);
}

std::string scroll_line(const ScrollPayload &s) {
  return xoq::scroll_line(s.dx, s.dy);
}

std::string key_line(const KeyPayload &k) {
  return fmt::format("{} vk {}", xoq::key_line(k.code, k.down, k.flags), windows_vk(k.code));
}

std::string text_line(std::span<const std::uint8_t> payload) {
  return xoq::text_line(decode_text(payload));
}

std::string paste_line(std::span<const std::uint8_t> payload) {
  return xoq::paste_line(decode_text(payload));
}

std::expected<InputLog, std::string> InputLog::open(const std::string &log_path,
                                                    std::optional<std::string> clipboard_path) {
  UniqueFd fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  return InputLog(std::move(fd), std::move(clipboard_path));
}

void InputLog::write_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  (void)write_all(file_.get(), out.data(), out.size());
}

void InputLog::paste(std::span<const std::uint8_t> payload) {
  std::string text = decode_text(payload);
  write_line(xoq::paste_line(text));
  if (!clipboard_path_) {
    return;
  }
  UniqueFd fd(::open(clipboard_path_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd) {
    (void)write_all(fd.get(), text.data(), text.size());
  }
  last_clipboard_ = std::move(text);
}

std::optional<std::string> InputLog::poll_clipboard() {
  if (!clipboard_path_) {
    return std::nullopt;
  }
  auto content = read_file(*clipboard_path_, kMaxClipboard);
  if (!content || *content == last_clipboard_) {
    return std::nullopt;
  }
  last_clipboard_ = *content;
  if (content->empty() || content->size() > kMaxClipboard) {
    return std::nullopt;
  }
  return std::move(*content);
}

} // namespace xoq::agent
