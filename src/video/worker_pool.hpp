// The persistent worker threads that share a frame's conversion.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace xoq::video {

// Threads kept alive between calls, so a frame's conversion does not pay
// for starting and joining its workers. One batch runs at a time; the
// calling thread works on the batch too.
class WorkerPool {
public:
  using Task = void (*)(void *context, std::size_t index) noexcept;

  WorkerPool() = default;
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;
  ~WorkerPool();

  // The pool of the process, created on first use.
  static WorkerPool &shared();

  // Runs task(context, i) for every i in [0, count) on up to `threads`
  // threads (the caller included) and returns when all have finished.
  void run(std::size_t count, std::size_t threads, Task task, void *context);

private:
  // A short lock for the batch description. Woken workers all take it at
  // once; a sleeping lock would hand it on with one wake-up after another.
  class SpinLock {
  public:
    void lock();
    void unlock() { locked_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> locked_{false};
  };

  std::size_t grow(std::size_t workers);
  void work(std::uint32_t generation, std::size_t count, Task task, void *context);
  void worker_loop();

  // One caller at a time.
  std::atomic<bool> busy_{false};
  SpinLock lock_;
  // Batch description, under lock_.
  bool stopping_ = false;
  std::uint32_t generation_ = 0;
  std::size_t count_ = 0;
  std::size_t helpers_ = 0;
  Task task_ = nullptr;
  void *context_ = nullptr;
  // The generation of the newest batch, which sleeping workers wait on.
  std::atomic<std::uint32_t> published_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  // Generation in the high 32 bits, next unclaimed index in the low 32: a
  // worker that wakes late can never claim a task of a newer batch.
  std::atomic<std::uint64_t> cursor_{0};
  std::atomic<std::uint32_t> done_{0};
  std::vector<std::thread> threads_;
};

} // namespace xoq::video
