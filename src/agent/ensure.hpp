// The agent's `ensure` command.
#pragma once

namespace xoq::agent {

// `xoq-agent ensure`: starts `run` of this executable in the background,
// detached and logging to agent.log, unless an agent already holds the lock.
// Returns the exit status.
int ensure_command();

} // namespace xoq::agent
