// The frame pump of one session as a value: the one-frame slot, one encode
// at a time, no new encode while two `video` messages wait for their
// acknowledgement, the frame numbers and the statistics window. Events go
// in with the time they happen; what the session must do comes out.
#pragma once

#include "screen/platform/encoder.hpp"
#include "screen/platform/frame.hpp"
#include "screen/refinement.hpp"
#include "wire/records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace xoq::screen {

// One statistics window.
struct Counters {
  std::int64_t frames = 0;
  std::int64_t bytes = 0;
  std::int64_t skipped = 0;
  double encodeTime = 0;
  double ackTime = 0;
  std::int64_t acks = 0;

  bool operator==(const Counters &) const = default;
};

// What the running encoder is, for the `video` header and the report.
struct StreamShape {
  bool hevc = false;
  int width = 0;
  int height = 0;
};

AgentStats statsRecord(const Counters &window, const std::optional<StreamShape> &stream);

class FramePump {
public:
  // Hand `frame` to the stream's encoder; its result comes back through
  // encoded() with `stream`.
  struct Encode {
    Frame frame;
    std::int64_t ptsMicros = 0;
    bool keyframe = false;
    std::uint64_t stream = 0;
    // A refinement of the resting frame towards this quantiser (the
    // encoder's `refine`); nothing for an ordinary frame.
    std::optional<int> refineTo;
  };
  // Write this framed `video` message.
  struct Send {
    Bytes message;
  };
  using Action = std::variant<Encode, Send>;
  // In the order the session carries them out.
  using Actions = std::vector<Action>;

  // The number that frames and results of the running stream carry.
  std::uint64_t stream() const { return stream_; }

  // The source was stopped: whatever it or its encoder still hands in is
  // stale from now on, even if no new stream follows.
  void stopped();
  // A new stream with an encoder of `shape`: empty slot, no encode running,
  // nothing in flight, the next encode a keyframe. Frame numbers and the
  // statistics window carry on. A resting picture is refined as
  // `refinement` says (off without a rate).
  void started(StreamShape shape, RefinementSettings refinement = {});
  // The encoder is gone (the session closed); nothing is produced again.
  void ended();

  Actions frameArrived(std::uint64_t stream, Frame frame, double now);
  // `output` is nothing when the encode failed.
  Actions encoded(std::uint64_t stream, std::optional<EncoderOutput> output, double now);
  Actions acknowledged(std::uint32_t frame, double now);
  void keyframeRequested() { wantKeyframe_ = true; }
  // While the writer is behind, nothing new is encoded, as if two messages
  // were unacknowledged; catching up lets the waiting frame go.
  Actions writerBehind(bool behind, double now);
  // The time passed: a refinement picture may be due.
  Actions tick(double now) { return pump(now); }
  // When tick() may next have something to do for a resting picture;
  // nothing when only a new frame, a result or an ack can move the pump.
  std::optional<double> wakeAt() const;

  // The window's figures; the counters start again from zero.
  AgentStats report();

private:
  Actions pump(double now);

  std::optional<StreamShape> shape_;
  std::uint64_t stream_ = 0;
  std::optional<Frame> latest_;
  // The last frame handed to the encoder, which refinement encodes again.
  std::optional<Frame> resting_;
  Refinement refinement_;
  bool encoding_ = false;
  bool writerBehind_ = false;
  bool refining_ = false;
  double encodeBegan_ = 0;
  std::int64_t inFlight_ = 0;
  std::uint32_t frameNumber_ = 0;
  bool wantKeyframe_ = true;
  std::map<std::uint32_t, double> sentAt_;
  Counters stats_;
};

} // namespace xoq::screen
