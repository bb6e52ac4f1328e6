#include "screen/options.hpp"

#include "common/fs.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace xoq::screen {

namespace {

std::expected<Desktop, UsageError> parseDesktop(const std::string &name) {
  if (name == "auto") {
    return Desktop::automatic;
  }
  if (name == "x11") {
    return Desktop::x11;
  }
  if (name == "wlroots") {
    return Desktop::wlroots;
  }
  if (name == "portal") {
    return Desktop::portal;
  }
  return std::unexpected(
      UsageError{"unknown desktop: " + name + " (expected auto, x11, wlroots or portal)", 2});
}

} // namespace

std::expected<CommandLine, UsageError> parseCommandLine(std::span<const std::string> args,
                                                        std::string_view defaultSocketPath) {
  if (args.empty() || args[0] != "serve") {
    return std::unexpected(UsageError{std::string(usageLine), 2});
  }
  CommandLine line{std::string(defaultSocketPath), {}};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "--test-pattern") {
      line.options.testPattern = true;
      continue;
    }
    const bool takesValue = arg == "--socket" || arg == "--dry-run-input" || arg == "--desktop";
    if (!takesValue) {
      return std::unexpected(UsageError{"unknown option " + arg, 2});
    }
    if (i + 1 == args.size()) {
      return std::unexpected(UsageError{"missing value for " + arg, 2});
    }
    const std::string &value = args[++i];
    if (arg == "--socket") {
      line.socketPath = value;
    } else if (arg == "--desktop") {
      auto desktop = parseDesktop(value);
      if (!desktop) {
        return std::unexpected(desktop.error());
      }
      line.desktop = *desktop;
    } else {
      line.options.dryRunInput = value;
    }
  }
  return line;
}

namespace {

std::string homeFolder() {
  if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  std::vector<char> buf(16384);
  passwd entry{};
  passwd *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

} // namespace

std::string defaultSocketPath() {
  return join_path(join_path(homeFolder(), ".xoq"), "screen.sock");
}

} // namespace xoq::screen
