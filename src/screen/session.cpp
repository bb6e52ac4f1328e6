#include "screen/session.hpp"

#include "screen/injector.hpp"
#include "screen/uptime.hpp"
#include "wire/frame_parser.hpp"
#include "wire/input.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <variant>

namespace xoq::screen {
namespace {

constexpr auto statsPeriod = std::chrono::milliseconds(1000);
constexpr auto clipboardPeriod = std::chrono::milliseconds(300);
// How long a displacing connection waits for the old session to let go of
// capture and encoder.
constexpr auto teardownWait = std::chrono::seconds(5);
constexpr std::size_t readChunk = 65536;
constexpr int maxVideoSide = std::numeric_limits<std::uint16_t>::max();

// A capture size from a display side and a scale: truncated, even, at least 2.
int captureSide(double points, double scale) {
  const double pixels = points * scale;
  if (!(pixels >= 2)) {
    return 2;
  }
  const double capped = std::min(pixels, static_cast<double>(std::numeric_limits<int>::max() - 1));
  const int whole = static_cast<int>(capped);
  return std::max(2, whole - whole % 2);
}

// The next firing of a repeating timer; after a stall it goes on from now
// instead of firing a burst to catch up.
std::chrono::steady_clock::time_point nextDue(std::chrono::steady_clock::time_point due,
                                              std::chrono::milliseconds period) {
  const auto now = std::chrono::steady_clock::now();
  due += period;
  return due + period < now ? now : due;
}

template <typename... F> struct Overloaded : F... { using F::operator()...; };

int clampFps(std::int64_t fps) {
  return static_cast<int>(std::min<std::int64_t>(fps, std::numeric_limits<int>::max()));
}

} // namespace

// The rest of a message is dropped, without a report, once a write fails.
void Session::writeWhole(const Socket &socket, const Bytes &frame) {
  const std::uint8_t *p = frame.data();
  std::size_t left = frame.size();
  while (left > 0 && !socket.closed) {
    const ssize_t n = ::send(socket.fd.get(), p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::shared_ptr<Session> Session::create(UniqueFd fd, SessionParts parts) {
  return std::make_shared<Session>(Key{}, std::move(fd), std::move(parts));
}

Session::Session(Key, UniqueFd fd, SessionParts parts)
    : socket_(std::make_shared<Socket>()), parts_(std::move(parts)) {
  socket_->fd = std::move(fd);
}

Session::~Session() {
  inputBacklog_->close();
  // Wakes a write blocked on a peer that does not read.
  if (socket_) {
    socket_->closed = true;
    ::shutdown(socket_->fd.get(), SHUT_RDWR);
  }
  // No handler runs while the members go.
  queue_.shutdown();
  writer_.shutdown();
}

void Session::run() {
  queue_.post([self = shared_from_this()] { self->announce(); });
  startReader();
}

void Session::announce() {
  if (closed()) {
    return;
  }
  // Made here rather than at creation: the dry-run log is emptied only once
  // the displaced session can no longer write to it.
  Environment &environment = *parts_.environment;
  input_ = sessionInput(environment);
  displays_ = environment.displays();
  Hello hello;
  hello.displays = displays_;
  hello.screenRecording = environment.permissions().screenCapture();
  hello.accessibility = environment.permissions().input();
  hello.hostName = parts_.hostName;
  // Serialized platform events cannot be rebuilt on this host.
  hello.rawEvents = false;
  if (auto frame = Wire::json(Wire::hello, hello)) {
    send(std::move(*frame));
  }
  const auto now = std::chrono::steady_clock::now();
  statsDue_ = now + statsPeriod;
  clipboardDue_ = now;
  armStatsTimer();
  armClipboardTimer();
}

void Session::startReader() {
  std::thread([weak = weak_from_this(), socket = socket_, backlog = inputBacklog_,
               queue = queue_.handle()] {
    pthread_setname_np(pthread_self(), "xoq.reader");
    FrameParser parser(screenFrameLimit);
    std::vector<std::uint8_t> buffer(readChunk);
    bool room = true;
    while (room && !socket->closed) {
      const ssize_t n = ::read(socket->fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      auto messages = parser.push(std::span(buffer.data(), static_cast<std::size_t>(n)));
      if (!messages) {
        break;
      }
      for (auto &m : *messages) {
        room = backlog->waitForRoom();
        if (!room) {
          break;
        }
        const std::size_t size = m.payload.size();
        backlog->added(size);
        queue.post([weak, backlog, size, type = m.type, payload = std::move(m.payload)]() mutable {
          if (auto self = weak.lock()) {
            self->handle(type, std::move(payload));
          }
          backlog->handled(size);
        });
      }
    }
    queue.post([weak] {
      if (auto self = weak.lock()) {
        self->close();
      }
    });
  }).detach();
}

void Session::close() {
  // Only the first caller goes on, so `socket_` is touched by one thread.
  if (closed_.exchange(true)) {
    return;
  }
  socket_->closed = true;
  ::shutdown(socket_->fd.get(), SHUT_RDWR);
  inputBacklog_->close();
  if (queue_.onQueue()) {
    teardown();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  queue_.post([self = shared_from_this(), done] {
    self->teardown();
    done->set_value();
  });
  finished.wait_for(teardownWait);
}

void Session::teardown() {
  statsTimer_.cancel();
  clipboardTimer_.cancel();
  refineTimer_.cancel();
  if (source_) {
    source_->stop();
  }
  source_.reset();
  encoder_.reset();
  pump_.ended();
  // Lets the back end release whatever the app left pressed.
  input_.reset();
  socket_.reset();
}

void Session::send(Bytes frame) {
  if (closed()) {
    return;
  }
  writerBacklog_->added(frame.size());
  writer_.post([socket = socket_, backlog = writerBacklog_, weak = weak_from_this(),
                queue = queue_.handle(), frame = std::move(frame)] {
    writeWhole(*socket, frame);
    if (backlog->written(frame.size())) {
      queue.post([weak] {
        if (auto self = weak.lock(); self && !self->closed()) {
          self->checkWriter();
        }
      });
    }
  });
}

void Session::checkWriter() {
  apply(pump_.writerBehind(writerBacklog_->watch(), uptimeSeconds()));
}

void Session::sendError(std::string_view text) {
  send(Wire::frame(Wire::error, text));
}

void Session::handle(std::uint8_t type, Bytes payload) {
  // Messages queued before a close are dropped: a closed session neither
  // streams nor injects again.
  if (closed()) {
    return;
  }
  switch (type) {
  case Wire::start: {
    auto request = decode_start_request(payload, StartRules::screen);
    if (!request) {
      sendError("bad start request");
      return;
    }
    start(*request);
    return;
  }
  case Wire::ack:
    if (auto ack = AckPayload::decode(payload)) {
      apply(pump_.acknowledged(ack->frame, uptimeSeconds()));
    }
    return;
  case Wire::pointer:
    if (auto p = PointerPayload::decode(payload); p && current_ && input_) {
      input_->pointer(*current_, p->x, p->y, p->buttons);
    }
    return;
  case Wire::scroll:
    if (auto s = ScrollPayload::decode(payload); s && input_) {
      input_->scroll(s->dx, s->dy);
    }
    return;
  case Wire::key:
    if (auto k = KeyPayload::decode(payload); k && input_) {
      input_->key(k->code, k->down, k->flags);
    }
    return;
  case Wire::text:
    if (input_) {
      input_->text(decode_text(payload));
    }
    return;
  case Wire::keyframe:
    pump_.keyframeRequested();
    return;
  case Wire::paste:
    if (input_) {
      input_->paste(decode_text(payload));
    }
    return;
  case Wire::rawEvent:
    if (input_) {
      input_->raw(payload);
    }
    return;
  default:
    return;
  }
}

std::shared_ptr<FrameSource> Session::makeSource(const Display &display,
                                                 const StartRequest &request) {
  const int fps = clampFps(request.fps);
  // Never finer than the display's own pixels, never coarser than 0.1.
  const double asked = request.scale > 0.1 ? request.scale : 0.1;
  const double scale = std::min(display.scale, asked);
  return parts_.environment->screenSource(display, captureSide(display.width, scale),
                                          captureSide(display.height, scale), fps);
}

void Session::start(const StartRequest &request) {
  // A frame rate below 1 has no timer period or frame interval; refused
  // before anything changes, like an undecodable request.
  if (request.fps < 1) {
    sendError("bad start request: fps must be at least 1");
    return;
  }
  if (source_) {
    source_->stop();
    // Whatever the stopped stream still delivers or encodes is stale now,
    // even if this start fails.
    pump_.stopped();
  }
  if (displays_.empty()) {
    sendError("no display");
    return;
  }
  current_ = displays_.front();
  for (const auto &d : displays_) {
    if (d.id == request.display) {
      current_ = d;
      break;
    }
  }
  auto source = makeSource(*current_, request);
  if (source->width() > maxVideoSide || source->height() > maxVideoSide) {
    sendError(fmt::format("a stream of {}x{} does not fit the video header", source->width(),
                          source->height()));
    return;
  }
  auto encoder = parts_.encoder(EncoderSettings{source->width(), source->height(), request.fps,
                                                request.bitrateKbps, request.hevc});
  if (!encoder) {
    sendError(encoder.error());
    return;
  }
  encoder_ = std::move(*encoder);
  source_ = std::move(source);
  pump_.started(StreamShape{encoder_->hevc(), encoder_->width(), encoder_->height()},
                RefinementSettings{.bitrateKbps = request.bitrateKbps, .fps = request.fps});
  startCapture(pump_.stream());
}

void Session::startCapture(std::uint64_t stream) {
  auto queue = queue_.handle();
  auto weak = weak_from_this();
  FrameDeliver deliver = [weak, queue, stream](Frame frame) {
    queue.post([weak, stream, frame = std::move(frame)]() mutable {
      if (auto self = weak.lock()) {
        self->apply(self->pump_.frameArrived(stream, std::move(frame), uptimeSeconds()));
      }
    });
  };
  SourceStopped stopped = [weak, queue](std::string text) {
    queue.post([weak, text = std::move(text)] {
      if (auto self = weak.lock(); self && !self->closed()) {
        self->sendError(text);
      }
    });
  };
  std::thread([source = source_, deliver = std::move(deliver), stopped = std::move(stopped), weak,
               queue]() mutable {
    pthread_setname_np(pthread_self(), "xoq.capstart");
    auto started = source->start(std::move(deliver), std::move(stopped));
    if (started) {
      return;
    }
    queue.post([weak, failure = std::move(started.error())] {
      if (auto self = weak.lock(); self && !self->closed()) {
        self->sendError(self->permissionHint(failure));
      }
    });
  }).detach();
}

std::string Session::permissionHint(const std::string &failure) const {
  if (Permissions &permissions = parts_.environment->permissions(); !permissions.screenCapture()) {
    return permissions.captureHint();
  }
  return "screen capture failed: " + failure;
}

void Session::armStatsTimer() {
  statsTimer_.expires_at(statsDue_);
  statsTimer_.async_wait([weak = weak_from_this()](const std::error_code &ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed()) {
      return;
    }
    // A peer that does not read gets no reports piling up for it; the
    // window is over all the same.
    const AgentStats report = self->pump_.report();
    if (auto frame = Wire::json(Wire::stats, report); frame && !self->writerBacklog_->behind()) {
      self->send(std::move(*frame));
    }
    self->statsDue_ = nextDue(self->statsDue_, statsPeriod);
    self->armStatsTimer();
  });
}

void Session::armClipboardTimer() {
  clipboardTimer_.expires_at(clipboardDue_);
  clipboardTimer_.async_wait([weak = weak_from_this()](const std::error_code &ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed()) {
      return;
    }
    self->pollClipboard();
    self->clipboardDue_ = nextDue(self->clipboardDue_, clipboardPeriod);
    self->armClipboardTimer();
  });
}

void Session::pollClipboard() {
  // While the writer is behind a change waits on the clipboard, and the
  // poll after it catches up sends the contents then.
  if (closed() || !input_ || writerBacklog_->behind()) {
    return;
  }
  if (auto text = input_->copiedText()) {
    send(Wire::frame(Wire::clipboard, *text));
  }
}

void Session::apply(FramePump::Actions actions) {
  // A visit, so that an action added to the pump cannot go unhandled here.
  bool sent = false;
  for (auto &action : actions) {
    std::visit(Overloaded{[&](FramePump::Encode &job) { encode(std::move(job)); },
                          [&](FramePump::Send &message) {
                            send(std::move(message.message));
                            sent = true;
                          }},
               action);
  }
  if (sent) {
    checkWriter();
  }
  armRefineTimer();
}

// A resting picture is refined on the pump's schedule, not on an event.
void Session::armRefineTimer() {
  const std::optional<double> at = pump_.wakeAt();
  if (!at || closed()) {
    refineTimer_.cancel();
    return;
  }
  using namespace std::chrono;
  refineTimer_.expires_at(
      steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double>(*at))));
  refineTimer_.async_wait([weak = weak_from_this()](const std::error_code &ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed()) {
      return;
    }
    self->apply(self->pump_.tick(uptimeSeconds()));
  });
}

void Session::encode(FramePump::Encode job) {
  EncodeDone done = [weak = weak_from_this(), queue = queue_.handle(),
                     stream = job.stream](std::optional<EncoderOutput> output) {
    queue.post([weak, stream, output = std::move(output)]() mutable {
      if (auto self = weak.lock()) {
        self->apply(self->pump_.encoded(stream, std::move(output), uptimeSeconds()));
      }
    });
  };
  if (job.refineTo) {
    encoder_->refine(std::move(job.frame), job.ptsMicros, *job.refineTo, job.keyframe,
                     std::move(done));
    return;
  }
  encoder_->encode(std::move(job.frame), job.ptsMicros, job.keyframe, std::move(done));
}

} // namespace xoq::screen
