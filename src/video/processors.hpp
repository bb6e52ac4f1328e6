// The number of processors this process may run on.
#pragma once

#include <optional>

namespace xoq::video {

// Processors this process may run on (its affinity mask), if known.
std::optional<unsigned> available_processors();

} // namespace xoq::video
