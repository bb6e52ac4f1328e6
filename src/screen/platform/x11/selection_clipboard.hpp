// The CLIPBOARD selection as plain text with a change count. One thread with
// a connection and a small unmapped window of its own serves our text to
// other clients and reads the text of other owners when they take over.
#pragma once

#include "common/fd.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace xoq::x11 {

class SelectionClipboard {
public:
  static constexpr std::size_t kLimit = 1048576; // longest text read from the host

  static std::expected<std::unique_ptr<SelectionClipboard>, std::string>
  open(std::string_view displayName = {});
  SelectionClipboard(const SelectionClipboard &) = delete;
  SelectionClipboard &operator=(const SelectionClipboard &) = delete;
  ~SelectionClipboard();

  // Counts the change at once, then takes the selection on the thread.
  void setText(std::string utf8);
  // Moves when another client takes the selection, once its text was read
  // (or found not to be text), and on setText. Our own ownership is not
  // counted again when it reaches the server.
  std::int64_t changeCount() const;
  // The text of the latest change; nothing when it was not text or longer
  // than the limit.
  std::optional<std::string> text() const;

  // Transfers to other clients still in progress (for tests).
  std::size_t transfers() const { return transfers_.load(); }

private:
  struct Worker;
  SelectionClipboard() = default;
  void wake();

  mutable std::mutex mutex_;
  std::int64_t count_ = 0;
  std::optional<std::string> text_;
  std::optional<std::string> pending_;
  bool stopping_ = false;
  std::atomic<std::size_t> transfers_{0};

  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::unique_ptr<Worker> worker_;
  std::thread thread_;
};

} // namespace xoq::x11
