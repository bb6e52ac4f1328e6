// A GLib main context served by a thread of its own: D-Bus signals the
// portal back end subscribes to are dispatched there, never on a caller.
#pragma once

#include <glib.h>

#include <functional>
#include <thread>

namespace xoq::portal {

class MainLoop {
public:
  MainLoop();
  MainLoop(const MainLoop &) = delete;
  MainLoop &operator=(const MainLoop &) = delete;
  ~MainLoop();

  // Runs `work` on the loop's thread and returns once it has run; runs it
  // at once when called from that thread.
  void run(const std::function<void()> &work);

  GMainContext *context() const { return context_; }

private:
  GMainContext *context_;
  GMainLoop *loop_;
  std::thread thread_;
};

} // namespace xoq::portal
