#include "screen/backlog.hpp"

namespace xoq::screen {

bool InputBacklog::waitForRoom() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return closed_ || !full(); });
  return !closed_;
}

void InputBacklog::added(std::size_t payloadBytes) {
  std::lock_guard lock(mutex_);
  ++messages_;
  bytes_ += payloadBytes + backlogItemCost;
}

void InputBacklog::handled(std::size_t payloadBytes) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const bool wasFull = full();
    --messages_;
    bytes_ -= payloadBytes + backlogItemCost;
    wake = wasFull && !full();
  }
  if (wake) {
    room_.notify_one();
  }
}

void InputBacklog::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
}

} // namespace xoq::screen
