// The test screen server's log of the app's input and its stand-in clipboard.
#pragma once

#include "common/fd.hpp"
#include "wire/input.hpp"
#include "wire/records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace xoq::agent {

// The log lines of the app's input messages (without the newline).
std::string pointer_line(const Display &display, const PointerPayload &p);
std::string scroll_line(const ScrollPayload &s);
std::string key_line(const KeyPayload &k);
std::string text_line(std::span<const std::uint8_t> payload);
std::string paste_line(std::span<const std::uint8_t> payload);

// Where one connection's input goes instead of the host: a log file opened
// for appending and, optionally, a plain file standing in for the clipboard.
class InputLog {
public:
  // The largest clipboard text sent to the app.
  static constexpr std::size_t kMaxClipboard = 1'048'576;

  // Opens (creating, mode 0666 before umask) `log_path` for appending.
  // Refuses, with a line naming the file and why, a log or an existing
  // clipboard file that is a symbolic link or belongs to another user.
  static std::expected<InputLog, std::string> open(const std::string &log_path,
                                                   std::optional<std::string> clipboard_path);

  // Appends one line; a failed write is ignored.
  void write_line(std::string_view line);

  // Writes the paste line and, with a clipboard file, replaces its content
  // with the text and remembers it so it is not sent back.
  void paste(std::span<const std::uint8_t> payload);

  // The clipboard file's bytes when they differ from the last known content
  // and are 1 to kMaxClipboard bytes long; a missing file changes nothing.
  std::optional<std::string> poll_clipboard();

private:
  InputLog(UniqueFd file, std::optional<std::string> clipboard_path)
      : file_(std::move(file)), clipboard_path_(std::move(clipboard_path)) {}

  UniqueFd file_;
  std::optional<std::string> clipboard_path_;
  std::optional<std::string> last_clipboard_;
};

} // namespace xoq::agent
