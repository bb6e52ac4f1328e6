// A serial queue: one named thread running the handlers posted to it, in
// order. Stands for the dispatch queues "xoq.session", "xoq.writer" and
// "xoq.pattern".
#pragma once

// A standard header first: asio decides between aligned_alloc and operator
// new by a macro of the standard library's configuration, and a translation
// unit that reached asio before any standard header would pair them
// differently from the others.
#include <cstddef>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace xoq::screen {

class SerialQueue {
  struct Core {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  };

public:
  // A handle that keeps the queue's context alive (not its thread), for
  // posting from threads that may outlive the queue's owner. What is posted
  // after the queue is gone is dropped unrun.
  class Handle {
  public:
    template <typename F> void post(F &&f) const { asio::post(core_->context, std::forward<F>(f)); }

  private:
    friend class SerialQueue;
    explicit Handle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  // Starts the thread, named `label` (truncated to the 15 bytes Linux keeps).
  explicit SerialQueue(std::string label);
  SerialQueue(const SerialQueue &) = delete;
  SerialQueue &operator=(const SerialQueue &) = delete;

  // Shuts down.
  ~SerialQueue();

  // Ends the thread: handlers not yet run are dropped, and when this returns
  // none is running, so objects the handlers use (timers of the context, say)
  // may go. Called from one of the queue's own handlers, the thread ends
  // once that handler returns, so the last owner of a session may drop it on
  // the session's queue. Idempotent; the context stays valid.
  void shutdown();

  template <typename F> void post(F &&f) const { asio::post(core_->context, std::forward<F>(f)); }

  asio::io_context &context() const { return core_->context; }
  Handle handle() const { return Handle(core_); }
  bool onQueue() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

} // namespace xoq::screen
