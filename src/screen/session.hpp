// One connection of the app: announces the host, streams the chosen display
// under acknowledgement pacing, passes input to the injector, relays the
// clipboard, reports statistics, and tears itself down when the connection
// ends or a newer one displaces it.
#pragma once

#include "common/fd.hpp"
#include "screen/frame_pump.hpp"
#include "screen/injector.hpp"
#include "screen/options.hpp"
#include "screen/platform/platform.hpp"
#include "screen/serial_queue.hpp"
#include "wire/records.hpp"
#include "wire/wire.hpp"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xoq::screen {

// The one display of test-pattern mode.
Display test_pattern_display();

class Session : public std::enable_shared_from_this<Session> {
  struct Key {
    explicit Key() = default;
  };

public:
  static std::shared_ptr<Session> create(UniqueFd fd, Options options,
                                         std::shared_ptr<const Platform> platform);
  // Only through create.
  Session(Key, UniqueFd fd, Options options, std::shared_ptr<const Platform> platform);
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
  void pollClipboard();

  // The frame pump (frame_pump.cpp).
  void frameArrived(Frame frame, std::uint64_t stream);
  void pump();
  void sent(std::optional<EncoderOutput> output, double began, std::uint64_t stream);
  void acknowledged(std::uint32_t frame);
  void reportStats();

  // Set once, by the first close.
  std::atomic<bool> closed_{false};
  // Shared with the reader and the queued writes; let go at teardown, so the
  // descriptor closes as soon as the last of them is done with it.
  std::shared_ptr<Socket> socket_;
  Options options_;
  std::shared_ptr<const Platform> platform_;
  // Declared before everything that may post to them, so they go last.
  SerialQueue queue_{"xoq.session"};
  SerialQueue writer_{"xoq.writer"};

  // Touched only on `queue_`.
  std::optional<Injector> injector_;
  std::vector<Display> displays_;
  std::optional<Display> current_;
  std::shared_ptr<FrameSource> source_;
  std::shared_ptr<Encoder> encoder_;
  // Counts successful starts; results and frames of an earlier stream carry
  // an older number.
  std::uint64_t stream_ = 0;
  std::optional<Frame> latest_;
  bool encoding_ = false;
  std::int64_t inFlight_ = 0;
  std::uint32_t frameNumber_ = 0;
  bool wantKeyframe_ = true;
  std::map<std::uint32_t, double> sentAt_;
  Counters stats_;
  asio::steady_timer statsTimer_{queue_.context()};
  asio::steady_timer clipboardTimer_{queue_.context()};
  std::chrono::steady_clock::time_point statsDue_;
  std::chrono::steady_clock::time_point clipboardDue_;
};

} // namespace xoq::screen
