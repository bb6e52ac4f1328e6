// What a test does to the headless GNOME from outside the product, through
// Mutter's own D-Bus API: watch the screen (its screen cast) and press the
// pointer (its remote desktop), which is how the consent dialog is clicked.
#pragma once

#include "screen/platform/frame.hpp"
#include "screen/platform/frame_source.hpp"
#include "screen/platform/portal/bus.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace xoq::portal::testing {

using Rgb = std::array<int, 3>;

// Within `tolerance` on every channel.
bool near(const Rgb &a, const Rgb &b, int tolerance = 24);

class MutterScreen {
public:
  // Records the whole virtual monitor; `runtimeDir` holds PipeWire's socket.
  explicit MutterScreen(const std::string &runtimeDir);
  ~MutterScreen();
  const std::string &failure() const { return failure_; }
  // The pixel at (x, y) of the newest frame; black before the first.
  Rgb pixel(int x, int y);
  // The newest frame as a PPM picture, for a failure's evidence.
  void save(const std::string &path);

private:
  std::shared_ptr<Bus> bus_;
  std::string session_;
  std::shared_ptr<screen::FrameSource> source_;
  std::mutex mutex_;
  screen::Frame latest_;
  std::string failure_;
};

class MutterPointer {
public:
  MutterPointer();
  ~MutterPointer();
  const std::string &failure() const { return failure_; }
  // Moves to (x, y) on the monitor and clicks the left button.
  void click(int x, int y);

private:
  void call(const char *method, GVariant *parameters);
  std::shared_ptr<Bus> bus_;
  std::string session_;
  std::string failure_;
};

// Clicks "Allow remote interaction" and "Share" in the portal's dialog once
// it shows; false when it did not show in time.
bool allowInDialog(MutterScreen &screen, MutterPointer &pointer,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Clicks "Cancel" in the dialog once it shows.
bool cancelDialog(MutterScreen &screen, MutterPointer &pointer,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace xoq::portal::testing
