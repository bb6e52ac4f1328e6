#include "agent/screen_test/session.hpp"

#include "agent/screen_test/frame_pacer.hpp"
#include "agent/screen_test/frame_reader.hpp"
#include "agent/screen_test/message_channel.hpp"
#include "agent/screen_test/stats_window.hpp"
#include "agent/screen_test/token.hpp"
#include "common/error.hpp"
#include "wire/input.hpp"
#include "wire/utf8.hpp"
#include "wire/video.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>

namespace xoq::agent {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using namespace std::chrono_literals;

constexpr std::size_t kMaxInFlight = 2;
constexpr std::uint32_t kSliceBytes = 32'768;
constexpr auto kIdleWait = 50ms;
constexpr auto kClipboardPeriod = 300ms;
constexpr std::size_t kMessagesPerTurn = 256;
constexpr std::size_t kAuthReadBytes = 4096;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::expected<void, std::string> write_message(int fd, std::span<const std::uint8_t> frame) {
  std::size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

} // namespace

AuthCheck::AuthCheck(std::string token) : token_(std::move(token)), parser_(testServerFrameLimit) {}

std::expected<AuthCheck::Step, std::string> AuthCheck::read_from(int fd) {
  std::array<std::uint8_t, kAuthReadBytes> buf;
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
    return Step::more;
  }
  if (n < 0) {
    return std::unexpected("no token: " + last_os_error());
  }
  if (n == 0) {
    return Step::left;
  }
  auto frames = parser_.push(std::span(buf.data(), static_cast<std::size_t>(n)));
  if (!frames) {
    return std::unexpected(frames.error().text());
  }
  if (frames->empty()) {
    return Step::more;
  }
  // Further frames of the same read are dropped; a remainder stays.
  const Message &first = frames->front();
  if (first.type != Wire::auth || !tokens_equal(first.payload, token_)) {
    return std::unexpected(std::string("bad token"));
  }
  return Step::passed;
}

std::string auth_timed_out() {
  return "no token: " + os_error_text(EAGAIN);
}

namespace {

// The parser (holding any incomplete remainder) once the first frame was the
// right `auth`; nothing when the app left before completing a frame.
std::expected<std::optional<FrameParser>, std::string> authenticate(int fd, const SessionEnv &env) {
  AuthCheck check(env.token);
  // The whole exchange has one deadline, so trickling bytes cannot hold
  // the connection for longer than a silent client could.
  const auto deadline = Clock::now() + env.auth_timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      return std::unexpected(auth_timed_out());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      return std::unexpected(auth_timed_out());
    }
    auto step = check.read_from(fd);
    if (!step) {
      return std::unexpected(step.error());
    }
    if (*step == AuthCheck::Step::left) {
      return std::optional<FrameParser>{};
    }
    if (*step == AuthCheck::Step::passed) {
      return std::optional<FrameParser>(std::move(check).parser());
    }
  }
}

Hello make_hello(const SessionEnv &env) {
  Hello h;
  h.version = Wire::version;
  h.displays = {test_display()};
  h.screenRecording = true;
  h.accessibility = true;
  h.hostName = env.host_name;
  h.rawEvents = false;
  return h;
}

// A display measure in points: whole numbers without a fraction.
std::string points(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return fmt::format("{}", static_cast<std::int64_t>(v));
  }
  return fmt::format("{}", v);
}

std::uint32_t output_dimension(double v) {
  std::uint64_t d = 0;
  if (v > 0) {
    d = v >= 65536.0 ? 65536 : static_cast<std::uint64_t>(v);
  }
  if (d < 3) {
    d = 2;
  }
  return static_cast<std::uint32_t>(d & ~std::uint64_t{1});
}

// Owns the reader thread: on leaving, the channel is dropped and the socket
// shut down, so the thread's read returns and the thread is joined.
class ReaderThread {
public:
  ReaderThread(int socket, UniqueFd dup, FrameParser parser,
               std::shared_ptr<MessageChannel> channel)
      : socket_(socket), channel_(channel),
        thread_(read_frames, std::move(dup), std::move(parser), std::move(channel)) {}
  ReaderThread(const ReaderThread &) = delete;
  ReaderThread &operator=(const ReaderThread &) = delete;
  ~ReaderThread() {
    channel_->close_receiving();
    ::shutdown(socket_, SHUT_RDWR);
  }

private:
  int socket_;
  std::shared_ptr<MessageChannel> channel_;
  std::jthread thread_; // joined first, after the shutdown above
};

