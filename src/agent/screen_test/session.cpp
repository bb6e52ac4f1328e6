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
#include <sys/socket.h>
#include <sys/time.h>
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

void set_receive_timeout(int fd, std::chrono::microseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1'000'000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The parser (holding any incomplete remainder) once the first frame was the
// right `auth`; nothing when the app left before completing a frame.
std::expected<std::optional<FrameParser>, std::string> authenticate(int fd, const SessionEnv &env) {
  FrameParser parser(testServerFrameLimit);
  // The whole exchange has one deadline, so trickling bytes cannot hold
  // the only session slot for longer than a silent client could.
  const auto deadline = Clock::now() + env.auth_timeout;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left <= std::chrono::microseconds::zero()) {
      return std::unexpected("no token: " + os_error_text(EAGAIN));
    }
    set_receive_timeout(fd, left);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected("no token: " + last_os_error());
    }
    if (n == 0) {
      return std::optional<FrameParser>{};
    }
    auto frames = parser.push(std::span(buf.data(), static_cast<std::size_t>(n)));
    if (!frames) {
      return std::unexpected(frames.error().text());
    }
    if (frames->empty()) {
      continue;
    }
    const Message &first = frames->front();
    if (first.type != Wire::auth || !tokens_equal(first.payload, env.token)) {
      return std::unexpected(std::string("bad token"));
    }
    set_receive_timeout(fd, std::chrono::microseconds::zero());
    return std::optional<FrameParser>(std::move(parser));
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
      while (item) {
        if (item->end) {
          return {};
        }
        if (auto handled = handle(item->message); !handled) {
          return handled;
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
    const Bytes &payload = **encoded;
    const double production = seconds(env_.now() - started);
    stream_->encoder->delivered();
    if (auto sent = send(Wire::video, payload); !sent) {
      return sent;
    }
    const auto header = VideoHeader::decode(payload);
    sent_at_[header ? header->frame : 0] = env_.now();
    stats_.sent(payload.size(), production);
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

std::expected<void, std::string> run_test_screen_session(UniqueFd &socket, InputLog log,
                                                         TestPatternGenerator pattern,
                                                         const SessionEnv &env,
                                                         std::stop_token stop) {
  UniqueFd dup(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup) {
    return std::unexpected(last_os_error());
  }
  auto parser = authenticate(socket.get(), env);
  if (!parser || !*parser) {
    ::shutdown(socket.get(), SHUT_RDWR);
    if (!parser) {
      return std::unexpected(parser.error());
    }
    return {};
  }
  auto hello = Wire::json(Wire::hello, make_hello(env));
  if (!hello) {
    return std::unexpected(hello.error());
  }
  if (auto sent = write_message(socket.get(), *hello); !sent) {
    ::shutdown(socket.get(), SHUT_RDWR);
    return sent;
  }
  auto channel = std::make_shared<MessageChannel>();
  Serving serving(socket.get(), std::move(log), std::move(pattern), env);
  ReaderThread reader(socket.get(), std::move(dup), std::move(**parser), channel);
  return serving.run(*channel, stop);
}

} // namespace xoq::agent
