// The history command: one tier of the store, as JSON lines on standard output.
#pragma once

#include "metrics/store.hpp"
#include "metrics/tier_scan.hpp"

#include <cstdint>
#include <span>

namespace xoq::agent {

// Writes each line as its sample's JSON line to `fd` through an 8 KiB
// buffer. Returns 0, or 1 as soon as a write fails (a reader that went
// away).
int write_sample_lines(int fd, const TierScan &scan, std::span<const ScannedLine> lines);

// `xoq-agent history`: the samples of `tier` newer than `since`, oldest
// first, on standard output. Returns 0, or 1 when the store cannot be opened
// or standard output cannot be written; no message either way.
int history_command(Tier tier, std::int64_t since);

} // namespace xoq::agent
