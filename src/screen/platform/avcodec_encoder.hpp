// The Encoder over FFmpeg's libavcodec: software x265/x264 today, and the
// place where hardware encoders join once they can be tested.
#pragma once

#include "screen/platform/encoder.hpp"
#include "screen/platform/i420_conversion.hpp"

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace xoq::screen {

struct CodecOption {
  std::string_view name;
  std::string_view value;
};

// One encoder to try: a libavcodec encoder name, the codec it makes and its
// private options (beyond the settings every candidate gets: size, time
// base, bit rate, key-frame interval, no B-frames, BT.601 limited range).
struct EncoderCandidate {
  std::string_view codec;
  bool hevc = false;
  std::span<const CodecOption> options;
  // Most encoder threads; 0 leaves the count to the encoder, otherwise the
  // count follows the pixel rate: one thread per `pixelsPerThread` a second.
  int maxThreads = 0;
  std::int64_t pixelsPerThread = 150'000'000;
  // The constant rate factor of ordinary frames; the requested bit rate caps
  // it as a one-second rate buffer (VBV).
  double rateFactor = 23;
  // Takes a changed rate factor before any frame (libavcodec reconfigures
  // libx264 on the fly, not libx265), so refinement can ask for a finer one.
  bool retunes = false;
};

// The candidates tried, in order, for a stream that asks for HEVC or not.
std::span<const EncoderCandidate> encoderCandidates(bool hevc);

// Threads for a stream of this many pixels a second: one per
// `pixelsPerThread`, at least 1 and at most `most`.
int encoderThreads(std::int64_t pixelsPerSecond, std::int64_t pixelsPerThread, int most);

// Opens the first candidate that accepts the settings, of `candidates` or,
// when empty, of encoderCandidates(). Fails with "no hardware video encoder
// for WxH" when none does.
std::expected<std::unique_ptr<Encoder>, std::string>
createAvcodecEncoder(const EncoderSettings &settings,
                     I420Converter converter = defaultI420Converter,
                     std::span<const EncoderCandidate> candidates = {});

} // namespace xoq::screen