struct Stream {
  std::unique_ptr<StreamEncoder> encoder;
  FramePacer pacer;
};

// The serving state of one session after `hello`.
class Serving {
public:
  Serving(int socket, InputLog log, TestPatternGenerator pattern, const SessionEnv &env)
      : socket_(socket), log_(std::move(log)), pattern_(std::move(pattern)), env_(env),
        stats_(env.now()), last_clipboard_check_(env.now()) {}

  std::expected<void, std::string> run(MessageChannel &channel, std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto item = channel.pop(wait_time());
      // A flood never empties the channel: after a batch, statistics,
      // clipboard and frames get their turn.
      for (std::size_t handled = 0; item; ++handled) {
        if (item->end) {
          return {};
        }
        if (auto done = handle(item->message); !done) {
          return done;
        }
        if (handled + 1 == kMessagesPerTurn) {
          break;
        }
        item = channel.pop(std::chrono::nanoseconds::zero());
      }
      if (auto done = tick(); !done) {
        return done;
      }
    }
    return {};
  }

private:
  void say(const std::string &line) const {
    if (env_.error_line) {
      env_.error_line(line);
    }
  }

  bool may_produce() const { return stream_ && in_flight_ < kMaxInFlight; }

  std::chrono::nanoseconds wait_time() const {
    if (!may_produce()) {
      return kIdleWait;
    }
    return stream_->pacer.wait(env_.now());
  }

  std::expected<void, std::string> send(std::uint8_t type, std::span<const std::uint8_t> payload) {
    return write_message(socket_, Wire::frame(type, payload));
  }

  std::expected<void, std::string> tick() {
    if (auto sent = check_clipboard(); !sent) {
      return sent;
    }
    if (auto sent = report_stats(); !sent) {
      return sent;
    }
    if (may_produce() && stream_->pacer.due(env_.now())) {
      return produce_frame();
    }
    return {};
  }

  std::expected<void, std::string> check_clipboard() {
    const auto now = env_.now();
    if (now - last_clipboard_check_ < kClipboardPeriod) {
      return {};
    }
    last_clipboard_check_ = now;
    auto text = log_.poll_clipboard();
    if (!text) {
      return {};
    }
    return send(Wire::clipboard, *text);
  }

  std::expected<void, std::string> send(std::uint8_t type, std::string_view text) {
    return write_message(socket_, Wire::frame(type, text));
  }

  std::expected<void, std::string> report_stats() {
    const auto now = env_.now();
    if (!stats_.due(now)) {
      return {};
    }
    const std::uint32_t w = stream_ ? stream_->encoder->width() : 0;
    const std::uint32_t h = stream_ ? stream_->encoder->height() : 0;
    auto framed = Wire::json(Wire::stats, stats_.report(now, w, h));
    if (!framed) {
      return std::unexpected(framed.error());
    }
    return write_message(socket_, *framed);
  }

  std::expected<void, std::string> produce_frame() {
    const TimePoint started = env_.now();
    stream_->pacer.produced(started);
    const auto &pixels = pattern_.next();
    auto encoded =
        stream_->encoder->encode(pixels, TestPatternGenerator::kWidth,
                                 TestPatternGenerator::kHeight, TestPatternGenerator::kStride);
    if (!encoded) {
      say("screen: " + encoded.error());
      return send(Wire::error, encoded.error());
    }
    if (!*encoded) {
      stats_.skipped();
      return {};
    }
    const std::span<const std::uint8_t> message = **encoded;
    const double production = seconds(env_.now() - started);
    stream_->encoder->delivered();
    if (auto sent = write_message(socket_, message); !sent) {
      return sent;
    }
    sent_at_[stream_->encoder->delivered_count()] = env_.now();
    stats_.sent(message.size() - Wire::headerSize, production);
    ++in_flight_;
    return {};
  }

  std::expected<void, std::string> handle(const Message &m) {
    switch (m.type) {
    case Wire::start:
      return start(m.payload);
    case Wire::ack:
      acknowledge(m.payload);
      break;
    case Wire::pointer:
      if (auto p = PointerPayload::decode(m.payload); p && display_) {
        log_.write_line(pointer_line(*display_, *p));
      }
      break;
    case Wire::scroll:
      if (auto s = ScrollPayload::decode(m.payload)) {
        log_.write_line(scroll_line(*s));
      }
      break;
    case Wire::key:
      if (auto k = KeyPayload::decode(m.payload)) {
        log_.write_line(key_line(*k));
      }
      break;
    case Wire::text:
      log_.write_line(text_line(m.payload));
      break;
    case Wire::keyframe:
      if (stream_) {
        stream_->encoder->force_keyframe();
      }
      break;
    case Wire::paste:
      log_.paste(m.payload);
      break;
    default:
      break;
    }
    return {};
  }

  void acknowledge(std::span<const std::uint8_t> payload) {
    auto ack = AckPayload::decode(payload);
    if (!ack) {
      return;
    }
    if (in_flight_ > 0) {
      --in_flight_;
    }
    auto it = sent_at_.find(ack->frame);
    if (it != sent_at_.end()) {
      stats_.acked(seconds(env_.now() - it->second));
      sent_at_.erase(it);
    }
  }

  std::expected<void, std::string> start(std::span<const std::uint8_t> payload) {
    auto request = decode_start_request(payload, StartRules::testServer);
    if (!request) {
      return std::unexpected(request.error());
    }
    const Display display = test_display();
    const double scale = std::clamp(request->scale, 0.1, std::max(display.scale, 1.0));
    EncoderSettings settings;
    settings.width = output_dimension(display.width * scale);
    settings.height = output_dimension(display.height * scale);
    settings.fps = static_cast<std::uint32_t>(std::clamp<std::int64_t>(request->fps, 1, 120));
    settings.kbps = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
        request->bitrateKbps, 100, std::numeric_limits<std::uint32_t>::max()));
    settings.threads = encoder_threads();
    settings.slice_bytes = kSliceBytes;
    auto encoder = env_.make_encoder(settings);
    if (!encoder) {
      return std::unexpected(encoder.error());
    }
    stream_.emplace(Stream{std::move(*encoder), FramePacer(settings.fps, env_.now())});
    display_ = display;
    say(fmt::format("screen: {} {}x{} → {}x{} at {} fps, {} kbps", display.name,
                    points(display.width), points(display.height), settings.width, settings.height,
                    request->fps, request->bitrateKbps));
    sent_at_.clear();
    in_flight_ = 0;
    return {};
  }

  int socket_;
  InputLog log_;
  TestPatternGenerator pattern_;
  const SessionEnv &env_;
  StatsWindow stats_;
  TimePoint last_clipboard_check_;
  std::optional<Stream> stream_;
  std::optional<Display> display_;
  std::map<std::uint32_t, TimePoint> sent_at_;
  std::size_t in_flight_ = 0;
};

} // namespace

