// The frame pump of a session: a one-frame slot, one encode at a time, and
// no new encode while two `video` messages wait for their acknowledgement.
#include "screen/frame_pump.hpp"

#include "screen/session.hpp"
#include "wire/video.hpp"

#include <chrono>
#include <limits>

namespace xoq::screen {
namespace {

// Sizes the `video` header and its parameter-set records can describe.
bool describable(const EncoderOutput &output, const Encoder &encoder) {
  constexpr int maxSide = std::numeric_limits<std::uint16_t>::max();
  if (encoder.width() > maxSide || encoder.height() > maxSide ||
      output.parameterSets.size() > std::numeric_limits<std::uint8_t>::max()) {
    return false;
  }
  for (const auto &set : output.parameterSets) {
    if (set.size() > std::numeric_limits<std::uint16_t>::max()) {
      return false;
    }
  }
  return true;
}

} // namespace

double uptime_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

AgentStats stats_record(const Counters &window, const std::optional<StreamShape> &stream) {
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

void Session::frameArrived(Frame frame, std::uint64_t stream) {
  // A late frame of a stopped source does not belong in the new stream.
  if (stream != stream_ || !source_) {
    return;
  }
  if (latest_) {
    ++stats_.skipped;
  }
  latest_ = std::move(frame);
  pump();
}

void Session::pump() {
  if (encoding_ || inFlight_ > 1 || !latest_ || !encoder_) {
    return;
  }
  Frame frame = std::move(*latest_);
  latest_.reset();
  encoding_ = true;
  const bool keyframe = wantKeyframe_;
  wantKeyframe_ = false;
  const double began = uptime_seconds();
  const auto pts = static_cast<std::int64_t>(began * 1'000'000);
  encoder_->encode(std::move(frame), pts, keyframe,
                   [weak = weak_from_this(), queue = queue_.handle(), began,
                    stream = stream_](std::optional<EncoderOutput> output) {
                     queue.post([weak, began, stream, output = std::move(output)]() mutable {
                       if (auto self = weak.lock()) {
                         self->sent(std::move(output), began, stream);
                       }
                     });
                   });
}

void Session::sent(std::optional<EncoderOutput> output, double began, std::uint64_t stream) {
  // A result of the encoder a restart replaced. It must leave `encoding`
  // alone: the new stream's first encode may be running, and clearing the
  // gate would let a second one start beside it.
  if (stream != stream_ || !encoder_) {
    pump();
    return;
  }
  encoding_ = false;
  if (!output || !describable(*output, *encoder_)) {
    wantKeyframe_ = true;
    pump();
    return;
  }
  const double now = uptime_seconds();
  stats_.encodeTime += now - began;
  ++frameNumber_; // wraps to 0 after 4294967295
  Bytes payload = build_video_payload(frameNumber_, output->keyframe, encoder_->hevc(),
                                      static_cast<std::uint32_t>(encoder_->width()),
                                      static_cast<std::uint32_t>(encoder_->height()),
                                      output->parameterSets, output->data);
  const auto size = static_cast<std::int64_t>(payload.size());
  send(Wire::frame(Wire::video, payload));
  sentAt_[frameNumber_] = now;
  ++inFlight_;
  ++stats_.frames;
  stats_.bytes += size;
  pump();
}

void Session::acknowledged(std::uint32_t frame) {
  inFlight_ = std::max<std::int64_t>(inFlight_ - 1, 0);
  if (auto it = sentAt_.find(frame); it != sentAt_.end()) {
    stats_.ackTime += uptime_seconds() - it->second;
    ++stats_.acks;
    sentAt_.erase(it);
  }
  pump();
}

void Session::reportStats() {
  const Counters window = std::exchange(stats_, Counters{});
  std::optional<StreamShape> shape;
  if (encoder_) {
    shape = StreamShape{encoder_->hevc(), encoder_->width(), encoder_->height()};
  }
  if (auto frame = Wire::json(Wire::stats, stats_record(window, shape))) {
    send(std::move(*frame));
  }
}

} // namespace xoq::screen
