#include "screen/platform/platform.hpp"

#include "screen/platform/avcodec_encoder.hpp"
#include "screen/platform/desktop.hpp"

#include <unistd.h>

namespace xoq::screen {

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return "";
  }
  return name;
}

Platform desktop_platform() {
  Platform p;
  p.displays = [] { return desktop::currentDisplays(); };
  p.screenSource = [](const Display &display, int width, int height, int fps) {
    return desktop::makeScreenSource(display, width, height, fps);
  };
  p.injectorBackend = [] { return desktop::makeInjectorBackend(); };
  p.clipboard = [] { return desktop::makeClipboard(); };
  p.screenCapturePossible = [] { return desktop::screenCapturePossible(); };
  p.inputPossible = [] { return desktop::inputPossible(); };
  p.captureNotPossibleText = [] { return desktop::captureNotPossibleText(); };
  p.encoder = [](const EncoderSettings &settings) { return create_avcodec_encoder(settings); };
  p.hostName = [] { return host_name(); };
  return p;
}

} // namespace xoq::screen
