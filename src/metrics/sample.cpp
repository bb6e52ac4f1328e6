#include "metrics/sample.hpp"

#include "common/json_writer.hpp"
#include "metrics/sample_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <simdjson.h>

namespace xoq {

namespace {

void append_integer(std::string &out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_member(std::string &out, std::string_view key_with_quotes_and_colon, double v) {
  out += key_with_quotes_and_colon;
  append_number(out, v);
}

} // namespace

void append_sample_json(std::string &out, const Sample &s) {
  out += "{\"t\":";
  append_integer(out, s.t);
  append_member(out, ",\"cpu\":", s.cpu);
  append_member(out, ",\"cpu_max\":", s.cpu_max);
  out += ",\"cores\":";
  append_integer(out, s.cores);
  out += ",\"load\":";
  if (s.load) {
    out += '[';
    append_number(out, (*s.load)[0]);
    out += ',';
    append_number(out, (*s.load)[1]);
    out += ',';
    append_number(out, (*s.load)[2]);
    out += ']';
  } else {
    out += "null";
  }
  append_member(out, ",\"mem_used\":", s.mem_used);
  append_member(out, ",\"mem_total\":", s.mem_total);
  append_member(out, ",\"mem_max\":", s.mem_max);
  append_member(out, ",\"swap_used\":", s.swap_used);
  append_member(out, ",\"swap_total\":", s.swap_total);
  append_member(out, ",\"disk_used\":", s.disk_used);
  append_member(out, ",\"disk_total\":", s.disk_total);
  append_member(out, ",\"disk_read\":", s.disk_read);
  append_member(out, ",\"disk_write\":", s.disk_write);
  append_member(out, ",\"net_rx\":", s.net_rx);
  append_member(out, ",\"net_tx\":", s.net_tx);
  append_member(out, ",\"net_max\":", s.net_max);
  out += ",\"temp\":";
  append_number(out, s.temp ? *s.temp : std::numeric_limits<double>::quiet_NaN());
  append_member(out, ",\"uptime\":", s.uptime);
  out += ",\"procs\":";
  append_integer(out, s.procs);
  out += '}';
}

std::string sample_to_json(const Sample &s) {
  std::string out;
  out.reserve(512);
  append_sample_json(out, s);
  return out;
}

namespace {

namespace dom = simdjson::dom;

// Members in line order; the index is the bit in the "seen" mask.
enum Field : unsigned {
  kT,
  kCpu,
  kCpuMax,
  kCores,
  kLoad,
  kMemUsed,
  kMemTotal,
  kMemMax,
  kSwapUsed,
  kSwapTotal,
  kDiskUsed,
  kDiskTotal,
  kDiskRead,
  kDiskWrite,
  kNetRx,
  kNetTx,
  kNetMax,
  kTemp,
  kUptime,
  kProcs,
  kFieldCount,
};

constexpr std::string_view kKeys[kFieldCount] = {
    "t",       "cpu",       "cpu_max",    "cores",     "load",       "mem_used",  "mem_total",
    "mem_max", "swap_used", "swap_total", "disk_used", "disk_total", "disk_read", "disk_write",
    "net_rx",  "net_tx",    "net_max",    "temp",      "uptime",     "procs",
};

constexpr std::uint32_t bit(Field f) {
  return std::uint32_t{1} << f;
}

// Members that may be left out: the maxima default to 0, load and temp to
// absent.
constexpr std::uint32_t kOptional =
    bit(kCpuMax) | bit(kMemMax) | bit(kNetMax) | bit(kLoad) | bit(kTemp);
constexpr std::uint32_t kRequired = ((std::uint32_t{1} << kFieldCount) - 1) & ~kOptional;

// `guess` is where the key stands in lines we wrote ourselves, which makes
// the common case a single comparison.
std::optional<Field> field_of(std::string_view key, unsigned guess) {
  if (guess < kFieldCount && kKeys[guess] == key) {
    return static_cast<Field>(guess);
  }
  for (unsigned i = 0; i < kFieldCount; ++i) {
    if (kKeys[i] == key) {
      return static_cast<Field>(i);
    }
  }
  return std::nullopt;
}

// Any JSON number as a double; integers of any sign included.
std::optional<double> number_of(dom::element v) {
  double d;
  if (v.get_double().get(d) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return d;
}

// A JSON integer that fits a signed 64-bit integer. Numbers with a fraction
// or exponent are doubles to the parser and fail here.
std::optional<std::int64_t> int64_of(dom::element v) {
  if (v.type() != dom::element_type::INT64) {
    return std::nullopt;
  }
  return v.get_int64().value_unsafe();
}

std::optional<std::uint32_t> uint32_of(dom::element v) {
  auto i = int64_of(v);
  if (!i || *i < 0 || *i > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*i);
}

// null, or an array of exactly three numbers.
bool read_load(dom::element v, std::optional<std::array<double, 3>> &out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  dom::array items;
  if (v.get_array().get(items) != simdjson::SUCCESS) {
    return false;
  }
  std::array<double, 3> load{};
  std::size_t n = 0;
  for (dom::element e : items) {
    if (n == 3) {
      return false;
    }
    auto d = number_of(e);
    if (!d) {
      return false;
    }
    load[n++] = *d;
  }
  if (n != 3) {
    return false;
  }
  out = load;
  return true;
}

double *float_field(Sample &s, Field f) {
  switch (f) {
  case kCpu:
    return &s.cpu;
  case kCpuMax:
    return &s.cpu_max;
  case kMemUsed:
    return &s.mem_used;
  case kMemTotal:
    return &s.mem_total;
  case kMemMax:
    return &s.mem_max;
  case kSwapUsed:
    return &s.swap_used;
  case kSwapTotal:
    return &s.swap_total;
  case kDiskUsed:
    return &s.disk_used;
  case kDiskTotal:
    return &s.disk_total;
  case kDiskRead:
    return &s.disk_read;
  case kDiskWrite:
    return &s.disk_write;
  case kNetRx:
    return &s.net_rx;
  case kNetTx:
    return &s.net_tx;
  case kNetMax:
    return &s.net_max;
  case kUptime:
    return &s.uptime;
  default:
    return nullptr;
  }
}

bool read_field(Sample &s, Field f, dom::element v) {
  switch (f) {
  case kT: {
    auto t = int64_of(v);
    s.t = t.value_or(0);
    return t.has_value();
  }
  case kCores:
  case kProcs: {
    auto n = uint32_of(v);
    (f == kCores ? s.cores : s.procs) = n.value_or(0);
    return n.has_value();
  }
  case kLoad:
    return read_load(v, s.load);
  case kTemp:
    if (v.is_null()) {
      s.temp.reset();
      return true;
    }
    s.temp = number_of(v);
    return s.temp.has_value();
  default: {
    auto d = number_of(v);
    if (!d) {
      return false;
    }
    *float_field(s, f) = *d;
    return true;
  }
  }
}

// Keys outside the twenty are skipped, but a repeated one still rejects.
bool has_duplicate(std::vector<std::string_view> &keys) {
  if (keys.size() < 2) {
    return false;
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

std::optional<Sample> read_document(simdjson::simdjson_result<dom::element> parsed) {
  dom::element root;
  if (parsed.get(root) != simdjson::SUCCESS) {
    return std::nullopt; // also: trailing content, invalid UTF-8
  }
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  Sample s;
  std::uint32_t seen = 0;
  std::vector<std::string_view> unknown;
  unsigned position = 0;
  for (dom::key_value_pair member : obj) {
    auto f = field_of(member.key, position++);
    if (!f) {
      unknown.push_back(member.key);
      continue;
    }
    if ((seen & bit(*f)) != 0 || !read_field(s, *f, member.value)) {
      return std::nullopt;
    }
    seen |= bit(*f);
  }
  if ((seen & kRequired) != kRequired || has_duplicate(unknown)) {
    return std::nullopt;
  }
  return s;
}

dom::parser &thread_parser() {
  thread_local dom::parser parser;
  return parser;
}

} // namespace

std::size_t sample_line_padding() {
  return simdjson::SIMDJSON_PADDING;
}

std::optional<Sample> sample_from_padded_json(std::string_view line) {
  return read_document(thread_parser().parse(line.data(), line.size(), false));
}

std::optional<Sample> sample_from_json(std::string_view line) {
  return read_document(thread_parser().parse(line.data(), line.size(), true));
}

namespace {

// Rust-style float to integer: toward zero, NaN to 0, saturating at the
// limits.
std::int64_t to_int64_saturating(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  constexpr double kLimit = 9223372036854775808.0; // 2^63
  if (v >= kLimit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (v <= -kLimit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(v);
}

bool is_counter(const Snapshot &s) {
  return std::holds_alternative<CpuStat::Ticks>(s.cpu.v) ||
         std::holds_alternative<IoStat::Totals>(s.disk.v) ||
         std::holds_alternative<IoStat::Totals>(s.net.v);
}

double cpu_percent(const std::optional<Snapshot> &old, const CpuStat &cur) {
  if (auto p = std::get_if<CpuStat::Percent>(&cur.v)) {
    return p->value;
  }
  const auto &now = std::get<CpuStat::Ticks>(cur.v);
  auto before = old ? std::get_if<CpuStat::Ticks>(&old->cpu.v) : nullptr;
  if (before == nullptr || now.total <= before->total || now.busy < before->busy) {
    return 0;
  }
  return static_cast<double>(now.busy - before->busy) /
         static_cast<double>(now.total - before->total) * 100.0;
}

std::pair<double, double> io_rates(const IoStat *old, const IoStat &cur, double dt) {
  if (auto r = std::get_if<IoStat::Rates>(&cur.v)) {
    return {r->first, r->second};
  }
  auto now = std::get_if<IoStat::Totals>(&cur.v);
  if (now == nullptr) {
    return {0, 0};
  }
  auto before = old ? std::get_if<IoStat::Totals>(&old->v) : nullptr;
  // A counter that went down (device or interface gone) gives no rate.
  if (before == nullptr || now->first < before->first || now->second < before->second) {
    return {0, 0};
  }
  return {static_cast<double>(now->first - before->first) / dt,
          static_cast<double>(now->second - before->second) / dt};
}

} // namespace

std::optional<Sample> derive_sample(std::optional<Snapshot> &prev, const Snapshot &current) {
  std::optional<Snapshot> old = std::exchange(prev, current);
  double dt = old ? current.t - old->t : 0.0;
  if (is_counter(current) && (!old || dt <= 0)) {
    return std::nullopt;
  }
  double c = cpu_percent(old, current.cpu);
  auto [disk_read, disk_write] = io_rates(old ? &old->disk : nullptr, current.disk, dt);
  auto [net_rx, net_tx] = io_rates(old ? &old->net : nullptr, current.net, dt);
  if (!std::isnan(c)) {
    c = std::clamp(c, 0.0, 100.0);
  }

  Sample s;
  s.t = to_int64_saturating(current.t);
  s.cpu = c;
  s.cpu_max = c;
  s.cores = current.cores;
  s.load = current.load;
  s.mem_used = current.mem_used;
  s.mem_total = current.mem_total;
  s.mem_max = current.mem_used;
  s.swap_used = current.swap_used;
  s.swap_total = current.swap_total;
  s.disk_used = current.disk_used;
  s.disk_total = current.disk_total;
  s.disk_read = disk_read;
  s.disk_write = disk_write;
  s.net_rx = net_rx;
  s.net_tx = net_tx;
  s.net_max = net_rx + net_tx;
  s.temp = current.temp;
  s.uptime = current.uptime;
  s.procs = current.procs;
  return s;
}

namespace {

// Running mean in list order, and the NaN-ignoring highest value from 0.
struct Mean {
  double sum = 0;
  std::size_t n = 0;
  void add(double v) {
    sum += v;
    ++n;
  }
  double value() const { return sum / static_cast<double>(n); }
};

double higher(double acc, double v) {
  return std::fmax(acc, v);
}

} // namespace

Sample aggregate(std::span<const Sample> items, std::int64_t t) {
  if (items.empty()) {
    Sample none;
    none.t = t;
    return none;
  }
  Mean cpu, mem_used, swap_used, disk_read, disk_write, net_rx, net_tx, temp;
  std::array<Mean, 3> load;
  double cpu_max = 0, mem_max = 0, net_max = 0;
  for (const Sample &s : items) {
    cpu.add(s.cpu);
    mem_used.add(s.mem_used);
    swap_used.add(s.swap_used);
    disk_read.add(s.disk_read);
    disk_write.add(s.disk_write);
    net_rx.add(s.net_rx);
    net_tx.add(s.net_tx);
    cpu_max = higher(cpu_max, std::fmax(s.cpu, s.cpu_max));
    mem_max = higher(mem_max, std::fmax(s.mem_used, s.mem_max));
    net_max = higher(net_max, std::fmax(s.net_rx + s.net_tx, s.net_max));
    if (s.load) {
      for (std::size_t i = 0; i < 3; ++i) {
        load[i].add((*s.load)[i]);
      }
    }
    if (s.temp) {
      temp.add(*s.temp);
    }
  }

  Sample out = items.back(); // the "last" fields
  out.t = t;
  out.cpu = cpu.value();
  out.cpu_max = cpu_max;
  out.mem_used = mem_used.value();
  out.mem_max = mem_max;
  out.swap_used = swap_used.value();
  out.disk_read = disk_read.value();
  out.disk_write = disk_write.value();
  out.net_rx = net_rx.value();
  out.net_tx = net_tx.value();
  out.net_max = net_max;
  out.load.reset();
  if (load[0].n > 0) {
    out.load = std::array<double, 3>{load[0].value(), load[1].value(), load[2].value()};
  }
  out.temp.reset();
  if (temp.n > 0) {
    out.temp = temp.value();
  }
  return out;
}

} // namespace xoq
