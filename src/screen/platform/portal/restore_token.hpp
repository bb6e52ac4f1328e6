// The portal's restore token on disk: one line in a file only its owner can
// read, replaced atomically so a crash never leaves half a token.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace xoq::portal {

// $HOME/.xoq/portal-restore-token.
std::string defaultTokenPath();

// The stored token; nothing when there is none or it cannot be read.
std::optional<std::string> readToken(const std::string &path);

// Writes through a temporary file (mode 0600) renamed over `path`.
std::expected<void, std::string> writeToken(const std::string &path, const std::string &token);

void removeToken(const std::string &path);

} // namespace xoq::portal
