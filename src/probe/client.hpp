// A client of the wire protocol: connects to a screen server (the test
// screen server over loopback TCP, or xoq-screen over its Unix socket),
// sends the app's messages and receives the server's, with timeouts.
#pragma once

#include "common/fd.hpp"
#include "wire/frame_parser.hpp"
#include "wire/records.hpp"
#include "wire/video.hpp"
#include "wire/wire.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace xoq::probe {

using Millis = std::chrono::milliseconds;

struct ReceiveError {
  enum class Kind : std::uint8_t {
    timeout, // nothing complete arrived in time; the client stays usable
    closed,  // the server closed the connection (or reset it)
    failed,  // a read error or an oversized frame; the client is unusable
  };
  Kind kind = Kind::failed;
  std::string message;

  const std::string &text() const { return message; }
  bool timed_out() const { return kind == Kind::timeout; }
  bool closed() const { return kind == Kind::closed; }
};

class Client {
public:
  // 127.0.0.1:`port`. A refused connection fails with the system error text.
  static std::expected<Client, std::string> connect_tcp(std::uint16_t port);
  static std::expected<Client, std::string> connect_unix(const std::string &path);
  // Takes over a connected stream socket.
  explicit Client(UniqueFd fd);

  // One framed message; the whole frame or an error text.
  std::expected<void, std::string> send(std::uint8_t type, std::span<const std::uint8_t> payload);
  std::expected<void, std::string> send(std::uint8_t type, std::string_view payload);
  // Bytes as they are, for malformed input.
  std::expected<void, std::string> send_raw(std::span<const std::uint8_t> bytes);

  std::expected<void, std::string> send_auth(std::string_view token);
  std::expected<void, std::string> send_start(const StartRequest &request);
  std::expected<void, std::string> send_ack(std::uint32_t frame);
  std::expected<void, std::string> send_keyframe();
  std::expected<void, std::string> send_pointer(float x, float y, std::uint8_t buttons);
  std::expected<void, std::string> send_scroll(float dx, float dy);
  std::expected<void, std::string> send_key(std::uint16_t code, bool down, std::uint64_t flags);
  std::expected<void, std::string> send_text(std::string_view text);
  std::expected<void, std::string> send_paste(std::string_view text);

  // The next message, waiting at most `timeout`.
  std::expected<Message, ReceiveError> receive(Millis timeout);
  // The next message of `type`; messages of other types are dropped.
  std::expected<Message, ReceiveError> receive_type(std::uint8_t type, Millis timeout);
  // Succeeds when the server closes within `timeout`; what arrives before
  // is dropped. Fails with a timeout when it does not close.
  std::expected<void, ReceiveError> wait_closed(Millis timeout);

  // Ends our sending direction (the server reads end of stream).
  void shutdown_write();
  int fd() const { return fd_.get(); }

private:
  std::expected<void, ReceiveError> fill(std::chrono::steady_clock::time_point deadline);

  UniqueFd fd_;
  FrameParser parser_{screenFrameLimit};
  std::deque<Message> pending_;
  bool ended_ = false;
};

// A connection that has got its `hello`.
struct Connection {
  Client client;
  Hello hello;
};

// Connects to the test screen server, sends `auth` with `token` and waits
// for `hello`. A server that closes instead reads as a refused token.
std::expected<Connection, std::string>
connect_screen_test(std::uint16_t port, std::string_view token, Millis timeout = Millis{5000});
// Connects to xoq-screen's socket and waits for `hello`.
std::expected<Connection, std::string> connect_screen_socket(const std::string &path,
                                                             Millis timeout = Millis{5000});

// Waits for `hello`; an `error` message or a close becomes an error text.
std::expected<Hello, std::string> receive_hello(Client &client, Millis timeout);

// The payload of a received `video` message, taken apart; an error text when
// it is malformed.
std::expected<VideoPayload, std::string> decode_video(const Message &message);

// The announcement line of the test screen server: {"port":N,"token":"..."}.
struct Announcement {
  std::uint16_t port = 0;
  std::string token;
};
std::expected<Announcement, std::string> parse_announcement(std::string_view line);

} // namespace xoq::probe
