#include "video/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace xoq::video {
namespace {

struct Batch {
  std::vector<std::atomic<int>> runs;
  explicit Batch(std::size_t n) : runs(n) {}
};

void count_run(void *context, std::size_t index) noexcept {
  static_cast<Batch *>(context)->runs[index].fetch_add(1);
}

// Every index runs exactly once, whatever the batch and thread counts,
// with batches back to back and after the workers have gone to sleep.
TEST(WorkerPool, RunsEveryTaskOnce) {
  WorkerPool pool;
  for (int round = 0; round < 200; ++round) {
    const std::size_t count = 1 + round % 37;
    const std::size_t threads = 1 + round % 9;
    Batch batch(count);
    pool.run(count, threads, count_run, &batch);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(batch.runs[i].load(), 1) << "round " << round << " index " << i;
    }
    if (round % 50 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

TEST(WorkerPool, CallersTakeTurns) {
  WorkerPool pool;
  auto caller = [&pool] {
    for (int round = 0; round < 100; ++round) {
      Batch batch(16);
      pool.run(16, 4, count_run, &batch);
      for (auto &r : batch.runs) {
        ASSERT_EQ(r.load(), 1);
      }
    }
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
}

} // namespace
} // namespace xoq::video
