#include "metrics/sample.hpp"

namespace xoq {

std::string sample_to_json(const Sample &s) {
  std::string out;
  append_sample_json(out, s);
  return out;
}

void append_sample_json(std::string &, const Sample &) {}

std::optional<Sample> sample_from_json(std::string_view) {
  return std::nullopt;
}

std::optional<Sample> derive_sample(std::optional<Snapshot> &prev, const Snapshot &current) {
  prev = current;
  return std::nullopt;
}

Sample aggregate(std::span<const Sample> items, std::int64_t t) {
  Sample s = items.back();
  s.t = t;
  return s;
}

} // namespace xoq
