#include "agent/proc_parsers.hpp"

#include <charconv>
#include <cmath>

namespace xoq::agent {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

// Splits off the next whitespace-separated field of `rest`.
std::string_view next_field(std::string_view &rest) {
  auto start = rest.find_first_not_of(kSpace);
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  auto end = rest.find_first_of(kSpace);
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

// The first fields of a line, without allocating: this runs for every line
// of every tick. Fields beyond the capacity are dropped.
class Fields {
public:
  explicit Fields(std::string_view line) {
    for (auto f = next_field(line); !f.empty() && size_ < fields_.size(); f = next_field(line)) {
      fields_[size_++] = f;
    }
  }
  std::size_t size() const { return size_; }
  std::string_view operator[](std::size_t i) const { return fields_[i]; }

private:
  std::array<std::string_view, 24> fields_{};
  std::size_t size_ = 0;
};

Fields fields_of(std::string_view line) {
  return Fields(line);
}

// Calls `f` with each line of `text`, without its line feed.
template <typename F> void for_each_line(std::string_view text, F &&f) {
  while (!text.empty()) {
    auto end = text.find('\n');
    f(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

template <typename T> std::optional<T> to_unsigned(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return std::nullopt;
  }
  return value;
}

std::uint64_t u64_or_zero(std::string_view s) {
  return to_unsigned<std::uint64_t>(s).value_or(0);
}

std::optional<double> to_double(std::string_view s) {
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return std::nullopt;
  }
  return value;
}

// "\040" and friends stand for the bytes the kernel escapes in paths.
std::string decode_octal_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4) {
      auto digits = s.substr(i + 1, 3);
      bool octal = true;
      for (char c : digits) {
        octal = octal && c >= '0' && c <= '7';
      }
      if (octal) {
        out.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) |
                                        (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_dev(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  auto major = to_unsigned<std::uint32_t>(s.substr(0, colon));
  auto minor = to_unsigned<std::uint32_t>(s.substr(colon + 1));
  if (!major || !minor) {
    return std::nullopt;
  }
  return std::pair{*major, *minor};
}

std::optional<MountEntry> parse_mount_line(std::string_view line) {
  auto fields = fields_of(line);
  // id parent major:minor root mount-point options [optional...] - type source
  if (fields.size() < 7) {
    return std::nullopt;
  }
  auto dev = parse_dev(fields[2]);
  if (!dev) {
    return std::nullopt;
  }
  std::size_t sep = 6;
  while (sep < fields.size() && fields[sep] != "-") {
    ++sep;
  }
  if (sep + 1 >= fields.size()) {
    return std::nullopt;
  }
  MountEntry m;
  m.major = dev->first;
  m.minor = dev->second;
  m.mount_point = decode_octal_escapes(fields[4]);
  m.fs_type = std::string(fields[sep + 1]);
  m.source = sep + 2 < fields.size() ? decode_octal_escapes(fields[sep + 2]) : std::string();
  return m;
}

} // namespace

std::optional<CpuTimes> parse_cpu_times(std::string_view stat) {
  std::optional<CpuTimes> result;
  for_each_line(stat, [&](std::string_view line) {
    if (result || !line.starts_with("cpu ")) {
      return;
    }
    auto fields = fields_of(line);
    // user nice system idle iowait irq softirq steal; guest time is already
    // part of user time.
    if (fields.size() < 5) {
      return;
    }
    std::uint64_t v[8] = {};
    for (std::size_t i = 0; i < 8 && i + 1 < fields.size(); ++i) {
      v[i] = u64_or_zero(fields[i + 1]);
    }
    CpuTimes t;
    for (auto x : v) {
      t.total += x;
    }
    t.busy = t.total - v[3] - v[4];
    result = t;
  });
  return result;
}

float cpu_usage_percent(const CpuTimes &before, const CpuTimes &after) {
  if (after.total <= before.total || after.busy < before.busy) {
    return 0.0f;
  }
  double busy = static_cast<double>(after.busy - before.busy);
  double total = static_cast<double>(after.total - before.total);
  return static_cast<float>(std::fmin(100.0, busy / total * 100.0));
}

MemInfo parse_meminfo(std::string_view meminfo) {
  MemInfo m;
  for_each_line(meminfo, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return;
    }
    auto key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    std::uint64_t value = u64_or_zero(next_field(rest));
    std::uint64_t bytes = next_field(rest) == "kB" ? value * 1024 : value;
    if (key == "MemTotal") {
      m.mem_total = bytes;
    } else if (key == "MemAvailable") {
      m.mem_available = bytes;
    } else if (key == "SwapTotal") {
      m.swap_total = bytes;
    } else if (key == "SwapFree") {
      m.swap_free = bytes;
    }
  });
  return m;
}

std::vector<MountEntry> parse_mountinfo(std::string_view mountinfo) {
  std::vector<MountEntry> mounts;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (auto m = parse_mount_line(line)) {
      mounts.push_back(std::move(*m));
    }
  });
  return mounts;
}

