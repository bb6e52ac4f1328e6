// The command line of xoq-screen: `serve [--socket PATH] [--test-pattern]
// [--dry-run-input FILE] [--desktop auto|x11|wlroots|portal]`.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace xoq::screen {

inline constexpr std::string_view usageLine =
    "usage: xoq-screen serve [--socket PATH] [--test-pattern] [--dry-run-input FILE]";

// Copied into every session.
struct Options {
  // Synthetic frames instead of a display; no permission checks at start.
  bool testPattern = false;
  // Input is written as lines to this file instead of being injected, and a
  // private clipboard is used.
  std::optional<std::string> dryRunInput;

  bool operator==(const Options &) const = default;
};

// Which desktop the process serves; `automatic` decides from WAYLAND_DISPLAY
// and DISPLAY.
enum class Desktop { automatic, x11, wlroots, portal };

struct CommandLine {
  std::string socketPath;
  Options options;
  Desktop desktop = Desktop::automatic;

  bool operator==(const CommandLine &) const = default;
};

// What to print and the exit status when the command line is refused.
struct UsageError {
  std::string message;
  int status = 2;

  bool operator==(const UsageError &) const = default;
};

// `args` are the arguments after the program name. Later options replace
// earlier ones. A value option at the end, without its value, is refused
// like an unknown option.
std::expected<CommandLine, UsageError> parseCommandLine(std::span<const std::string> args,
                                                        std::string_view defaultSocketPath);

// $HOME/.xoq/screen.sock, or under the password database's home folder when
// HOME is unset.
std::string defaultSocketPath();

} // namespace xoq::screen
