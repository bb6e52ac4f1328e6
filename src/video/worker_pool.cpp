#include "video/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace xoq::video {

namespace {

// Calls tend to come in bursts (one per frame, or back to back): workers
// watch for the next batch this long before sleeping, since waking a
// sleeping thread can cost more than a batch.
constexpr auto kSpin = std::chrono::microseconds(200);

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

} // namespace

void WorkerPool::SpinLock::lock() {
  while (locked_.exchange(true, std::memory_order_acquire)) {
    while (locked_.load(std::memory_order_relaxed)) {
      pause();
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    // Any change wakes the waiting workers; no batch follows.
    published_.fetch_add(1);
  }
  published_.notify_all();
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
      done_.notify_all();
    }
    cursor = cursor_.load(std::memory_order_acquire);
  }
}

void WorkerPool::worker_loop() {
  std::uint32_t seen = 0;
  for (;;) {
    const auto spin_until = std::chrono::steady_clock::now() + kSpin;
    while (published_.load(std::memory_order_acquire) == seen &&
           std::chrono::steady_clock::now() < spin_until) {
      pause();
    }
    // Counted as a sleeper before looking again: a caller that publishes
    // meanwhile either sees the count and wakes us, or we see its batch.
    sleepers_.fetch_add(1);
    published_.wait(seen);
    sleepers_.fetch_sub(1);

    std::size_t count = 0;
    Task task = nullptr;
    void *context = nullptr;
    bool helping = false;
    {
      std::lock_guard guard(lock_);
      if (stopping_) {
        return;
      }
      seen = generation_;
      if (helpers_ > 0) {
        --helpers_;
        helping = true;
        count = count_;
        task = task_;
        context = context_;
      }
    }
    if (helping) {
      work(seen, count, task, context);
    }
  }
}

void WorkerPool::run(std::size_t count, std::size_t threads, Task task, void *context) {
  if (count == 0) {
    return;
  }
  if (threads <= 1 || count == 1 || count > UINT32_MAX) {
    for (std::size_t i = 0; i < count; ++i) {
      task(context, i);
    }
    return;
  }
  while (busy_.exchange(true, std::memory_order_acquire)) {
    busy_.wait(true);
  }
  std::size_t helpers = (threads < count ? threads : count) - 1;
  helpers = grow(helpers);
  std::uint32_t generation = 0;
  {
    std::lock_guard guard(lock_);
    generation = ++generation_;
    count_ = count;
    helpers_ = helpers;
    task_ = task;
    context_ = context;
    done_.store(0, std::memory_order_relaxed);
    cursor_.store(static_cast<std::uint64_t>(generation) << 32, std::memory_order_release);
    published_.store(generation);
  }
  if (sleepers_.load() > 0) {
    published_.notify_all();
  }
  work(generation, count, task, context);
  for (std::uint32_t finished = done_.load(std::memory_order_acquire); finished != count;
       finished = done_.load(std::memory_order_acquire)) {
    done_.wait(finished);
  }
  busy_.store(false, std::memory_order_release);
  busy_.notify_one();
}

} // namespace xoq::video
