// A FrameSource over one X monitor: captures on its own "xoq.capture" thread
// at most fps times a second and delivers only changed pictures.
#pragma once

#include "screen/platform/frame_source.hpp"
#include "screen/platform/x11/monitor_capture.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace xoq::x11 {

class X11ScreenSource final : public screen::FrameSource {
public:
  // `displayName` empty: the display named by DISPLAY.
  X11ScreenSource(std::string displayName, std::uint32_t monitorId, int width, int height, int fps,
                  CaptureOptions options = {});
  ~X11ScreenSource() override;

  int width() const override { return width_; }
  int height() const override { return height_; }
  std::expected<void, std::string> start(screen::FrameDeliver deliver,
                                         screen::SourceStopped stopped) override;
  void stop() override;

private:
  struct Shared;
  static void run(const std::shared_ptr<Shared> &shared, MonitorCapture capture, int fps,
                  screen::FrameDeliver deliver, screen::SourceStopped stopped);

  std::string displayName_;
  std::uint32_t monitorId_;
  int width_;
  int height_;
  int fps_;
  CaptureOptions options_;
  std::shared_ptr<Shared> shared_;
};

} // namespace xoq::x11
