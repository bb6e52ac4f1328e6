// The command line of xoq-export: which tiers, from when, under which instance name.
#pragma once

#include "metrics/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xoq::exporter {

inline constexpr std::string_view kUsage =
    "usage: xoq-export [--tier 1m|10m|120m|480m]... [--since UNIX] [--instance NAME]";

struct ExportOptions {
  std::vector<Tier> tiers;             // finest first, each once
  std::int64_t since = 0;              // only samples with a later t
  std::optional<std::string> instance; // none: the host name
};

// Every argument must be a known option followed by its value; --tier may
// repeat (the tiers are merged), --since and --instance may not. The error
// is a short reason; callers print the usage line.
std::expected<ExportOptions, std::string> parse_options(const std::vector<std::string_view> &args);

} // namespace xoq::exporter
