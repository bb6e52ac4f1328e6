// The listening socket of xoq-screen and its accept loop, where the newest
// connection displaces the session being served.
#pragma once

#include "common/fd.hpp"

#include <expected>
#include <functional>
#include <string>

namespace xoq::screen {

// The longest socket path accepted, in bytes of UTF-8.
inline constexpr std::size_t maxSocketPathBytes = 103;

// Whether the socket may live in `folder` (as OpenSSH's StrictModes judges
// ~/.ssh): owned by us or root, and writable by no one else unless sticky.
// A folder that cannot be examined passes; the bind then reports it. Fails
// with the line to print, naming the folder and the fix.
std::expected<void, std::string> checkSocketFolder(const std::string &folder);

// Creates the folder holding `path` (owner-only when it is made here) and
// its missing ancestors, checks it (above), removes a stale file at `path`,
// binds a Unix stream socket there (never wider than 0600 while it exists), listens
// with a backlog of 4 and sets the file's mode to 0600. Fails with the line
// to print: "socket path too long: …" or "cannot listen on …: <reason>".
// Changes the process umask for the moment of the bind: call it before other
// threads create files.
std::expected<UniqueFd, std::string> listenOn(const std::string &path);

// Accepts connections on `listener` for ever, handing each new connection
// (close-on-exec) to `serve`. Accept failures are retried.
[[noreturn]] void acceptForever(int listener, const std::function<void(UniqueFd)> &serve);

} // namespace xoq::screen