std::vector<DiskCounters> parse_diskstats(std::string_view diskstats) {
  std::vector<DiskCounters> disks;
  for_each_line(diskstats, [&](std::string_view line) {
    auto f = fields_of(line);
    // major minor name reads merged sectors-read ms writes merged sectors-written
    if (f.size() < 10) {
      return;
    }
    auto major = to_unsigned<std::uint32_t>(f[0]);
    auto minor = to_unsigned<std::uint32_t>(f[1]);
    if (!major || !minor) {
      return;
    }
    disks.push_back(
        {*major, *minor, std::string(f[2]), u64_or_zero(f[5]) * 512, u64_or_zero(f[9]) * 512});
  });
  return disks;
}

std::vector<InterfaceCounters> parse_net_dev(std::string_view net_dev) {
  std::vector<InterfaceCounters> interfaces;
  for_each_line(net_dev, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return;
    }
    std::string_view name = line.substr(0, colon);
    name.remove_prefix(std::min(name.size(), name.find_first_not_of(kSpace)));
    auto f = fields_of(line.substr(colon + 1));
    // 8 receive counters, then the transmit counters.
    if (name.empty() || f.size() < 9) {
      return;
    }
    interfaces.push_back({std::string(name), u64_or_zero(f[0]), u64_or_zero(f[8])});
  });
  return interfaces;
}

std::array<double, 3> parse_load(std::string_view loadavg) {
  std::array<double, 3> load{};
  for (auto &v : load) {
    v = to_double(next_field(loadavg)).value_or(0.0);
  }
  return load;
}

std::uint32_t parse_procs(std::string_view loadavg) {
  for (int i = 0; i < 3; ++i) {
    next_field(loadavg);
  }
  std::string_view field = next_field(loadavg);
  auto slash = field.find('/');
  if (slash == std::string_view::npos) {
    return 0;
  }
  std::string_view total = field.substr(slash + 1);
  total = total.substr(0, total.find('/'));
  if (total.starts_with('+')) {
    total.remove_prefix(1);
  }
  return to_unsigned<std::uint32_t>(total).value_or(0);
}

std::uint64_t parse_uptime(std::string_view uptime) {
  auto seconds = to_double(next_field(uptime));
  if (!seconds || !(*seconds >= 0 && *seconds < 1.8e19)) {
    return 0;
  }
  return static_cast<std::uint64_t>(*seconds);
}

std::optional<std::uint32_t> parse_cpu_list(std::string_view list) {
  std::string_view rest = list;
  std::string_view field = next_field(rest);
  if (field.empty() || !next_field(rest).empty()) {
    return std::nullopt;
  }
  std::uint64_t count = 0;
  for (;;) {
    auto comma = field.find(',');
    std::string_view item = field.substr(0, comma);
    auto dash = item.find('-');
    auto first = to_unsigned<std::uint32_t>(item.substr(0, dash));
    auto last =
        dash == std::string_view::npos ? first : to_unsigned<std::uint32_t>(item.substr(dash + 1));
    if (!first || !last || *last < *first) {
      return std::nullopt;
    }
    count += std::uint64_t{*last} - *first + 1;
    if (comma == std::string_view::npos) {
      break;
    }
    field.remove_prefix(comma + 1);
  }
  if (count > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(count);
}

std::optional<double> parse_millidegrees(std::string_view text) {
  std::string_view rest = text;
  std::string_view field = next_field(rest);
  long long milli = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), milli);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) {
    return std::nullopt;
  }
  return static_cast<double>(milli) / 1000.0;
}

} // namespace xoq::agent
