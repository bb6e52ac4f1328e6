// Atomic replacement of a file's whole content.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace xoq {

struct ReplaceOptions {
  // The temporary file beside the target, for callers whose folder layout
  // names it. Without one the content goes into an unnamed file (O_TMPFILE)
  // that only gets the name "<target>.<pid>.tmp" for the instant between
  // linking and renaming it; where the file system has no unnamed files that
  // name is written directly. Either way a save removes the names that
  // writers no longer alive left behind.
  std::optional<std::string> temp_path;
  // When the path is a symbolic link to a regular file (or to nothing yet),
  // replace that file and keep the link, as editors do for dotfiles kept
  // elsewhere. A link to anything else is itself replaced.
  bool through_symlink = false;
};

// Replaces the file at `path` by `content`: temporary file, fsync, rename,
// fsync of the folder, so a reader or a crash sees the old file or the whole
// new one. An existing file's permission bits stay (never setuid, setgid or
// sticky); a new file gets 0666 before the umask. The temporary file is never
// reached through a symbolic link and is removed when the replacement fails.
// The error is the system error text.
std::expected<void, std::string> replace_file(const std::string &path, std::string_view content,
                                              const ReplaceOptions &options = {});

} // namespace xoq
