// The reader thread's bounded first-in first-out hand-over to the session.
#pragma once

#include "wire/frame_parser.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace xoq::agent {

// Frames in arrival order, then one end marker; one producer, one consumer.
// It holds at most `max_messages` frames and about `max_bytes` of them: a
// full channel makes the producer wait, so a flooding app is held back by
// TCP instead of growing the server.
class MessageChannel {
public:
  struct Limits {
    std::size_t max_messages = 1024;
    std::size_t max_bytes = 4u << 20;
  };

  // A received frame, or the end marker.
  struct Item {
    Message message;
    bool end = false;
  };

  enum class Pushed { queued, full, closed };

  MessageChannel() : MessageChannel(Limits{}) {}
  explicit MessageChannel(Limits limits) : limits_(limits) {}

  // Queues `message`, waiting up to `wait` for room. On `full` the message
  // was not taken and stays with the caller; on `closed` the receiving side
  // has gone.
  Pushed push(Message &message, std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    const std::size_t size = cost(message);
    // An empty channel takes any one frame, however large.
    if (!room_.wait_for(lock, wait, [&] { return !receiving_ || has_room(size); })) {
      return Pushed::full;
    }
    if (!receiving_) {
      return Pushed::closed;
    }
    bytes_ += size;
    items_.push_back(Item{std::move(message), false});
    lock.unlock();
    ready_.notify_one();
    return Pushed::queued;
  }

  // The end marker after everything queued.
  void push_end() { put_end(false); }

  // The end marker in place of everything queued: the app has gone, and
  // what it left is not worth holding up the next one.
  void abandon() { put_end(true); }

  // Waits up to `wait` for an item; nothing on time-out.
  std::optional<Item> pop(std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    if (!item.end) {
      bytes_ -= cost(item.message);
    }
    lock.unlock();
    room_.notify_one();
    return item;
  }

  // The receiving side has gone; later pushes fail at once.
  void close_receiving() {
    {
      std::lock_guard lock(mutex_);
      receiving_ = false;
      items_.clear();
      bytes_ = 0;
    }
    room_.notify_all();
  }

private:
  // Payload plus what a queued frame costs besides.
  static std::size_t cost(const Message &m) { return m.payload.size() + sizeof(Item); }

  bool has_room(std::size_t size) const {
    return items_.empty() ||
           (items_.size() < limits_.max_messages && bytes_ + size <= limits_.max_bytes);
  }

  void put_end(bool drop_queued) {
    {
      std::lock_guard lock(mutex_);
      if (!receiving_) {
        return;
      }
      if (drop_queued) {
        items_.clear();
        bytes_ = 0;
      }
      items_.push_back(Item{{}, true});
    }
    ready_.notify_one();
  }

  const Limits limits_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  bool receiving_ = true;
};

} // namespace xoq::agent
