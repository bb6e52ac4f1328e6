// The clipboard of dry-run mode: text kept in the process, shared by every
// session like a named clipboard of its own, never touching the host's.
#pragma once

#include "screen/platform/clipboard.hpp"

#include <memory>

namespace xoq::screen {

// A handle on the process's private clipboard.
std::unique_ptr<Clipboard> makePrivateClipboard();

} // namespace xoq::screen
