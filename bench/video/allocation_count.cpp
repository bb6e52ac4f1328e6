#include "allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> calls{0};
std::atomic<std::size_t> bytes{0};

} // namespace

// Replacements of the global operators, kept in a file of their own so that
// no caller sees their bodies.
void *operator new(std::size_t size) {
  calls.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(size, std::memory_order_relaxed);
  if (void *p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void *p) noexcept {
  std::free(p);
}

void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}

namespace xoq::bench {

std::size_t allocation_calls() {
  return calls.load(std::memory_order_relaxed);
}

std::size_t allocated_bytes() {
  return bytes.load(std::memory_order_relaxed);
}

} // namespace xoq::bench
