#include "export/openmetrics.hpp"

#include "common/json_writer.hpp"

#include <array>
#include <cmath>
#include <optional>

namespace xoq::exporter {

namespace {

using Field = std::optional<double> (*)(const Sample &);

struct Series {
  std::string_view window; // load window label, empty for none
  Field field;
};

struct Family {
  std::string_view name;
  std::string_view unit; // empty: no UNIT line
  std::string_view help;
  std::array<Series, 3> series;
  std::size_t series_count = 1;
};

template <double Sample::*M> std::optional<double> plain(const Sample &s) {
  return s.*M;
}
template <std::uint32_t Sample::*M> std::optional<double> count(const Sample &s) {
  return static_cast<double>(s.*M);
}
template <std::size_t I> std::optional<double> load(const Sample &s) {
  if (!s.load) {
    return std::nullopt;
  }
  return (*s.load)[I];
}
std::optional<double> temp(const Sample &s) {
  return s.temp;
}

constexpr Family one(std::string_view name, std::string_view unit, std::string_view help, Field f) {
  return Family{name, unit, help, {Series{{}, f}, Series{}, Series{}}, 1};
}

const std::array<Family, 19> kFamilies = {{
    one("xoq_cpu_percent", "percent", "Mean CPU usage of the machine over the interval.",
        plain<&Sample::cpu>),
    one("xoq_cpu_max_percent", "percent", "Highest CPU usage within the interval.",
        plain<&Sample::cpu_max>),
    one("xoq_cpu_cores", "", "Number of logical CPUs.", count<&Sample::cores>),
    Family{"xoq_load_average",
           "",
           "Load average over the window.",
           {Series{"1m", load<0>}, Series{"5m", load<1>}, Series{"15m", load<2>}},
           3},
    one("xoq_memory_used_bytes", "bytes", "Memory in use (total minus available).",
        plain<&Sample::mem_used>),
    one("xoq_memory_total_bytes", "bytes", "Installed memory.", plain<&Sample::mem_total>),
    one("xoq_memory_max_used_bytes", "bytes", "Highest memory use within the interval.",
        plain<&Sample::mem_max>),
    one("xoq_swap_used_bytes", "bytes", "Swap in use.", plain<&Sample::swap_used>),
    one("xoq_swap_total_bytes", "bytes", "Swap size.", plain<&Sample::swap_total>),
    one("xoq_disk_used_bytes", "bytes", "Used space of the root file system.",
        plain<&Sample::disk_used>),
    one("xoq_disk_total_bytes", "bytes", "Size of the root file system.",
        plain<&Sample::disk_total>),
    one("xoq_disk_read_bytes_per_second", "bytes_per_second", "Disk read rate.",
        plain<&Sample::disk_read>),
    one("xoq_disk_write_bytes_per_second", "bytes_per_second", "Disk write rate.",
        plain<&Sample::disk_write>),
    one("xoq_network_receive_bytes_per_second", "bytes_per_second", "Network receive rate.",
        plain<&Sample::net_rx>),
    one("xoq_network_transmit_bytes_per_second", "bytes_per_second", "Network transmit rate.",
        plain<&Sample::net_tx>),
    one("xoq_network_max_bytes_per_second", "bytes_per_second",
        "Highest combined receive and transmit rate within the interval.", plain<&Sample::net_max>),
    one("xoq_temperature_celsius", "celsius", "Hottest temperature sensor.", temp),
    one("xoq_uptime_seconds", "seconds", "Time since the machine booted.", plain<&Sample::uptime>),
    one("xoq_processes", "", "Number of processes and threads.", count<&Sample::procs>),
}};

// Large enough that a full store goes out in a few hundred writes.
constexpr std::size_t kFlushAt = 64 * 1024;

// The store only holds finite values; the other three get their
// OpenMetrics spelling rather than JSON's null.
void append_value(std::string &out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    append_number(out, v);
  }
}

class Writer {
public:
  explicit Writer(TextSink &sink) : sink_(sink) { out_.reserve(kFlushAt + 4096); }

  std::string &out() { return out_; }
  bool maybe_flush() { return out_.size() < kFlushAt || flush(); }
  bool flush() {
    bool ok = sink_.write(out_);
    out_.clear();
    return ok;
  }

private:
  TextSink &sink_;
  std::string out_;
};

void append_metadata(std::string &out, const Family &f) {
  out.append("# HELP ").append(f.name).append(" ").append(f.help).append("\n");
  out.append("# TYPE ").append(f.name).append(" gauge\n");
  if (!f.unit.empty()) {
    out.append("# UNIT ").append(f.name).append(" ").append(f.unit).append("\n");
  }
}

// `{instance="…",tier="…"` or with a window, without the closing brace.
std::string label_prefix(std::string_view instance, Tier tier, std::string_view window) {
  std::string labels = "{instance=\"";
  append_label_value(labels, instance);
  labels.append("\",tier=\"").append(tier_name(tier)).append("\"");
  if (!window.empty()) {
    labels.append(",window=\"").append(window).append("\"");
  }
  labels.append("} ");
  return labels;
}

bool write_series(Writer &w, const Family &f, const Series &series, const TierSamples &tier,
                  std::string_view instance) {
  const std::string head = std::string(f.name) + label_prefix(instance, tier.tier, series.window);
  for (const Sample &s : tier.samples) {
    auto v = series.field(s);
    if (!v) {
      continue;
    }
    std::string &out = w.out();
    out += head;
    append_value(out, *v);
    out.push_back(' ');
    out += std::to_string(s.t);
    out.push_back('\n');
    if (!w.maybe_flush()) {
      return false;
    }
  }
  return true;
}

} // namespace

void append_label_value(std::string &out, std::string_view value) {
  for (char c : value) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      out.push_back(c);
    }
  }
}

bool write_openmetrics(TextSink &sink, std::span<const TierSamples> tiers,
                       std::string_view instance) {
  Writer w(sink);
  for (const Family &f : kFamilies) {
    append_metadata(w.out(), f);
    // Each series whole and in ascending time, as a backfill needs it.
    for (std::size_t i = 0; i < f.series_count; ++i) {
      for (const TierSamples &tier : tiers) {
        if (!write_series(w, f, f.series[i], tier, instance)) {
          return false;
        }
      }
    }
  }
  w.out() += "# EOF\n";
  return w.flush();
}

} // namespace xoq::exporter
