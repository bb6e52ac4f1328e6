// The host sample: its JSON line form, the readings it derives from and its combining.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace xoq {

// The host's resource use over one interval. Fields are in line order.
struct Sample {
  std::int64_t t = 0; // end of the interval, seconds since the epoch
  double cpu = 0;     // percent
  double cpu_max = 0;
  std::uint32_t cores = 0;
  std::optional<std::array<double, 3>> load; // 1, 5, 15 minutes
  double mem_used = 0;                       // bytes
  double mem_total = 0;
  double mem_max = 0;
  double swap_used = 0;
  double swap_total = 0;
  double disk_used = 0; // file system at "/"
  double disk_total = 0;
  double disk_read = 0; // bytes per second
  double disk_write = 0;
  double net_rx = 0;
  double net_tx = 0;
  double net_max = 0;
  std::optional<double> temp; // degrees Celsius
  double uptime = 0;          // seconds
  std::uint32_t procs = 0;

  bool operator==(const Sample &) const = default;
};

// The compact JSON object of one line, without the line feed.
std::string sample_to_json(const Sample &s);
void append_sample_json(std::string &out, const Sample &s);

// Reads one line (line end already stripped). Empty when the line is
// rejected: not exactly one object, a duplicate key, a wrong type, an
// integer out of range, or a required member missing.
std::optional<Sample> sample_from_json(std::string_view line);

// CPU figure of a reading: cumulative tick counters or a ready percentage.
struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
struct CpuPercent {
  double value = 0;
};

struct CpuStat {
  using Ticks = CpuTicks;
  using Percent = CpuPercent;

  CpuStat() = default;
  CpuStat(Ticks t) : v(t) {}
  CpuStat(Percent p) : v(p) {}

  std::variant<Percent, Ticks> v;
};

// Traffic of a reading: cumulative byte counters, ready rates, or nothing.
// `first` is read/received, `second` written/transmitted.
struct IoTotals {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};
struct IoRates {
  double first = 0;
  double second = 0;
};
struct IoAbsent {};

struct IoStat {
  using Totals = IoTotals;
  using Rates = IoRates;
  using Absent = IoAbsent;

  IoStat() = default;
  IoStat(Totals t) : v(t) {}
  IoStat(Rates r) : v(r) {}
  IoStat(Absent a) : v(a) {}

  std::variant<Absent, Totals, Rates> v;
};

// One reading of the host.
struct Snapshot {
  double t = 0; // wall clock, seconds since the epoch with fraction
  CpuStat cpu;
  std::uint32_t cores = 0;
  std::optional<std::array<double, 3>> load;
  double mem_used = 0;
  double mem_total = 0;
  double swap_used = 0;
  double swap_total = 0;
  double disk_used = 0;
  double disk_total = 0;
  IoStat disk;
  IoStat net;
  std::optional<double> temp;
  double uptime = 0;
  std::uint32_t procs = 0;
};

// Turns the previous and the current reading into a sample with rates per
// second. `prev` holds `current` afterwards in every case. Counter readings
// need a previous reading that is older; otherwise there is no sample.
std::optional<Sample> derive_sample(std::optional<Snapshot> &prev, const Snapshot &current);

// Combines samples in time order (non-empty) into one stamped `t`: means,
// highest values, or the last value, field by field.
Sample aggregate(std::span<const Sample> items, std::int64_t t);

} // namespace xoq
