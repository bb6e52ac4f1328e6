// The agent's `version` command.
#pragma once

namespace xoq::agent {

// `xoq-agent version`: prints the version line; returns 0.
int version_command();

} // namespace xoq::agent
