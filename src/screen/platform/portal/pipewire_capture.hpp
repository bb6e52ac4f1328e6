// A frame source over one PipeWire video stream (a monitor the portal
// shared): shm BGRx/BGRA buffers, scaled to the frame size on PipeWire's own
// loop thread, delivered only when the picture changed.
#pragma once

#include "common/fd.hpp"
#include "screen/platform/frame_source.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace xoq::portal {

struct StreamTarget {
  UniqueFd remote; // a connection to the PipeWire daemon
  std::uint32_t node = 0;
  // Run when the source stops (it ends the owner's watch on the session).
  std::function<void()> release;
  // Told when the stream ended on the PipeWire side, before `stopped`.
  std::function<void(const std::string &why)> ended;
};

class PipeWireCapture : public screen::FrameSource {
public:
  // Told why the stream ended for a reason outside PipeWire (the session
  // closed); becomes "screen capture stopped: " + why, once.
  using Ended = std::function<void(const std::string &why)>;
  // Runs inside start (it may show the consent dialog) and hands over the
  // stream.
  using Connect = std::function<std::expected<StreamTarget, std::string>(Ended ended)>;
  PipeWireCapture(Connect connect, int width, int height, int fps);
  ~PipeWireCapture() override;

  int width() const override { return width_; }
  int height() const override { return height_; }
  std::expected<void, std::string> start(screen::FrameDeliver deliver,
                                         screen::SourceStopped stopped) override;
  void stop() override;

  struct Impl;

private:
  Connect connect_;
  int width_;
  int height_;
  int fps_;
  std::shared_ptr<Impl> impl_;
};

} // namespace xoq::portal
