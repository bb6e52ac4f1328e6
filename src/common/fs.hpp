// Folder creation and path joining and splitting.
#pragma once

#include <expected>
#include <string>

namespace xoq {

// Creates `path` and every missing ancestor with mode 0777 (before umask).
// An existing folder is success; an existing non-folder is an error.
std::expected<void, std::string> create_dirs(const std::string &path);

// `base` joined with `name`, inserting '/' unless `base` is empty or already
// ends with one.
std::string join_path(const std::string &base, const std::string &name);

// The parent of `path` ("" when it has none, e.g. "" or "/" or "name").
std::string parent_path(const std::string &path);

} // namespace xoq
