#include "agent/sampler.hpp"

#include "common/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <poll.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace xoq::agent {

namespace {

const DiskCounters *find_counters(std::span<const DiskCounters> counters, const MountEntry &m) {
  for (const auto &c : counters) {
    if (c.major == m.major && c.minor == m.minor) {
      return &c;
    }
  }
  // File systems such as btrfs show an anonymous device number; their
  // source still names the block device.
  if (!m.source.starts_with("/dev/")) {
    return nullptr;
  }
  std::string_view name = m.source;
  name.remove_prefix(name.rfind('/') + 1);
  for (const auto &c : counters) {
    if (c.name == name) {
      return &c;
    }
  }
  return nullptr;
}

// Entry names of a folder, sorted; empty when it cannot be read.
std::vector<std::string> list_folder(const std::string &folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) {
    return names;
  }
  while (const dirent *e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> find_sensor_files(const std::string &sys_class) {
  std::vector<std::string> files;
  std::string hwmon = sys_class + "/hwmon";
  for (const auto &device : list_folder(hwmon)) {
    std::string folder = hwmon + "/" + device;
    for (const auto &name : list_folder(folder)) {
      if (name.starts_with("temp") && name.ends_with("_input")) {
        files.push_back(folder + "/" + name);
      }
    }
  }
  std::string thermal = sys_class + "/thermal";
  for (const auto &zone : list_folder(thermal)) {
    if (zone.starts_with("thermal_zone")) {
      files.push_back(thermal + "/" + zone + "/temp");
    }
  }
  return files;
}

} // namespace

bool is_excluded_interface(std::string_view name) {
  return std::any_of(EXCLUDED_INTERFACES.begin(), EXCLUDED_INTERFACES.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::vector<Disk> build_disk_list(std::span<const MountEntry> mounts,
                                  std::span<const DiskCounters> counters,
                                  const std::string &statvfs_root) {
  std::vector<Disk> disks;
  for (const auto &m : mounts) {
    const DiskCounters *c = find_counters(counters, m);
    if (!c && m.mount_point != "/") {
      continue;
    }
    Disk d;
    d.device = c ? c->name : m.source;
    d.mount_point = m.mount_point;
    if (c) {
      d.read_bytes = c->read_bytes;
      d.written_bytes = c->written_bytes;
    }
    struct statvfs vfs {};
    if (::statvfs((statvfs_root + m.mount_point).c_str(), &vfs) == 0) {
      d.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
      d.available_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    disks.push_back(std::move(d));
  }
  return disks;
}

std::pair<double, double> root_disk_usage(std::span<const Disk> disks) {
  for (const auto &d : disks) {
    if (d.mount_point == "/") {
      // Never negative, whatever a file system reports.
      std::uint64_t used =
          d.total_bytes > d.available_bytes ? d.total_bytes - d.available_bytes : 0;
      return {static_cast<double>(used), static_cast<double>(d.total_bytes)};
    }
  }
  return {0.0, 0.0};
}

std::pair<std::uint64_t, std::uint64_t> disk_traffic(std::span<const Disk> disks) {
  // A handful of disks: a linear scan beats a set.
  std::vector<std::string_view> counted;
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  for (const auto &d : disks) {
    if (std::find(counted.begin(), counted.end(), d.device) == counted.end()) {
      counted.push_back(d.device);
      read += d.read_bytes;
      written += d.written_bytes;
    }
  }
  return {read, written};
}

std::pair<std::uint64_t, std::uint64_t> net_traffic(std::span<const InterfaceCounters> interfaces) {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  for (const auto &i : interfaces) {
    if (!is_excluded_interface(i.name)) {
      rx += i.rx_bytes;
      tx += i.tx_bytes;
    }
  }
  return {rx, tx};
}

std::optional<double> hottest(std::span<const std::optional<double>> readings) {
  std::optional<float> best;
  for (const auto &r : readings) {
    if (!r || !std::isfinite(*r) || *r <= 0) {
      continue;
    }
    float v = static_cast<float>(*r);
    if (!best || v > *best) {
      best = v;
    }
  }
  if (!best) {
    return std::nullopt;
  }
  return static_cast<double>(*best);
}

std::uint32_t online_cpus(std::string_view online_list) {
  if (auto listed = parse_cpu_list(online_list); listed && *listed > 0) {
    return *listed;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

Sampler::Sampler(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') {
    root_.pop_back();
  }
  sensor_paths_ = find_sensor_files(path("/sys/class"));
  UniqueFd watch(::open(path("/proc/self/mountinfo").c_str(), O_RDONLY | O_CLOEXEC));
  struct statfs fs {};
  if (watch && ::fstatfs(watch.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
    mount_watch_ = std::move(watch);
  }
  refresh_cpu();
}

const std::vector<MountEntry> &Sampler::refresh_mounts() {
  if (mounts_ && mount_watch_) {
    pollfd p{mount_watch_.get(), POLLPRI, 0};
    if (::poll(&p, 1, 0) == 0) {
      return *mounts_;
    }
  }
  mounts_ = parse_mountinfo(read(path("/proc/self/mountinfo")));
  return *mounts_;
}

std::string Sampler::path(std::string_view rel) const {
  return root_ + std::string(rel);
}

std::string_view Sampler::read(const std::string &file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return {};
  }
  if (buffer_.size() < 8192) {
    buffer_.resize(8192);
  }
  std::size_t size = 0;
  for (;;) {
    if (buffer_.size() - size < 1024) {
      buffer_.resize(buffer_.size() * 2);
    }
    ssize_t n = ::read(fd.get(), buffer_.data() + size, buffer_.size() - size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    size += static_cast<std::size_t>(n);
  }
  return {buffer_.data(), size};
}

float Sampler::refresh_cpu() {
  auto now = parse_cpu_times(read(path("/proc/stat")));
  float usage = 0.0f;
  if (now && cpu_base_) {
    usage = cpu_usage_percent(*cpu_base_, *now);
  }
  if (now) {
    cpu_base_ = now;
  }
  return usage;
}

std::vector<std::optional<double>> Sampler::read_sensors() {
  std::vector<std::optional<double>> readings;
  readings.reserve(sensor_paths_.size());
  for (const auto &file : sensor_paths_) {
    readings.push_back(parse_millidegrees(read(file)));
  }
  return readings;
}

Snapshot Sampler::snapshot(double now) {
  // Refreshes in the order cpu, memory, disks, network, sensors.
  double cpu = refresh_cpu();
  MemInfo mem = parse_meminfo(read(path("/proc/meminfo")));
  const auto &mounts = refresh_mounts();
  auto counters = parse_diskstats(read(path("/proc/diskstats")));
  auto disks = build_disk_list(mounts, counters, root_);
  auto [rx, tx] = net_traffic(parse_net_dev(read(path("/proc/net/dev"))));
  auto temp = hottest(read_sensors());
  std::string_view loadavg = read(path("/proc/loadavg"));
  auto load = parse_load(loadavg);
  std::uint32_t procs = parse_procs(loadavg);
  auto uptime = static_cast<double>(parse_uptime(read(path("/proc/uptime"))));
  std::uint32_t cores = online_cpus(read(path("/sys/devices/system/cpu/online")));

  auto [disk_used, disk_total] = root_disk_usage(disks);
  auto [read_bytes, written_bytes] = disk_traffic(disks);
  auto total = static_cast<double>(mem.mem_total);
  auto swap_total = static_cast<double>(mem.swap_total);
  return Snapshot{
      .t = now,
      .cpu = CpuStat(CpuStat::Percent{cpu}),
      .cores = cores,
      .load = load,
      .mem_used = total - static_cast<double>(mem.mem_available),
      .mem_total = total,
      .swap_used = swap_total - static_cast<double>(mem.swap_free),
      .swap_total = swap_total,
      .disk_used = disk_used,
      .disk_total = disk_total,
      .disk = IoStat(IoStat::Totals{read_bytes, written_bytes}),
      .net = IoStat(IoStat::Totals{rx, tx}),
      .temp = temp,
      .uptime = uptime,
      .procs = procs,
  };
}

} // namespace xoq::agent
