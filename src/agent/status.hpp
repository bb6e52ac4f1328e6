// The status command: its one-line report and the 1m tier summary it is built from.
#pragma once

#include "agent/config.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace xoq::agent {

// What `status` reports of the 1m tier.
struct MinuteSummary {
  std::optional<std::int64_t> last_minute; // t of the newest sample
  std::uint64_t minutes = 0;               // samples with t > 0
};

// The one-line JSON object of `status`, keys in byte order; `minutes` is
// nothing when the history store could not be opened.
std::string status_json(const std::optional<MinuteSummary> &minutes, bool running,
                        const Config &config);

// The 1m tier of the store in `folder`, read as Store::open reads it;
// nothing when the folder cannot be created.
std::optional<MinuteSummary> minute_summary(const std::string &folder);

// `xoq-agent status`: prints the line; returns 0.
int status_command();

} // namespace xoq::agent
