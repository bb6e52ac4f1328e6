// Bounds on the work a session's threads hand each other, so that a peer
// that floods or never reads cannot grow the process: the reader waits for
// the session, and the pump waits for the writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace xoq::screen {

// What a queued item costs beyond its payload (the handler and its
// bookkeeping), so that a flood of small messages is bounded too.
inline constexpr std::size_t backlogItemCost = 64;

// Messages the reader has handed to the session and the session has not
// handled yet. While more than the bound waits, the reader does not read the
// socket, so the peer's own writes block in the kernel's flow control.
class InputBacklog {
public:
  static constexpr std::size_t maxMessages = 256;
  static constexpr std::size_t maxBytes = 1 << 20;

  // Reader: blocks while the backlog is over its bound; false once closed.
  bool waitForRoom();
  // Reader: one message of `payloadBytes` was handed over.
  void added(std::size_t payloadBytes);
  // Session: that message was handled (or dropped).
  void handled(std::size_t payloadBytes);
  // Wakes the reader for good.
  void close();

private:
  bool full() const { return messages_ > maxMessages || bytes_ > maxBytes; }

  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t messages_ = 0;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

// Messages submitted to the writer and not yet written (or dropped).
class WriterBacklog {
public:
  static constexpr std::size_t maxMessages = 8;
  static constexpr std::size_t maxBytes = 4 << 20;

  void added(std::size_t bytes) {
    bytes_ += bytes;
    ++messages_;
  }
  // The writer finished one message; true when someone waits for the
  // backlog to fall back within its bound and it just did (once per watch).
  bool written(std::size_t bytes) {
    bytes_ -= bytes;
    --messages_;
    return !behind() && watching_.exchange(false);
  }
  bool behind() const { return messages_ > maxMessages || bytes_ > maxBytes; }

  // Whether the writer is behind; while it is, the next written() that
  // brings it back returns true. Race-free against a concurrent written():
  // the watch is set before the backlog is read.
  bool watch() {
    watching_ = true;
    if (behind()) {
      return true;
    }
    watching_ = false;
    return false;
  }

private:
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> messages_{0};
  std::atomic<bool> watching_{false};
};

} // namespace xoq::screen
