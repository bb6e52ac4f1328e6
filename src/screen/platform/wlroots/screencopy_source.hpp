// A FrameSource over one wlroots output: copies on its own "xoq.capture"
// thread at most fps (and never more than 240) times a second and delivers
// only changed pictures.
#pragma once

#include "screen/platform/frame_source.hpp"

#include <cstdint>
#include <memory>

namespace xoq::wlroots {

class ScreencopySource final : public screen::FrameSource {
public:
  ScreencopySource(std::uint32_t displayId, int width, int height, int fps);
  ~ScreencopySource() override;

  int width() const override { return width_; }
  int height() const override { return height_; }
  std::expected<void, std::string> start(screen::FrameDeliver deliver,
                                         screen::SourceStopped stopped) override;
  void stop() override;

  // Held by the source and its thread.
  struct Shared;

private:
  std::uint32_t displayId_;
  int width_;
  int height_;
  int fps_;
  std::shared_ptr<Shared> shared_;
};

} // namespace xoq::wlroots
