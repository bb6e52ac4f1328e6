// One connection of the app: announces the host, streams the chosen display
// under acknowledgement pacing, passes input to the injector, relays the
// clipboard, reports statistics, and tears itself down when the connection
// ends or a newer one displaces it.
#pragma once

#include "common/fd.hpp"
#include "screen/backlog.hpp"
#include "screen/frame_pump.hpp"
#include "screen/platform/encoder.hpp"
#include "screen/platform/environment.hpp"
#include "screen/platform/input_sink.hpp"
#include "screen/serial_queue.hpp"
#include "wire/records.hpp"
#include "wire/wire.hpp"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xoq::screen {

using EncoderFactory =
    std::function<std::expected<std::unique_ptr<Encoder>, std::string>(const EncoderSettings &)>;

// What every session of the process is made with.
struct SessionParts {
  // The desktop as the options shape it (test pattern, dry run); lives as
  // long as the process.
  std::shared_ptr<Environment> environment;
  EncoderFactory encoder;
  std::string hostName;
};

class Session : public std::enable_shared_from_this<Session> {
  struct Key {
    explicit Key() = default;
  };

public:
  static std::shared_ptr<Session> create(UniqueFd fd, SessionParts parts);
  // Only through create.
  Session(Key, UniqueFd fd, SessionParts parts);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Sends `hello`, starts the timers and the reader; returns at once.
  void run();

  // Idempotent; from any thread. The socket is shut down at once (waking the
  // reader, and the peer sees the end); timers, capture, encoder and
  // injector are let go on the session's queue before close returns.
  void close();

private:
  struct Socket {
    UniqueFd fd;
    std::atomic<bool> closed{false};
  };

  static void writeWhole(const Socket &socket, const Bytes &frame);
  bool closed() const { return closed_.load(); }
  void announce();
  void startReader();
  void teardown();
  void handle(std::uint8_t type, Bytes payload);
  void start(const StartRequest &request);
  std::shared_ptr<FrameSource> makeSource(const Display &display, const StartRequest &request);
  void startCapture(std::uint64_t stream);
  std::string permissionHint(const std::string &failure) const;
  void send(Bytes frame);
  void sendError(std::string_view text);
  void armStatsTimer();
  void armClipboardTimer();
  void armRefineTimer();
  void pollClipboard();

  // Carries out what the pump asks for, in order.
  void apply(FramePump::Actions actions);
  void encode(FramePump::Encode job);
  // Tells the pump whether the writer is behind.
  void checkWriter();

  // Set once, by the first close.
  std::atomic<bool> closed_{false};
  // Shared with the reader and the queued writes; let go at teardown, so the
  // descriptor closes as soon as the last of them is done with it.
  std::shared_ptr<Socket> socket_;
  // Shared with the reader and with the handlers it posts.
  std::shared_ptr<InputBacklog> inputBacklog_ = std::make_shared<InputBacklog>();
  // Shared with the queued writes.
  std::shared_ptr<WriterBacklog> writerBacklog_ = std::make_shared<WriterBacklog>();
  SessionParts parts_;
  // Declared before everything that may post to them, so they go last.
  SerialQueue queue_{"xoq.session"};
  SerialQueue writer_{"xoq.writer"};

  // Touched only on `queue_`.
  std::unique_ptr<InputSink> input_;
  std::vector<Display> displays_;
  std::optional<Display> current_;
  std::shared_ptr<FrameSource> source_;
  std::shared_ptr<Encoder> encoder_;
  FramePump pump_;
  asio::steady_timer statsTimer_{queue_.context()};
  asio::steady_timer clipboardTimer_{queue_.context()};
  asio::steady_timer refineTimer_{queue_.context()};
  std::chrono::steady_clock::time_point statsDue_;
  std::chrono::steady_clock::time_point clipboardDue_;
};

} // namespace xoq::screen
