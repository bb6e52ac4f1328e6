// Everything a session asks of the host, gathered so that tests can stand in
// for any part of it. `desktop_platform` wires the real back ends.
#pragma once

#include "screen/platform/clipboard.hpp"
#include "screen/platform/encoder.hpp"
#include "screen/platform/frame_source.hpp"
#include "screen/platform/injector_backend.hpp"
#include "wire/records.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace xoq::screen {

struct Platform {
  std::function<std::vector<Display>()> displays;
  std::function<std::shared_ptr<FrameSource>(const Display &display, int width, int height,
                                             int fps)>
      screenSource;
  std::function<std::unique_ptr<InjectorBackend>()> injectorBackend;
  std::function<std::unique_ptr<Clipboard>()> clipboard;
  std::function<bool()> screenCapturePossible;
  std::function<bool()> inputPossible;
  std::function<std::string()> captureNotPossibleText;
  std::function<std::expected<std::unique_ptr<Encoder>, std::string>(const EncoderSettings &)>
      encoder;
  std::function<std::string()> hostName;
};

// The linked desktop back end, the libavcodec encoder and the host's name.
Platform desktop_platform();

// The name the host reports for itself (gethostname).
std::string host_name();

} // namespace xoq::screen
