#include "screen/platform/wlroots/screencopy_source.hpp"

#include "common/fd.hpp"
#include "screen/platform/wlroots/output_capture.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace xoq::wlroots {

// Held by the source and by its thread, so a thread that outlives a stop
// called from its own delivery still finds what it uses.
struct ScreencopySource::Shared {
  std::mutex mutex;
  bool stopped = false;
  std::thread thread;
  // Readable once stopped: wakes the thread out of any wait.
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  bool isStopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// False when woken (stopped) before `until`.
bool sleepUntil(int wakeFd, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      return true;
    }
    pollfd p{wakeFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      return false;
    }
  }
}

void run(const std::shared_ptr<ScreencopySource::Shared> &shared,
         std::unique_ptr<OutputCapture> capture, int fps, const screen::FrameDeliver &deliver,
         const screen::SourceStopped &stopped);

} // namespace

ScreencopySource::ScreencopySource(std::uint32_t displayId, int width, int height, int fps)
    : displayId_(displayId), width_(width), height_(height), fps_(fps),
      shared_(std::make_shared<Shared>()) {}

ScreencopySource::~ScreencopySource() {
  stop();
}

std::expected<void, std::string> ScreencopySource::start(screen::FrameDeliver deliver,
                                                         screen::SourceStopped stopped) {
  if (shared_->isStopped()) {
    return {};
  }
  auto capture = OutputCapture::open(displayId_, width_, height_);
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
        run(shared, std::move(capture), fps, deliver, stopped);
      });
  return {};
}

void ScreencopySource::stop() {
  std::thread thread;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    thread = std::move(shared_->thread);
  }
  std::uint64_t one = 1;
  (void)!::write(shared_->wake.get(), &one, sizeof one);
  if (!thread.joinable()) {
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach(); // stopped from its own delivery: it ends right after
  } else {
    thread.join();
  }
}

namespace {

void run(const std::shared_ptr<ScreencopySource::Shared> &shared,
         std::unique_ptr<OutputCapture> capture, int fps, const screen::FrameDeliver &deliver,
         const screen::SourceStopped &stopped) {
  pthread_setname_np(pthread_self(), "xoq.capture");
  const auto period = std::chrono::duration_cast<Clock::duration>(screen::sourcePeriod(fps));
  const int wake = shared->wake.get();
  auto next = Clock::now();
  for (;;) {
    if (!sleepUntil(wake, next) || shared->isStopped()) {
      return;
    }
    auto result = capture->next(wake);
    if (shared->isStopped()) {
      return;
    }
    if (!result) {
      if (stopped) {
        stopped("screen capture stopped: " + result.error());
      }
      return;
    }
    if (*result && deliver) {
      deliver(std::move(**result));
    }
    // Requests at least a period apart; one that waited out a still spell
    // is followed by the next at once, not by a catching-up burst.
    next = std::max(next + period, Clock::now());
  }
}

} // namespace

} // namespace xoq::wlroots
