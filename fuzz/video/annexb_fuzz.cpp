// The Annex B splitter against a byte-by-byte scan, and the sorted units
// against the split ones.
#include "video/annexb.hpp"

#include <cstdlib>
#include <span>
#include <vector>

namespace {

using xoq::video::NalUnit;

// The scan written out plainly: a unit starts after each 00 00 01 and ends
// where the next start code begins.
std::vector<std::pair<std::size_t, std::size_t>> scan(std::span<const std::uint8_t> b) {
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i + 3 <= b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      starts.push_back(i);
      i += 3;
    } else {
      ++i;
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k] + 3;
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] : b.size();
    if (k + 1 < starts.size()) {
      while (end > begin && b[end - 1] == 0) {
        --end;
      }
    }
    if (end > begin) {
      units.emplace_back(begin, end);
    }
  }
  return units;
}

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  const std::vector<NalUnit> units = xoq::video::split_annexb(stream);
  const auto expected = scan(stream);
  check(units.size() == expected.size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    check(units[k].data() == data + expected[k].first);
    check(units[k].size() == expected[k].second - expected[k].first);
  }
  for (const auto codec : {xoq::video::Codec::h264, xoq::video::Codec::hevc}) {
    const xoq::video::SortedUnits sorted = xoq::video::sort_units(codec, units);
    std::size_t picture = 0, sets = 0;
    for (const NalUnit &nal : units) {
      if (xoq::video::is_parameter_set(codec, nal)) {
        ++sets;
      } else {
        picture += 4 + nal.size();
      }
    }
    check(sorted.parameter_sets.size() == sets);
    check(sorted.picture.size() == picture);
  }
  return 0;
}
