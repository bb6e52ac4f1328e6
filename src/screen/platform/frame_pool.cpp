#include "screen/platform/frame_pool.hpp"

namespace xoq::screen {

FramePool::FramePool(int width, int height, std::size_t keep)
    : width_(width), height_(height), state_(std::make_shared<State>()) {
  state_->keep = keep;
}

std::unique_ptr<BgraImage> FramePool::take() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->free.empty()) {
      auto image = std::move(state_->free.back());
      state_->free.pop_back();
      return image;
    }
  }
  auto image = std::make_unique<BgraImage>();
  image->width = width_;
  image->height = height_;
  image->stride = static_cast<std::size_t>(width_) * 4;
  image->pixels.resize(image->stride * static_cast<std::size_t>(height_));
  return image;
}

Frame FramePool::share(std::unique_ptr<BgraImage> image) {
  std::weak_ptr<State> weak = state_;
  return Frame(image.release(), [weak](const BgraImage *p) {
    std::unique_ptr<BgraImage> owned(const_cast<BgraImage *>(p));
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      if (state->free.size() < state->keep) {
        state->free.push_back(std::move(owned));
      }
    }
  });
}

} // namespace xoq::screen
