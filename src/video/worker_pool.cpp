#include "video/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace xoq::video {

namespace {

constexpr auto kSpin = std::chrono::microseconds(200);

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

} // namespace

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread &thread : threads_) {
    thread.join();
  }
}

WorkerPool &WorkerPool::shared() {
  static WorkerPool pool;
  return pool;
}

std::size_t WorkerPool::grow(std::size_t workers) {
  while (threads_.size() < workers) {
    try {
      threads_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error &) {
      // Out of threads: the batch runs on those there are.
      break;
    }
  }
  return std::min(workers, threads_.size());
}

void WorkerPool::work(std::uint32_t generation, std::size_t count, Task task, void *context) {
  std::uint64_t cursor = cursor_.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<std::uint32_t>(cursor >> 32) != generation ||
        static_cast<std::uint32_t>(cursor) >= count) {
      return;
    }
    if (!cursor_.compare_exchange_weak(cursor, cursor + 1, std::memory_order_acq_rel)) {
      continue;
    }
    task(context, static_cast<std::uint32_t>(cursor));
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
      std::lock_guard lock(mutex_);
      finished_.notify_all();
    }
    cursor = cursor_.load(std::memory_order_acquire);
  }
}

void WorkerPool::worker_loop() {
  std::uint32_t seen = 0;
  for (;;) {
    std::size_t count = 0;
    Task task = nullptr;
    void *context = nullptr;
    // Calls tend to come in bursts (one per frame, or back to back): watch
    // for the next batch for a moment before sleeping, since waking a
    // sleeping thread can cost more than the batch itself.
    const auto spin_until = std::chrono::steady_clock::now() + kSpin;
    while (published_.load(std::memory_order_acquire) == seen &&
           std::chrono::steady_clock::now() < spin_until) {
      pause();
    }
    {
      std::unique_lock lock(mutex_);
      ++sleepers_;
      wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && helpers_ > 0); });
      --sleepers_;
      if (stopping_) {
        return;
      }
      seen = generation_;
      --helpers_;
      count = count_;
      task = task_;
      context = context_;
    }
    work(seen, count, task, context);
  }
}

void WorkerPool::run(std::size_t count, std::size_t threads, Task task, void *context) {
  if (count == 0) {
    return;
  }
  if (threads <= 1 || count == 1) {
    for (std::size_t i = 0; i < count; ++i) {
      task(context, i);
    }
    return;
  }
  std::lock_guard batch(submit_);
  std::size_t helpers = (threads < count ? threads : count) - 1;
  std::uint32_t generation = 0;
  std::size_t sleeping = 0;
  {
    std::lock_guard lock(mutex_);
    helpers = grow(helpers);
    generation = ++generation_;
    count_ = count;
    helpers_ = helpers;
    task_ = task;
    context_ = context;
    done_.store(0, std::memory_order_relaxed);
    cursor_.store(static_cast<std::uint64_t>(generation) << 32, std::memory_order_release);
    published_.store(generation, std::memory_order_release);
    sleeping = sleepers_;
  }
  if (sleeping > 0) {
    wake_.notify_all();
  }
  work(generation, count, task, context);
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return done_.load(std::memory_order_acquire) == count; });
}

} // namespace xoq::video
