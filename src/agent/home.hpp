// The agent's home folder and its single-instance lock.
#pragma once

#include "common/fd.hpp"

#include <optional>
#include <string>

namespace xoq::agent {

// `$HOME/.xoq` (".xoq" under the working directory when HOME is unset). Not
// created here.
std::string home_dir();

// The single-instance lock: an exclusive flock on `path`, held for as long as
// the returned descriptor stays open. Nothing when another open file
// description holds it, or the file cannot be opened.
std::optional<UniqueFd> acquire_lock(const std::string &path);

// Whether some process holds the lock on `path`. A lock file that exists but
// cannot be opened counts as held. Creates the folder and the file.
bool agent_running(const std::string &path);

} // namespace xoq::agent
