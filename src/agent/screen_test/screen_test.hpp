// The agent's `screen-test` command.
#pragma once

#include <optional>
#include <string>

namespace xoq::agent {

// `xoq-agent screen-test [--input-log FILE]`: serves the wire protocol on
// loopback until it fails; returns the exit status (1).
int screen_test_command(const std::optional<std::string> &input_log);

} // namespace xoq::agent
