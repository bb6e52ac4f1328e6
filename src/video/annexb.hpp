// Annex B byte streams: splitting into NAL units, their types, length-prefixed form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace xoq::video {

enum class Codec { h264, hevc };

// One NAL unit inside a byte stream the caller keeps alive: no start code,
// no length prefix.
using NalUnit = std::span<const std::uint8_t>;

// Splits a start-code (Annex B) byte stream into its NAL units, in order.
// A unit starts after each 00 00 01; every unit but the last loses its
// trailing zero bytes (so the extra zero of a 00 00 00 01 start code goes
// too) and empty units are dropped. Bytes before the first start code are
// not a unit; a stream without any start code gives no units.
std::vector<NalUnit> split_annexb(std::span<const std::uint8_t> stream);
// The same into `units`, whose buffer is reused.
void split_annexb(std::span<const std::uint8_t> stream, std::vector<NalUnit> &units);

// The NAL unit type: low 5 bits of the first byte for H.264, bits 1-6 for
// HEVC. An empty unit has type 0.
unsigned nal_type(Codec codec, NalUnit nal);

// H.264 types 7-8 (SPS, PPS); HEVC types 32-34 (VPS, SPS, PPS).
bool is_parameter_set(Codec codec, NalUnit nal);

// A unit that starts a picture decodable on its own: H.264 IDR slice (5);
// HEVC IRAP pictures (16-23).
bool is_keyframe_unit(Codec codec, NalUnit nal);

// Appends the unit as a 4-byte big-endian length followed by its bytes.
void append_length_prefixed(std::vector<std::uint8_t> &out, NalUnit nal);

// An access unit sorted for the `video` payload: parameter sets apart,
// every other unit length-prefixed in `picture`.
struct SortedUnits {
  std::vector<NalUnit> parameter_sets;
  std::vector<std::uint8_t> picture;
  bool keyframe = false;
};

// Sorts split units (views stay valid as long as the stream they came from).
SortedUnits sort_units(Codec codec, std::span<const NalUnit> units);

} // namespace xoq::video
