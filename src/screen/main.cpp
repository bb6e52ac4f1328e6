// xoq-screen: serves the app one connection at a time on a Unix socket.
#include "screen/desktop_choice.hpp"
#include "screen/environment.hpp"
#include "screen/listener.hpp"
#include "screen/options.hpp"
#include "screen/platform/avcodec_encoder.hpp"
#include "screen/session.hpp"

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

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto line = parseCommandLine(args, defaultSocketPath());
  if (!line) {
    std::printf("%s\n", line.error().message.c_str());
    return line.error().status;
  }
  auto chosen = chooseDesktop(line->desktop);
  if (!chosen) {
    std::printf("%s\n", chosen.error().c_str());
    return 1;
  }
  std::printf("%s\n", chosen->line.c_str());
  auto desktop = std::move(chosen->environment);
  // Nothing on this host can ask the user for permissions; report what a
  // session would find on the desktop itself.
  if (!line->options.testPattern && !desktop->permissions().input()) {
    std::printf("Accessibility not granted yet\n");
  }
  auto listener = listenOn(line->socketPath);
  if (!listener) {
    std::printf("%s\n", listener.error().c_str());
    return 1;
  }
  std::printf("xoq-screen listening on %s%s\n", line->socketPath.c_str(),
              line->options.testPattern ? " (test pattern)" : "");

  const SessionParts parts{
      withOptions(std::move(desktop), line->options),
      [](const EncoderSettings &settings) { return createAvcodecEncoder(settings); }, hostName()};
  std::thread([fd = listener->get(), parts] {
    std::mutex lock;
    std::shared_ptr<Session> current;
    acceptForever(fd, [&](UniqueFd conn) {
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
