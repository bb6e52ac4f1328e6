#include "metrics/store.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/read_file.hpp"
#include "common/replace_file.hpp"
#include "metrics/sample_line.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace xoq {

namespace {

constexpr std::array<TierSpec, 4> kSpecs = {{
    {"1m", 60, 86'400, 8'640},
    {"10m", 600, 604'800, 60'480},
    {"120m", 7'200, 7'776'000, 777'600},
    {"480m", 28'800, 34'560'000, 3'456'000},
}};

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// ⌊(t − 1) ÷ width⌋ without overflowing at the lowest t: the bucket whose end
// is the first multiple of width at or after t.
std::int64_t bucket_of(std::int64_t t, std::int64_t width) {
  std::int64_t q = floor_div(t, width);
  return t - q * width == 0 ? q - 1 : q;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  return __builtin_sub_overflow(a, b, &r) ? (b > 0 ? kMin : kMax) : r;
}

// (bucket + 1) × width, the end of the bucket, clamped at the top.
std::int64_t bucket_end(std::int64_t bucket, std::int64_t width) {
  std::int64_t r;
  if (bucket == kMax || __builtin_mul_overflow(bucket + 1, width, &r)) {
    return bucket < 0 ? kMin : kMax;
  }
  return r;
}

bool before_t(const Sample &s, std::int64_t t) {
  return s.t < t;
}
bool t_before(std::int64_t t, const Sample &s) {
  return t < s.t;
}

std::size_t count_lines(std::string_view data) {
  std::size_t n = 1;
  for (const char *p = data.data(), *end = p + data.size();
       (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
       ++p) {
    ++n;
  }
  return n;
}

// Every line that reads as a sample, in file order. A line ends at a line
// feed (a carriage return before it is dropped); a rejected line, whether
// garbage, cut short or not UTF-8, is skipped and reading goes on.
std::vector<Sample> parse_lines(std::string &data) {
  std::vector<Sample> out;
  const std::size_t size = data.size();
  out.reserve(count_lines(data));
  data.append(sample_line_padding(), ' ');
  std::size_t pos = 0;
  while (pos < size) {
    const char *begin = data.data() + pos;
    auto nl = static_cast<const char *>(std::memchr(begin, '\n', size - pos));
    std::size_t len = nl ? static_cast<std::size_t>(nl - begin) : size - pos;
    pos += len + 1;
    if (len > 0 && begin[len - 1] == '\r') {
      --len;
    }
    if (auto s = sample_from_padded_json(std::string_view(begin, len))) {
      out.push_back(*s);
    }
  }
  return out;
}

// Ascending t; of equal t the first in file order stays.
void sort_unique(std::vector<Sample> &list) {
  auto by_t = [](const Sample &a, const Sample &b) { return a.t < b.t; };
  if (!std::is_sorted(list.begin(), list.end(), by_t)) {
    std::stable_sort(list.begin(), list.end(), by_t);
  }
  auto same_t = [](const Sample &a, const Sample &b) { return a.t == b.t; };
  list.erase(std::unique(list.begin(), list.end(), same_t), list.end());
}

std::string error_text(int err) {
  return os_error_text(err);
}

} // namespace

// Far beyond a full tier (about 1,600 lines of a few hundred bytes), so a
// runaway file costs a bounded read instead of the process.
constexpr std::size_t kMaxTierBytes = 64 * 1024 * 1024;

// The tier file's text with room after the end for the padded line reader;
// empty when it cannot be opened or is no regular file. A read error, or a
// file past the bound, keeps the complete lines read so far.
std::string read_tier_file(const std::string &path) {
  std::string data;
  auto read =
      read_file_into(path, data, {.limit = kMaxTierBytes, .spare = sample_line_padding() + 1});
  if (!read || data.size() > kMaxTierBytes) {
    auto end = data.rfind('\n', std::min(data.size(), kMaxTierBytes));
    data.resize(end == std::string::npos ? 0 : end + 1);
  }
  return data;
}

const TierSpec &tier_spec(Tier tier) {
  return kSpecs[tier_index(tier)];
}
std::string_view tier_name(Tier tier) {
  return tier_spec(tier).name;
}
std::size_t tier_index(Tier tier) {
  return static_cast<std::size_t>(tier);
}

std::optional<Tier> tier_by_name(std::string_view name) {
  for (Tier t : kTiers) {
    if (tier_name(t) == name) {
      return t;
    }
  }
  return std::nullopt;
}

std::optional<Tier> next_tier(Tier tier) {
  std::size_t i = tier_index(tier) + 1;
  if (i >= kTiers.size()) {
    return std::nullopt;
  }
  return kTiers[i];
}

std::expected<Store, std::string> Store::open(const std::string &folder) {
  return open(folder, {Tier::m1, Tier::m10, Tier::m120, Tier::m480});
}

std::expected<Store, std::string> Store::open(const std::string &folder,
                                              std::initializer_list<Tier> tiers) {
  if (auto r = create_dirs(folder); !r) {
    return std::unexpected(r.error());
  }
  Store store(folder);
  std::array<bool, 4> loaded{};
  for (Tier tier : tiers) {
    if (loaded[tier_index(tier)]) {
      continue;
    }
    loaded[tier_index(tier)] = true;
    std::string data = read_tier_file(store.tier_path(tier));
    auto &list = store.list(tier);
    list = parse_lines(data);
    sort_unique(list);
  }
  store.complete_ = std::ranges::all_of(loaded, [](bool b) { return b; });
  return store;
}

std::expected<void, std::string> Store::push(Tier tier, const Sample &s) {
  if (!complete_) {
    return std::unexpected(std::string("store opened for reading only"));
  }
  auto &l = list(tier);
  if (!l.empty() && s.t <= l.back().t) {
    return {};
  }
  if (auto r = append(tier, s); !r) {
    return r;
  }
  std::optional<std::int64_t> previous_last;
  if (!l.empty()) {
    previous_last = l.back().t;
  }
  l.push_back(s);

  const TierSpec &spec = tier_spec(tier);
  std::int64_t cutoff = saturating_sub(s.t, spec.retention);
  auto first_kept = std::lower_bound(l.begin(), l.end(), cutoff, before_t);
  auto expired = static_cast<std::int64_t>(first_kept - l.begin());
  if (expired > 0 && expired * spec.width >= spec.prune_threshold) {
    l.erase(l.begin(), first_kept);
    if (auto r = rewrite(tier); !r) {
      return r;
    }
  }

  auto next = next_tier(tier);
  if (!next || !previous_last) {
    return {};
  }
  std::int64_t width = tier_spec(*next).width;
  std::int64_t done = bucket_of(*previous_last, width);
  if (done >= bucket_of(s.t, width)) {
    return {};
  }
  // Bucket `done` holds the samples with t in (done × width, end].
  std::int64_t end = bucket_end(done, width);
  auto from = std::upper_bound(l.begin(), l.end(), saturating_sub(end, width), t_before);
  auto to = std::upper_bound(from, l.end(), end, t_before);
  if (from == to) {
    return {};
  }
  return push(*next,
              aggregate(std::span<const Sample>(&*from, static_cast<std::size_t>(to - from)), end));
}

std::expected<void, std::string> Store::rebuild_rollups() {
  if (!complete_) {
    return std::unexpected(std::string("store opened for reading only"));
  }
  for (Tier tier : {Tier::m1, Tier::m10, Tier::m120}) {
    Tier next = *next_tier(tier);
    // Pushes into `next` never touch this tier's list.
    const auto &fine = list(tier);
    if (fine.empty()) {
      continue;
    }
    const std::int64_t width = tier_spec(next).width;
    const std::int64_t open_bucket = bucket_of(fine.back().t, width);
    for (auto from = fine.begin(); from != fine.end();) {
      std::int64_t bucket = bucket_of(from->t, width);
      if (bucket >= open_bucket) {
        break;
      }
      std::int64_t end = bucket_end(bucket, width);
      std::int64_t start = saturating_sub(end, width);
      auto to = std::upper_bound(from, fine.end(), end, t_before);
      bool whole = from != fine.begin() || saturating_sub(from->t, tier_spec(tier).width) <= start;
      auto coarse_last = last(next);
      if (whole && (!coarse_last || end > coarse_last->t)) {
        auto items = std::span<const Sample>(&*from, static_cast<std::size_t>(to - from));
        if (auto r = push(next, aggregate(items, end)); !r) {
          return r;
        }
      }
      from = to;
    }
  }
  return {};
}

std::span<const Sample> Store::since(Tier tier, std::int64_t bound) const {
  const auto &l = list(tier);
  auto from = std::upper_bound(l.begin(), l.end(), bound, t_before);
  return std::span<const Sample>(l).subspan(static_cast<std::size_t>(from - l.begin()));
}

std::span<const Sample> Store::samples(Tier tier) const {
  return list(tier);
}

std::optional<Sample> Store::last(Tier tier) const {
  const auto &l = list(tier);
  if (l.empty()) {
    return std::nullopt;
  }
  return l.back();
}

std::string Store::tier_path(Tier tier) const {
  return join_path(folder_, std::string(tier_name(tier)) + ".jsonl");
}

// One line at the end of the tier file. A write that fails part-way is cut
// back to the old length, and a file left without a final line feed gets one
// first, so a later line is never glued to a fragment.
std::expected<void, std::string> Store::append(Tier tier, const Sample &s) {
  if (before_append_) {
    before_append_(tier);
  }
  std::string path = tier_path(tier);
  // Read access only serves the look at the last byte; a file we may only
  // write to is still appended to.
  // Without blocking, so a FIFO in its place cannot stall the writer.
  constexpr int kFlags = O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool readable = true;
  UniqueFd fd(::open(path.c_str(), O_RDWR | kFlags, 0666));
  if (!fd && errno == EACCES) {
    readable = false;
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | kFlags, 0666));
  }
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(last_os_error());
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("not a regular file"));
  }
  std::string line;
  line.reserve(512);
  if (readable && st.st_size > 0) {
    char lastc = 0;
    ssize_t n = ::pread(fd.get(), &lastc, 1, st.st_size - 1);
    if (n < 0) {
      return std::unexpected(last_os_error());
    }
    if (n == 1 && lastc != '\n') {
      line += '\n';
    }
  }
  append_sample_json(line, s);
  line += '\n';
  if (int err = write_all(fd.get(), line.data(), line.size()); err != 0) {
    [[maybe_unused]] int ignored = ::ftruncate(fd.get(), st.st_size);
    return std::unexpected(error_text(err));
  }
  if (::close(fd.release()) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// Replaces the tier file by the list's lines: temporary file, fsync, rename,
// so a reader or a crash sees either the old file or the whole new one.
std::expected<void, std::string> Store::rewrite(Tier tier) {
  std::string path = tier_path(tier);
  std::string content;
  content.reserve(list(tier).size() * 512);
  for (const Sample &s : list(tier)) {
    append_sample_json(content, s);
    content += '\n';
  }
  return replace_file(path, content, {.temp_path = path + ".tmp"});
}

std::optional<Sample> MinuteAccumulator::push(const Sample &s) {
  std::int64_t m = floor_div(s.t, 60);
  std::optional<Sample> result;
  if (minute_ && m > *minute_ && !samples_.empty()) {
    result = aggregate(samples_, bucket_end(*minute_, 60));
  }
  if (minute_ && m == *minute_) {
    samples_.push_back(s);
  } else if (minute_ && m < *minute_) {
    return std::nullopt;
  } else {
    minute_ = m;
    samples_.assign(1, s);
  }
  return result;
}

} // namespace xoq
