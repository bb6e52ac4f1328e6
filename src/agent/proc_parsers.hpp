// Readers of the kernel's text interfaces under /proc and /sys. Each takes
// the file's text; a malformed line is skipped, a missing value reads as 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xoq::agent {

// The machine-wide "cpu" line of /proc/stat: busy and total time in ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
std::optional<CpuTimes> parse_cpu_times(std::string_view stat);

// CPU usage in percent between two readings; 0 when no time passed or the
// counters went back.
float cpu_usage_percent(const CpuTimes &before, const CpuTimes &after);

// /proc/meminfo, in bytes.
struct MemInfo {
  std::uint64_t mem_total = 0;
  std::uint64_t mem_available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};
MemInfo parse_meminfo(std::string_view meminfo);

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string mount_point; // octal escapes (\040) decoded
  std::string fs_type;
  std::string source;
};
std::vector<MountEntry> parse_mountinfo(std::string_view mountinfo);

// One line of /proc/diskstats, counters in bytes (sectors of 512).
struct DiskCounters {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string name;
  std::uint64_t read_bytes = 0;
  std::uint64_t written_bytes = 0;
};
std::vector<DiskCounters> parse_diskstats(std::string_view diskstats);

// One interface of /proc/net/dev.
struct InterfaceCounters {
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};
std::vector<InterfaceCounters> parse_net_dev(std::string_view net_dev);

// The three load averages of /proc/loadavg, each 0 when unreadable.
std::array<double, 3> parse_load(std::string_view loadavg);

// The total of the running/total field of /proc/loadavg; 0 on any failure.
std::uint32_t parse_procs(std::string_view loadavg);

// Whole seconds of /proc/uptime; 0 when unreadable.
std::uint64_t parse_uptime(std::string_view uptime);

// How many CPUs a kernel CPU list names ("0-3,8,10-11\n" names 7), as in
// /sys/devices/system/cpu/online; nothing when it is malformed or empty.
std::optional<std::uint32_t> parse_cpu_list(std::string_view list);

// A sensor file in millidegrees Celsius, as degrees.
std::optional<double> parse_millidegrees(std::string_view text);

} // namespace xoq::agent
