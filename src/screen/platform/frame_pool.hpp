// Recycles frame buffers: a 1080p frame is 8 MB, and fresh allocations of
// that size cost page faults on every frame.
#pragma once

#include "screen/platform/frame.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace xoq::screen {

class FramePool {
public:
  FramePool(int width, int height, std::size_t keep = 4);

  // A buffer of the pool's size whose contents are left from earlier use.
  std::unique_ptr<BgraImage> take();
  // Shares a filled buffer; it returns to the pool when the last holder lets
  // go, even after the pool is gone (it is then freed).
  Frame share(std::unique_ptr<BgraImage> image);

private:
  struct State {
    std::mutex mutex;
    std::vector<std::unique_ptr<BgraImage>> free;
    std::size_t keep = 0;
  };
  int width_;
  int height_;
  std::shared_ptr<State> state_;
};

} // namespace xoq::screen
