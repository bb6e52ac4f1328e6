#include "agent/screen_test/screen_test.hpp"

#include "agent/screen_test/listener.hpp"
#include "agent/screen_test/token.hpp"
#include "common/fd.hpp"
#include "common/json_writer.hpp"

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace xoq::agent {
namespace {

void error_line(const std::string &line) {
  std::string out = line + "\n";
  (void)write_all(STDERR_FILENO, out.data(), out.size());
}

} // namespace

int screen_test_command(const std::optional<std::string> &input_log) {
  ListenerConfig config;
  if (input_log) {
    config.input_log_path = *input_log;
    config.clipboard_path = *input_log + ".clipboard";
  }
  auto listener = open_loopback_listener();
  if (!listener) {
    error_line(listener.error());
    return 1;
  }
  auto token = fresh_token();
  if (!token) {
    error_line(token.error());
    return 1;
  }
  config.session.token = *token;
  config.session.host_name = host_name_from_environment();
  config.session.make_encoder = software_encoder_factory();
  config.session.error_line = error_line;

  std::jthread serving([&config, fd = listener->fd.get()](std::stop_token stop) {
    serve_test_screen(fd, config, stop);
  });

  JsonWriter announcement;
  announcement.begin_object().member("port", std::uint32_t{listener->port}).member("token", *token);
  announcement.end_object();
  std::string line = announcement.take() + "\n";
  (void)write_all(STDOUT_FILENO, line.data(), line.size());

  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

} // namespace xoq::agent
