// Capture of one output through wlr-screencopy into frames of a fixed size:
// the compositor's damage decides when a copy completes, a comparison with
// the previous copy decides whether it is delivered.
#pragma once

#include "screen/platform/frame.hpp"
#include "screen/platform/frame_pool.hpp"
#include "screen/platform/scaler.hpp"
#include "screen/platform/wlroots/outputs.hpp"
#include "screen/platform/wlroots/shm_buffer.hpp"
#include "screen/platform/wlroots/wayland.hpp"

#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace xoq::wlroots {

XOQ_WAYLAND_OWNED(zwlr_screencopy_manager_v1, zwlr_screencopy_manager_v1_destroy);
XOQ_WAYLAND_OWNED(zwlr_screencopy_frame_v1, zwlr_screencopy_frame_v1_destroy);

class OutputCapture {
public:
  // Opens its own connection. Fails with "display N is gone" when no output
  // has that id.
  static std::expected<std::unique_ptr<OutputCapture>, std::string> open(std::uint32_t displayId,
                                                                         int width, int height);
  OutputCapture(const OutputCapture &) = delete;
  OutputCapture &operator=(const OutputCapture &) = delete;
  ~OutputCapture();

  // Waits for the next changed picture (the first call always gives one).
  // Nothing when `wakeFd` became readable first; an error text when capture
  // cannot go on.
  std::expected<std::optional<screen::Frame>, std::string> next(int wakeFd);

  // Copies the compositor completed so far, delivered or not.
  std::uint64_t copies() const { return copies_; }

private:
  struct Pending;
  OutputCapture(std::uint32_t id, int width, int height);
  std::expected<bool, std::string> copyOnce(int wakeFd);
  std::string failureText();
  screen::Frame render(const ShmBuffer &buffer, bool yInvert, bool swapRedBlue);

  std::uint32_t id_;
  int width_;
  int height_;
  // Declared first: the objects after it are destroyed while it still lives.
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Outputs> outputs_;
  Owned<zwlr_screencopy_manager_v1> manager_;
  Owned<wl_shm> shm_;
  std::uint32_t version_ = 0;
  wl_output *output_ = nullptr;
  std::array<ShmBuffer, 2> buffers_;
  int current_ = 0; // the buffer holding the last completed copy
  std::optional<screen::Scaler> scaler_;
  int scalerWidth_ = 0;
  int scalerHeight_ = 0;
  screen::FramePool pool_;
  bool delivered_ = false;
  bool yInvert_ = false;
  bool swap_ = false;
  std::uint64_t copies_ = 0;
};

} // namespace xoq::wlroots
