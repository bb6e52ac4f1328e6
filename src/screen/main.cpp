// xoq-screen: serves the app one connection at a time on a Unix socket.
#include "screen/environment.hpp"
#include "screen/listener.hpp"
#include "screen/options.hpp"
#include "screen/platform/avcodec_encoder.hpp"
#include "screen/session.hpp"

#if XOQ_SCREEN_X11
#include "screen/platform/x11/x11_environment.hpp"
#else
#include "screen/platform/none_environment.hpp"
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace xoq;
using namespace xoq::screen;

namespace {

// The desktop this build serves.
std::shared_ptr<Environment> desktop_environment() {
#if XOQ_SCREEN_X11
  return x11::make_x11_environment();
#else
  return make_none_environment();
#endif
}

} // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto line = parse_command_line(args, default_socket_path());
  if (!line) {
    std::printf("%s\n", line.error().message.c_str());
    return line.error().status;
  }
  auto desktop = desktop_environment();
  // Nothing on this host can ask the user for permissions; report what a
  // session would find on the desktop itself.
  if (!line->options.testPattern && !desktop->permissions().input()) {
    std::printf("Accessibility not granted yet\n");
  }
  auto listener = listen_on(line->socketPath);
  if (!listener) {
    std::printf("%s\n", listener.error().c_str());
    return 1;
  }
  std::printf("xoq-screen listening on %s%s\n", line->socketPath.c_str(),
              line->options.testPattern ? " (test pattern)" : "");

  const SessionParts parts{
      with_options(std::move(desktop), line->options),
      [](const EncoderSettings &settings) { return create_avcodec_encoder(settings); },
      host_name()};
  std::thread([fd = listener->get(), parts] {
    std::mutex lock;
    std::shared_ptr<Session> current;
    accept_forever(fd, [&](UniqueFd conn) {
      auto session = Session::create(std::move(conn), parts);
      std::shared_ptr<Session> previous;
      {
        std::lock_guard guard(lock);
        previous = std::exchange(current, session);
        // The newest connection wins.
        if (previous) {
          previous->close();
        }
      }
      previous.reset();
      session->run();
    });
  }).detach();
  for (;;) {
    ::pause();
  }
}