Display test_display() {
  return test_pattern_display();
}

std::string host_name_from_environment() {
  for (const char *name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char *value = std::getenv(name);
    if (value != nullptr && is_valid_utf8(value)) {
      return value;
    }
  }
  return "this computer";
}

std::expected<void, std::string> serve_authenticated(UniqueFd &socket, FrameParser parser,
                                                     InputLog log, TestPatternGenerator pattern,
                                                     const SessionEnv &env, std::stop_token stop) {
  UniqueFd dup(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup) {
    ::shutdown(socket.get(), SHUT_RDWR);
    return std::unexpected(last_os_error());
  }
  auto hello = Wire::json(Wire::hello, make_hello(env));
  if (!hello) {
    return std::unexpected(hello.error());
  }
  if (auto sent = write_message(socket.get(), *hello); !sent) {
    ::shutdown(socket.get(), SHUT_RDWR);
    return sent;
  }
  auto channel = std::make_shared<MessageChannel>(env.channel_limits);
  Serving serving(socket.get(), std::move(log), std::move(pattern), env);
  ReaderThread reader(socket.get(), std::move(dup), std::move(parser), channel);
  return serving.run(*channel, stop);
}

std::expected<void, std::string> run_test_screen_session(UniqueFd &socket, InputLog log,
                                                         TestPatternGenerator pattern,
                                                         const SessionEnv &env,
                                                         std::stop_token stop) {
  auto parser = authenticate(socket.get(), env);
  if (!parser || !*parser) {
    ::shutdown(socket.get(), SHUT_RDWR);
    if (!parser) {
      return std::unexpected(parser.error());
    }
    return {};
  }
  return serve_authenticated(socket, std::move(**parser), std::move(log), std::move(pattern), env,
                             stop);
}

} // namespace xoq::agent
