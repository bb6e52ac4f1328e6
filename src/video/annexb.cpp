#include "video/annexb.hpp"

#include <cstring>

namespace xoq::video {

namespace {

// Position of the first 00 00 01 at or after `from`, or `size` when none.
std::size_t find_start_code(const std::uint8_t *data, std::size_t size, std::size_t from) {
  // Look for the 01 and check the two bytes before it: memchr is far faster
  // than a byte-wise scan on the large slices of a keyframe.
  std::size_t probe = from + 2;
  while (probe < size) {
    const void *hit = std::memchr(data + probe, 1, size - probe);
    if (hit == nullptr) {
      return size;
    }
    const auto one = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - data);
    if (data[one - 1] == 0 && data[one - 2] == 0) {
      return one - 2;
    }
    probe = one + 1;
  }
  return size;
}

} // namespace

std::vector<NalUnit> split_annexb(std::span<const std::uint8_t> stream) {
  std::vector<NalUnit> units;
  split_annexb(stream, units);
  return units;
}

void split_annexb(std::span<const std::uint8_t> stream, std::vector<NalUnit> &units) {
  units.clear();
  const std::uint8_t *data = stream.data();
  const std::size_t size = stream.size();
  std::size_t start = find_start_code(data, size, 0);
  while (start < size) {
    const std::size_t begin = start + 3;
    const std::size_t next = find_start_code(data, size, begin);
    std::size_t end = next;
    if (next < size) {
      while (end > begin && data[end - 1] == 0) {
        --end;
      }
    }
    if (end > begin) {
      units.push_back(stream.subspan(begin, end - begin));
    }
    start = next;
  }
}

unsigned nal_type(Codec codec, NalUnit nal) {
  if (nal.empty()) {
    return 0;
  }
  return codec == Codec::h264 ? nal[0] & 0x1fu : (nal[0] >> 1) & 0x3fu;
}

bool is_parameter_set(Codec codec, NalUnit nal) {
  const unsigned type = nal_type(codec, nal);
  return codec == Codec::h264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
}

bool is_keyframe_unit(Codec codec, NalUnit nal) {
  const unsigned type = nal_type(codec, nal);
  return codec == Codec::h264 ? type == 5 : (type >= 16 && type <= 23);
}

void append_length_prefixed(std::vector<std::uint8_t> &out, NalUnit nal) {
  const auto length = static_cast<std::uint32_t>(nal.size());
  const std::uint8_t prefix[4] = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), prefix, prefix + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

SortedUnits sort_units(Codec codec, std::span<const NalUnit> units) {
  SortedUnits sorted;
  std::size_t picture_bytes = 0;
  for (const NalUnit &nal : units) {
    if (!is_parameter_set(codec, nal)) {
      picture_bytes += 4 + nal.size();
    }
  }
  sorted.picture.reserve(picture_bytes);
  for (const NalUnit &nal : units) {
    if (is_parameter_set(codec, nal)) {
      sorted.parameter_sets.push_back(nal);
      continue;
    }
    append_length_prefixed(sorted.picture, nal);
    sorted.keyframe = sorted.keyframe || is_keyframe_unit(codec, nal);
  }
  return sorted;
}

} // namespace xoq::video
