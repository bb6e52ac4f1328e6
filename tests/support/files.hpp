// Reading and writing whole files in tests.
#pragma once

#include <string>
#include <vector>

namespace xoq::test_support {

// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);

// Replaces the file's content; throws when it cannot.
void write_file(const std::string &path, const std::string &content);

// Whether anything (a dangling link too) stands at `path`.
bool path_exists(const std::string &path);

// The file split at line feeds; a last line without one is included.
std::vector<std::string> file_lines(const std::string &path);

// `text` split at line feeds, the same way.
std::vector<std::string> split_lines(const std::string &text);

// `text` split at every `separator`; a last part without one is included.
std::vector<std::string> split_at(const std::string &text, char separator);

} // namespace xoq::test_support
