#include "screen/serial_queue.hpp"

#include <pthread.h>

namespace xoq::screen {

SerialQueue::SerialQueue(std::string label) : core_(std::make_shared<Core>()) {
  thread_ = std::thread([core = core_, label = std::move(label)] {
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    core->context.run();
  });
}

SerialQueue::~SerialQueue() {
  shutdown();
}

void SerialQueue::shutdown() {
  core_->work.reset();
  core_->context.stop();
  if (!thread_.joinable()) {
    return;
  }
  if (onQueue()) {
    // The thread holds its own reference to the context and leaves run()
    // once the current handler returns.
    thread_.detach();
    return;
  }
  thread_.join();
}

} // namespace xoq::screen
