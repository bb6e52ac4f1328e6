#pragma once

#include "metrics/store.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace xoq::bench {

// Lines of a store that has run long enough to fill every tier up to its
// retention plus the prune slack.
inline constexpr std::array<std::size_t, 4> kFullStoreLines = {1584, 1109, 1188, 1320};

// Writes the four tier files of a full store into `folder` (created if
// missing, files replaced). Each tier's newest sample ends at the last bucket
// boundary at or before `end`; older ones step back by the bucket width.
// Values are a deterministic random walk within realistic ranges.
std::expected<void, std::string> write_full_store(const std::string &folder, std::int64_t end);

} // namespace xoq::bench
