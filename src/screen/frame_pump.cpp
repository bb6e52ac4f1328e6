#include "screen/frame_pump.hpp"

#include "wire/video.hpp"
#include "wire/wire.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace xoq::screen {
namespace {

// Sizes the `video` header and its parameter-set records can describe.
bool describable(const EncoderOutput &output, const StreamShape &shape) {
  constexpr int maxSide = std::numeric_limits<std::uint16_t>::max();
  if (shape.width > maxSide || shape.height > maxSide ||
      output.parameterSets.size() > std::numeric_limits<std::uint8_t>::max()) {
    return false;
  }
  return std::ranges::all_of(output.parameterSets, [](const Bytes &set) {
    return set.size() <= std::numeric_limits<std::uint16_t>::max();
  });
}

} // namespace

AgentStats statsRecord(const Counters &window, const std::optional<StreamShape> &stream) {
  AgentStats s;
  s.fps = static_cast<double>(window.frames);
  s.kbps = static_cast<double>(window.bytes) * 8 / 1000;
  s.encodeMs =
      window.frames > 0 ? window.encodeTime / static_cast<double>(window.frames) * 1000 : 0;
  s.ackMs = window.acks > 0 ? window.ackTime / static_cast<double>(window.acks) * 1000 : 0;
  s.skipped = window.skipped;
  s.codec = !stream ? "-" : stream->hevc ? "HEVC" : "H.264";
  s.width = stream ? stream->width : 0;
  s.height = stream ? stream->height : 0;
  return s;
}

void FramePump::stopped() {
  ++stream_;
}

void FramePump::started(StreamShape shape, RefinementSettings refinement) {
  ++stream_;
  shape_ = shape;
  sentAt_.clear();
  latest_.reset();
  resting_.reset();
  refinement_ = Refinement(refinement);
  encoding_ = false;
  refining_ = false;
  inFlight_ = 0;
  wantKeyframe_ = true;
}

void FramePump::ended() {
  ++stream_;
  shape_.reset();
  latest_.reset();
  resting_.reset();
}

FramePump::Actions FramePump::frameArrived(std::uint64_t stream, Frame frame, double now) {
  // A late frame of a stopped source does not belong in the new stream.
  if (stream != stream_ || !shape_) {
    return {};
  }
  if (latest_) {
    ++stats_.skipped;
  }
  latest_ = std::move(frame);
  refinement_.changed(now);
  return pump(now);
}

FramePump::Actions FramePump::pump(double now) {
  const bool busy = encoding_ || inFlight_ > 1 || writerBehind_;
  if (busy || !shape_) {
    return {};
  }
  std::optional<int> refineTo;
  if (!latest_) {
    refineTo = resting_ ? refinement_.due(now, busy) : std::nullopt;
    if (!refineTo) {
      return {};
    }
    latest_ = *resting_;
    refinement_.began(now, *refineTo);
  }
  resting_ = *latest_;
  Encode encode{std::move(*latest_), static_cast<std::int64_t>(now * 1'000'000), wantKeyframe_,
                stream_, refineTo};
  latest_.reset();
  encoding_ = true;
  refining_ = refineTo.has_value();
  encodeBegan_ = now;
  wantKeyframe_ = false;
  Actions actions;
  actions.emplace_back(std::move(encode));
  return actions;
}

std::optional<double> FramePump::wakeAt() const {
  if (!shape_ || !resting_ || latest_) {
    return std::nullopt;
  }
  return refinement_.wakeAt();
}

FramePump::Actions FramePump::encoded(std::uint64_t stream, std::optional<EncoderOutput> output,
                                      double now) {
  // A result of the encoder a restart replaced. It must leave `encoding_`
  // alone: the new stream's first encode may be running, and clearing the
  // gate would let a second one start beside it.
  if (stream != stream_ || !shape_) {
    return pump(now);
  }
  encoding_ = false;
  const bool refinement = std::exchange(refining_, false);
  if (!output || !describable(*output, *shape_)) {
    wantKeyframe_ = true;
    if (refinement) {
      refinement_.failed();
    }
    return pump(now);
  }
  stats_.encodeTime += now - encodeBegan_;
  ++frameNumber_; // wraps to 0 after 4294967295
  std::vector<std::span<const std::uint8_t>> sets(output->parameterSets.begin(),
                                                  output->parameterSets.end());
  Send message;
  build_video_message(message.message,
                      VideoParts{.frame = frameNumber_,
                                 .keyframe = output->keyframe,
                                 .hevc = shape_->hevc,
                                 .width = static_cast<std::uint32_t>(shape_->width),
                                 .height = static_cast<std::uint32_t>(shape_->height),
                                 .parameterSets = sets,
                                 .units = {},
                                 .prefixedPicture = output->data});
  const auto size = static_cast<std::int64_t>(message.message.size() - Wire::headerSize);
  sentAt_[frameNumber_] = now;
  ++inFlight_;
  ++stats_.frames;
  stats_.bytes += size;
  refinement_.sent(now, size, output->quantiser, refinement);
  Actions actions;
  actions.emplace_back(std::move(message));
  for (auto &next : pump(now)) {
    actions.push_back(std::move(next));
  }
  return actions;
}

FramePump::Actions FramePump::acknowledged(std::uint32_t frame, double now) {
  inFlight_ = std::max<std::int64_t>(inFlight_ - 1, 0);
  if (auto it = sentAt_.find(frame); it != sentAt_.end()) {
    stats_.ackTime += now - it->second;
    ++stats_.acks;
    sentAt_.erase(it);
  }
  return pump(now);
}

FramePump::Actions FramePump::writerBehind(bool behind, double now) {
  writerBehind_ = behind;
  return pump(now);
}

AgentStats FramePump::report() {
  return statsRecord(std::exchange(stats_, Counters{}), shape_);
}

} // namespace xoq::screen
