#pragma once

#include "wire/frame_parser.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace xoq::agent {

// The reader thread's first-in first-out hand-over to the session: frames in
// arrival order, then one end marker. Unbounded, one producer, one consumer.
class MessageChannel {
public:
  // A received frame, or the end marker.
  struct Item {
    Message message;
    bool end = false;
  };

  // False once the receiving side has gone; the item is dropped.
  bool push(Message message) { return put(Item{std::move(message), false}); }
  bool push_end() { return put(Item{{}, true}); }

  // Waits up to `wait` for an item; nothing on time-out.
  std::optional<Item> pop(std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // The receiving side has gone; later pushes fail.
  void close_receiving() {
    std::lock_guard lock(mutex_);
    receiving_ = false;
    items_.clear();
  }

private:
  bool put(Item item) {
    {
      std::lock_guard lock(mutex_);
      if (!receiving_) {
        return false;
      }
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  bool receiving_ = true;
};

} // namespace xoq::agent
