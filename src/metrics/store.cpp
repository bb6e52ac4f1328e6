#include "metrics/store.hpp"

#include "common/fs.hpp"

namespace xoq {

namespace {

constexpr std::array<TierSpec, 4> kSpecs = {{
    {"1m", 60, 86'400, 8'640},
    {"10m", 600, 604'800, 60'480},
    {"120m", 7'200, 7'776'000, 777'600},
    {"480m", 28'800, 34'560'000, 3'456'000},
}};

} // namespace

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
  if (auto r = create_dirs(folder); !r) {
    return std::unexpected(r.error());
  }
  return Store(folder);
}

std::expected<void, std::string> Store::push(Tier, const Sample &) {
  return {};
}

std::span<const Sample> Store::since(Tier tier, std::int64_t) const {
  return list(tier);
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

std::expected<void, std::string> Store::append(Tier, const Sample &) {
  return {};
}
std::expected<void, std::string> Store::rewrite(Tier) {
  return {};
}

std::optional<Sample> MinuteAccumulator::push(const Sample &) {
  return std::nullopt;
}

} // namespace xoq
