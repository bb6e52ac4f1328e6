// The host sampler: readings of /proc and /sys under a root folder, and the
// disk, network and sensor rules applied to them.
#pragma once

#include "agent/proc_parsers.hpp"
#include "common/fd.hpp"
#include "metrics/sample.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xoq::agent {

// Interface name prefixes whose traffic is not the host's own (loopback,
// containers, virtual machines, tunnels).
inline constexpr std::array<std::string_view, 22> EXCLUDED_INTERFACES = {
    "lo", "docker", "br-", "veth", "cni",  "flannel", "cali", "virbr", "vnet", "tun",    "tap",
    "wg", "kube",   "gif", "stf",  "anpi", "ap",      "awdl", "llw",   "utun", "bridge", "vmnet"};

bool is_excluded_interface(std::string_view name);

// One mounted file system of the disk list.
struct Disk {
  std::string device;
  std::string mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t written_bytes = 0;
};

// The disk list: every mount backed by a block device listed in diskstats,
// plus whatever is mounted at "/" (an overlay in a container still reports
// its root disk). Sizes come from `statvfs_root` + mount point.
std::vector<Disk> build_disk_list(std::span<const MountEntry> mounts,
                                  std::span<const DiskCounters> counters,
                                  const std::string &statvfs_root);

// Used and total bytes of the first disk mounted at "/"; zeros without one.
std::pair<double, double> root_disk_usage(std::span<const Disk> disks);

// Bytes read and written over the disks, each device counted once.
std::pair<std::uint64_t, std::uint64_t> disk_traffic(std::span<const Disk> disks);

// Bytes received and transmitted over the interfaces not excluded.
std::pair<std::uint64_t, std::uint64_t> net_traffic(std::span<const InterfaceCounters> interfaces);

// The hottest reading that is present, finite and above 0, in single
// precision; nothing when none qualifies.
std::optional<double> hottest(std::span<const std::optional<double>> readings);

// Reads the host from the kernel's files under a root folder ("/" normally;
// tests point it at a fixture tree).
class Sampler {
public:
  // Primes the CPU baseline and finds the temperature sensors.
  explicit Sampler(std::string root = "/");

  Snapshot snapshot(double now);

private:
  std::string path(std::string_view rel) const;
  // The file's text in a buffer reused across calls; empty when unreadable.
  std::string_view read(const std::string &path);
  float refresh_cpu();
  const std::vector<MountEntry> &refresh_mounts();
  std::vector<std::optional<double>> read_sensors();

  std::string root_;
  std::string buffer_;
  std::optional<CpuTimes> cpu_base_;
  std::vector<std::string> sensor_paths_;
  // The mount table of procfs signals its changes through poll, so it is
  // parsed again only when it changed; a plain file (a fixture) every time.
  UniqueFd mount_watch_;
  std::optional<std::vector<MountEntry>> mounts_;
};

// Logical CPUs online in the machine, from the kernel's list (the text of
// /sys/devices/system/cpu/online), else as the C library counts them; never
// the CPUs this process is allowed to run on. At least 1.
std::uint32_t online_cpus(std::string_view online_list);

} // namespace xoq::agent
