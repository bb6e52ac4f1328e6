// The tiered history store and the accumulator that folds ticks into minutes.
#pragma once

#include "metrics/sample.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xoq {

// The four resolutions of the history, finest first.
enum class Tier : std::uint8_t { m1 = 0, m10 = 1, m120 = 2, m480 = 3 };

inline constexpr std::array<Tier, 4> kTiers = {Tier::m1, Tier::m10, Tier::m120, Tier::m480};

struct TierSpec {
  std::string_view name;        // "1m", also the file name stem
  std::int64_t width;           // bucket width, seconds
  std::int64_t retention;       // seconds
  std::int64_t prune_threshold; // seconds of expired samples that trigger a rewrite
};

const TierSpec &tier_spec(Tier tier);
std::string_view tier_name(Tier tier);
std::size_t tier_index(Tier tier);
// Exact, case-sensitive match of "1m", "10m", "120m", "480m".
std::optional<Tier> tier_by_name(std::string_view name);
// The coarser tier that `tier` rolls up into; none for the last.
std::optional<Tier> next_tier(Tier tier);

// The tiered history: one sorted list per tier, each persisted as a
// JSON-lines file "<name>.jsonl" in the folder. One writer process at a time;
// readers open their own Store.
// A tier file's text with room after the end for the padded line reader;
// empty when it cannot be opened or is no regular file. A read error, or a
// file past a bound far beyond a full tier, keeps the complete lines read so
// far. Every reader of tier files goes through it.
std::string read_tier_file(const std::string &path);

class Store {
public:
  // Creates the folder (and parents) and loads every tier file. Fails only
  // when the folder cannot be created; unreadable files and lines are
  // skipped.
  static std::expected<Store, std::string> open(const std::string &folder);
  // The same, loading only `tiers` (the others read as empty), for commands
  // that read one tier of a full store. Such a store refuses pushes.
  static std::expected<Store, std::string> open(const std::string &folder,
                                                std::initializer_list<Tier> tiers);

  // Appends `s` to the tier (ignored unless newer than the tier's last
  // sample), prunes expired samples now and then, and rolls completed
  // buckets into the next tier. The error is the system error text, e.g.
  // "File too large (os error 27)".
  std::expected<void, std::string> push(Tier tier, const Sample &s);

  // For the one writer, right after opening: pushes again each coarser
  // bucket that a crash between one tier's append and the next tier's left
  // out, aggregated as the roll-up does. A bucket is rebuilt when it is
  // complete (a later finer sample is stored), newer than the coarser tier's
  // last sample, and whole: not the finer tier's first bucket unless that
  // begins at the bucket's first finer slot, since a prune may have taken
  // its head. The error is the first failed push's.
  std::expected<void, std::string> rebuild_rollups();

  // Test seam: runs before each line is appended, so a test can stop the
  // process between one tier's append and the next's.
  void set_before_append(std::function<void(Tier)> hook) { before_append_ = std::move(hook); }

  // Views into the store, valid until its next push.
  // Samples with `t` greater than `bound`, oldest first.
  std::span<const Sample> since(Tier tier, std::int64_t bound) const;
  // All samples of the tier, oldest first.
  std::span<const Sample> samples(Tier tier) const;
  // The newest sample of the tier, if any.
  std::optional<Sample> last(Tier tier) const;

  const std::string &folder() const { return folder_; }
  // "<folder>/<name>.jsonl".
  std::string tier_path(Tier tier) const;

private:
  explicit Store(std::string folder) : folder_(std::move(folder)) {}

  std::expected<void, std::string> append(Tier tier, const Sample &s);
  std::expected<void, std::string> rewrite(Tier tier);
  std::vector<Sample> &list(Tier tier) { return lists_[tier_index(tier)]; }
  const std::vector<Sample> &list(Tier tier) const { return lists_[tier_index(tier)]; }

  std::string folder_;
  std::array<std::vector<Sample>, 4> lists_;
  bool complete_ = true; // every tier loaded, so pushes keep every invariant
  std::function<void(Tier)> before_append_;
};

// Folds samples of one wall-clock minute into a single 1-minute sample,
// emitted when the first sample of a later minute arrives and stamped with
// the end of its minute.
class MinuteAccumulator {
public:
  std::optional<Sample> push(const Sample &s);

private:
  std::optional<std::int64_t> minute_;
  std::vector<Sample> samples_;
};

} // namespace xoq
