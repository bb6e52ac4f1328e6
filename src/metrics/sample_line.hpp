// Fast path of the line reader for callers that hold many lines in one
// buffer: no copy per line.
#pragma once

#include "metrics/sample.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace xoq {

// Bytes that must stay readable (any value) after the end of a line passed
// to sample_from_padded_json.
std::size_t sample_line_padding();

// sample_from_json for a line followed by at least sample_line_padding()
// readable bytes.
std::optional<Sample> sample_from_padded_json(std::string_view line);

} // namespace xoq
