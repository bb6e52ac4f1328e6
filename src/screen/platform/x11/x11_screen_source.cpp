#include "screen/platform/x11/x11_screen_source.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace xoq::x11 {

// Held by the source and by its thread, so a thread that outlives a stop
// called from its own delivery still finds what it uses.
struct X11ScreenSource::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  std::thread thread;
};

X11ScreenSource::X11ScreenSource(std::string displayName, std::uint32_t monitorId, int width,
                                 int height, int fps, CaptureOptions options)
    : displayName_(std::move(displayName)), monitorId_(monitorId), width_(width), height_(height),
      fps_(std::max(fps, 1)), options_(options), shared_(std::make_shared<Shared>()) {}

X11ScreenSource::~X11ScreenSource() {
  stop();
}

std::expected<void, std::string> X11ScreenSource::start(screen::FrameDeliver deliver,
                                                        screen::SourceStopped stopped) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) {
      return {};
    }
  }
  auto capture = MonitorCapture::open(displayName_, monitorId_, width_, height_, options_);
  if (!capture) {
    return std::unexpected(capture.error());
  }
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopped || shared_->thread.joinable()) {
    return {};
  }
  shared_->thread =
      std::thread([shared = shared_, capture = std::move(*capture), fps = fps_,
                   deliver = std::move(deliver), stopped = std::move(stopped)]() mutable {
        run(shared, std::move(capture), fps, std::move(deliver), std::move(stopped));
      });
  return {};
}

void X11ScreenSource::stop() {
  std::thread thread;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    thread = std::move(shared_->thread);
  }
  shared_->wake.notify_all();
  if (!thread.joinable()) {
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach(); // stopped from its own delivery: it ends right after
  } else {
    thread.join();
  }
}

void X11ScreenSource::run(const std::shared_ptr<Shared> &shared, MonitorCapture capture, int fps,
                          screen::FrameDeliver deliver, screen::SourceStopped stopped) {
  pthread_setname_np(pthread_self(), "xoq.capture");
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(screen::sourcePeriod(fps));
  auto next = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait_until(lock, next, [&] { return shared->stopped; });
      if (shared->stopped) {
        return;
      }
    }
    auto result = capture.next();
    if (!result) {
      if (stopped) {
        stopped("screen capture stopped: " + result.error());
      }
      return;
    }
    if (*result && deliver) {
      deliver(std::move(**result));
    }
    next += period;
    // Behind by more than a period (a slow read): start afresh instead of
    // catching up with a burst.
    if (auto now = Clock::now(); next + period < now) {
      next = now;
    }
  }
}

} // namespace xoq::x11
