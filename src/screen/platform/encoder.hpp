// Turns frames into H.264 or HEVC access units for the `video` message.
#pragma once

#include "screen/platform/frame.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace xoq::screen {

using Bytes = std::vector<std::uint8_t>;

struct EncoderSettings {
  int width = 0;  // even, at least 2
  int height = 0; // even, at least 2
  std::int64_t fps = 30;
  std::int64_t bitrateKbps = 8000;
  bool hevc = false; // asked for; the encoder reports what it really uses
};

// One encoded picture.
struct EncoderOutput {
  // NAL units each preceded by its length as a 4-byte big-endian integer; no
  // start codes, no parameter sets.
  Bytes data;
  // Decodable on its own.
  bool keyframe = false;
  // Keyframes only: H.264 SPS, PPS; HEVC VPS, SPS, PPS; each a bare NAL unit.
  std::vector<Bytes> parameterSets;
  // The picture's average quantiser (QP) when the encoder reports it: how
  // fine it is, for deciding whether a resting picture needs refinement.
  std::optional<int> quantiser;
};

// Called exactly once per `encode`; nothing when encoding failed or gave no
// picture.
using EncodeDone = std::function<void(std::optional<EncoderOutput>)>;

class Encoder {
public:
  // Results of frames not yet encoded are dropped (their `done` still runs
  // once, with nothing); the frame being encoded may be waited for.
  virtual ~Encoder() = default;

  // The codec really in use, which can differ from the one asked for.
  virtual bool hevc() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;

  // Starts encoding one frame and returns at once; `done` runs later on a
  // thread of the encoder (or before `encode` returns when the submission
  // itself fails). `ptsMicros` is the presentation time in microseconds;
  // `keyframe` forces a real IDR picture. A frame whose size differs from
  // width() × height() is scaled by nearest neighbour; a source that needs a
  // filtered picture (screen text) delivers the encoder's size itself.
  virtual void encode(Frame frame, std::int64_t ptsMicros, bool keyframe, EncodeDone done) = 0;

  // Encodes again a frame that has not changed, finer than rate control
  // alone would, towards `quantiser` (QP); the same contract as `encode`.
  // An encoder without such a knob encodes it as an ordinary frame, whose
  // rate control refines an unchanged picture by itself.
  virtual void refine(Frame frame, std::int64_t ptsMicros, int quantiser, bool keyframe,
                      EncodeDone done) {
    (void)quantiser;
    encode(std::move(frame), ptsMicros, keyframe, std::move(done));
  }
};

} // namespace xoq::screen
