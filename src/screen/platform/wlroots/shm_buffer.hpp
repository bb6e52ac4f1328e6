// A wl_buffer over a memfd mapping that the compositor fills
// and we read; made once per size and reused for every copy.
#pragma once

#include "common/fd.hpp"
#include "screen/platform/pixel_view.hpp"
#include "screen/platform/wlroots/wayland.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace xoq::wlroots {

class ShmBuffer {
public:
  ShmBuffer() = default;
  static std::expected<ShmBuffer, std::string> create(wl_shm *shm, std::uint32_t format, int width,
                                                      int height, int stride);
  ShmBuffer(ShmBuffer &&o) noexcept;
  ShmBuffer &operator=(ShmBuffer &&o) noexcept;
  ShmBuffer(const ShmBuffer &) = delete;
  ShmBuffer &operator=(const ShmBuffer &) = delete;
  ~ShmBuffer();

  wl_buffer *get() const { return buffer_.get(); }
  bool fits(std::uint32_t format, int width, int height, int stride) const {
    return buffer_ && format == format_ && width == width_ && height == height_ &&
           stride == stride_;
  }
  screen::PixelView view() const;

private:
  void unmap();
  UniqueFd fd_;
  void *data_ = nullptr;
  std::size_t size_ = 0;
  Owned<wl_buffer> buffer_;
  std::uint32_t format_ = 0;
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
};

} // namespace xoq::wlroots
