#include "screen/platform/wlroots/shm_buffer.hpp"

#include "common/error.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace xoq::wlroots {

std::expected<ShmBuffer, std::string> ShmBuffer::create(wl_shm *shm, std::uint32_t format,
                                                        int width, int height, int stride) {
  ShmBuffer b;
  b.size_ = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
  b.fd_ = UniqueFd(::memfd_create("xoq-screencopy", MFD_CLOEXEC));
  if (!b.fd_ || ::ftruncate(b.fd_.get(), static_cast<off_t>(b.size_)) != 0) {
    return std::unexpected("cannot make a capture buffer: " + last_os_error());
  }
  b.data_ = ::mmap(nullptr, b.size_, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd_.get(), 0);
  if (b.data_ == MAP_FAILED) {
    b.data_ = nullptr;
    return std::unexpected("cannot map a capture buffer: " + last_os_error());
  }
  Owned<wl_shm_pool> pool(wl_shm_create_pool(shm, b.fd_.get(), static_cast<std::int32_t>(b.size_)));
  b.buffer_.reset(wl_shm_pool_create_buffer(pool.get(), 0, width, height, stride, format));
  b.format_ = format;
  b.width_ = width;
  b.height_ = height;
  b.stride_ = stride;
  return b;
}

ShmBuffer::ShmBuffer(ShmBuffer &&o) noexcept {
  *this = std::move(o);
}

ShmBuffer &ShmBuffer::operator=(ShmBuffer &&o) noexcept {
  if (this != &o) {
    unmap();
    buffer_ = std::move(o.buffer_);
    fd_ = std::move(o.fd_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    format_ = o.format_;
    width_ = o.width_;
    height_ = o.height_;
    stride_ = o.stride_;
  }
  return *this;
}

ShmBuffer::~ShmBuffer() {
  unmap();
}

void ShmBuffer::unmap() {
  buffer_.reset();
  if (data_) {
    ::munmap(data_, size_);
    data_ = nullptr;
  }
}

screen::PixelView ShmBuffer::view() const {
  return {static_cast<const std::uint8_t *>(data_), static_cast<std::size_t>(stride_), width_,
          height_};
}

} // namespace xoq::wlroots
