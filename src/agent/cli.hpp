// The agent's usage line, its argument readers and the command dispatch.
#pragma once

#include "common/parse_int.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace xoq::agent {

inline constexpr std::string_view kUsage =
    "usage: xoq-agent run | ensure | history [--tier 1m|10m|120m|480m] [--since UNIX] | status | "
    "config [--monitoring on|off] [--remote-control on|off] | version";

// The element after the first one equal to `name` (byte for byte), scanning
// from the command word on; nothing when `name` is absent or last.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name);

// Runs the command named by args[0] (the arguments after the program name)
// and returns the process exit status; the usage line and 2 when there is no
// such command.
int dispatch(std::span<const std::string> args);

} // namespace xoq::agent
