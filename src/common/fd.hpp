// Descriptor ownership and the small loops every descriptor needs.
#pragma once

#include <cstddef>
#include <utility>

namespace xoq {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    if (this != &o) {
      reset(std::exchange(o.fd_, -1));
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

// Writes all of `len` bytes, retrying short writes and EINTR. Returns 0 or
// the errno of the failure.
int write_all(int fd, const void *data, std::size_t len);

// Closes every descriptor from `lowest` up except `keep` (-1: none), so a
// program about to exec passes on only what it chose. Async-signal-safe, for
// a child between fork and exec: close_range where the kernel has it, else
// the entries of /proc/self/fd, else every number below the descriptor limit.
void close_descriptors_from(int lowest, int keep = -1);

} // namespace xoq
