#include "screen/platform/portal/main_loop.hpp"

#include <future>

namespace xoq::portal {

MainLoop::MainLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<void> running;
  auto started = running.get_future();
  thread_ = std::thread([this, &running] {
    g_main_context_push_thread_default(context_);
    g_main_context_invoke(
        context_,
        [](gpointer p) {
          static_cast<std::promise<void> *>(p)->set_value();
          return G_SOURCE_REMOVE;
        },
        &running);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  started.wait();
}

MainLoop::~MainLoop() {
  run([this] { g_main_loop_quit(loop_); });
  thread_.join();
  // Sources that were still pending hold references to the context; drain
  // them so their destroy notifies run before it goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void MainLoop::run(const std::function<void()> &work) {
  if (std::this_thread::get_id() == thread_.get_id()) {
    work();
    return;
  }
  struct Call {
    const std::function<void()> *work;
    std::promise<void> done;
  } call{&work, {}};
  auto done = call.done.get_future();
  g_main_context_invoke(
      context_,
      [](gpointer p) {
        auto *c = static_cast<Call *>(p);
        (*c->work)();
        c->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  done.wait();
}

} // namespace xoq::portal
