#include "probe/client.hpp"

#include "common/error.hpp"
#include "wire/input.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/core.h>
#include <simdjson.h>

namespace xoq::probe {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

ReceiveError closed_error() {
  return {ReceiveError::Kind::closed, "the server closed the connection"};
}

} // namespace

std::expected<Client, std::string> Client::connect_tcp(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    return std::unexpected(
        fmt::format("cannot connect to 127.0.0.1:{}: {}", port, last_os_error()));
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Client(std::move(fd));
}

std::expected<Client, std::string> Client::connect_unix(const std::string &path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(fmt::format("socket path too long: {}", path));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    return std::unexpected(fmt::format("cannot connect to {}: {}", path, last_os_error()));
  }
  return Client(std::move(fd));
}

Client::Client(UniqueFd fd) : fd_(std::move(fd)) {}

std::expected<void, std::string> Client::send_raw(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) {
        return std::unexpected(closed_error().message);
      }
      return std::unexpected(last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> Client::send(std::uint8_t type,
                                              std::span<const std::uint8_t> payload) {
  return send_raw(Wire::frame(type, payload));
}

std::expected<void, std::string> Client::send(std::uint8_t type, std::string_view payload) {
  return send(type, as_bytes(payload));
}

std::expected<void, std::string> Client::send_auth(std::string_view token) {
  return send(Wire::auth, token);
}

std::expected<void, std::string> Client::send_start(const StartRequest &request) {
  auto framed = Wire::json(Wire::start, request);
  if (!framed) {
    return std::unexpected(framed.error());
  }
  return send_raw(*framed);
}

std::expected<void, std::string> Client::send_ack(std::uint32_t frame) {
  return send(Wire::ack, AckPayload{frame}.encoded());
}

std::expected<void, std::string> Client::send_keyframe() {
  return send(Wire::keyframe, std::span<const std::uint8_t>{});
}

std::expected<void, std::string> Client::send_pointer(float x, float y, std::uint8_t buttons) {
  return send(Wire::pointer, PointerPayload{x, y, buttons}.encoded());
}

std::expected<void, std::string> Client::send_scroll(float dx, float dy) {
  return send(Wire::scroll, ScrollPayload{dx, dy}.encoded());
}

std::expected<void, std::string> Client::send_key(std::uint16_t code, bool down,
                                                  std::uint64_t flags) {
  return send(Wire::key, KeyPayload{code, down, flags}.encoded());
}

std::expected<void, std::string> Client::send_text(std::string_view text) {
  return send(Wire::text, text);
}

std::expected<void, std::string> Client::send_paste(std::string_view text) {
  return send(Wire::paste, text);
}

std::expected<void, ReceiveError> Client::fill(SteadyClock::time_point deadline) {
  if (ended_) {
    return std::unexpected(closed_error());
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<Millis::rep>(left.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(ReceiveError{ReceiveError::Kind::failed, last_os_error()});
    }
    if (ready == 0) {
      return std::unexpected(ReceiveError{ReceiveError::Kind::timeout, "timed out"});
    }
    std::array<std::uint8_t, 65536> buf;
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
      ended_ = true;
      return std::unexpected(closed_error());
    }
    if (n < 0) {
      return std::unexpected(ReceiveError{ReceiveError::Kind::failed, last_os_error()});
    }
    auto frames = parser_.push(std::span(buf.data(), static_cast<std::size_t>(n)));
    if (!frames) {
      ended_ = true;
      return std::unexpected(ReceiveError{ReceiveError::Kind::failed, frames.error().text()});
    }
    for (auto &m : *frames) {
      pending_.push_back(std::move(m));
    }
    if (!pending_.empty()) {
      return {};
    }
  }
}

std::expected<Message, ReceiveError> Client::receive(Millis timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  if (pending_.empty()) {
    if (auto got = fill(deadline); !got) {
      return std::unexpected(got.error());
    }
  }
  Message m = std::move(pending_.front());
  pending_.pop_front();
  return m;
}

std::expected<Message, ReceiveError> Client::receive_type(std::uint8_t type, Millis timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    while (!pending_.empty()) {
      Message m = std::move(pending_.front());
      pending_.pop_front();
      if (m.type == type) {
        return m;
      }
    }
    if (auto got = fill(deadline); !got) {
      return std::unexpected(got.error());
    }
  }
}

std::expected<void, ReceiveError> Client::wait_closed(Millis timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    pending_.clear();
    auto got = fill(deadline);
    if (!got) {
      if (got.error().closed()) {
        return {};
      }
      return std::unexpected(got.error());
    }
  }
}

void Client::shutdown_write() {
  ::shutdown(fd_.get(), SHUT_WR);
}

std::expected<Hello, std::string> receive_hello(Client &client, Millis timeout) {
  auto m = client.receive(timeout);
  if (!m) {
    if (m.error().closed()) {
      return std::unexpected(std::string("the server closed the connection without a hello"));
    }
    if (m.error().timed_out()) {
      return std::unexpected(std::string("no hello from the server"));
    }
    return std::unexpected(m.error().text());
  }
  if (m->type == Wire::error) {
    return std::unexpected(fmt::format("server error: {}", decode_text(m->payload)));
  }
  if (m->type != Wire::hello) {
    return std::unexpected(fmt::format("expected hello, got a message of type {}", m->type));
  }
  auto hello = decode_hello(std::span<const std::uint8_t>(m->payload));
  if (!hello) {
    return std::unexpected(fmt::format("bad hello: {}", hello.error()));
  }
  return *hello;
}

std::expected<Connection, std::string> connect_screen_test(std::uint16_t port,
                                                           std::string_view token, Millis timeout) {
  auto client = Client::connect_tcp(port);
  if (!client) {
    return std::unexpected(client.error());
  }
  if (auto sent = client->send_auth(token); !sent) {
    return std::unexpected(sent.error());
  }
  auto hello = receive_hello(*client, timeout);
  if (!hello) {
    if (hello.error().starts_with("the server closed")) {
      return std::unexpected(std::string("the server closed the connection: bad token?"));
    }
    return std::unexpected(hello.error());
  }
  return Connection{std::move(*client), std::move(*hello)};
}

std::expected<Connection, std::string> connect_screen_socket(const std::string &path,
                                                             Millis timeout) {
  auto client = Client::connect_unix(path);
  if (!client) {
    return std::unexpected(client.error());
  }
  auto hello = receive_hello(*client, timeout);
  if (!hello) {
    return std::unexpected(hello.error());
  }
  return Connection{std::move(*client), std::move(*hello)};
}

std::expected<VideoPayload, std::string> decode_video(const Message &message) {
  if (message.type != Wire::video) {
    return std::unexpected(fmt::format("not a video message (type {})", message.type));
  }
  auto parsed = parse_video_payload(message.payload);
  if (!parsed) {
    return std::unexpected(
        fmt::format("malformed video payload of {} bytes", message.payload.size()));
  }
  if (!split_length_prefixed(parsed->picture)) {
    return std::unexpected(
        fmt::format("frame {}: a NAL unit length runs past the payload", parsed->header.frame));
  }
  return std::move(*parsed);
}

std::expected<Announcement, std::string> parse_announcement(std::string_view line) {
  simdjson::padded_string json(line);
  simdjson::ondemand::parser parser;
  auto bad = [&line] { return std::unexpected(fmt::format("bad announcement: {}", line)); };
  simdjson::ondemand::document doc;
  if (parser.iterate(json).get(doc) != simdjson::SUCCESS) {
    return bad();
  }
  std::uint64_t port = 0;
  std::string_view token;
  if (doc["port"].get_uint64().get(port) != simdjson::SUCCESS || port == 0 || port > 65535) {
    return bad();
  }
  if (doc["token"].get_string().get(token) != simdjson::SUCCESS) {
    return bad();
  }
  return Announcement{static_cast<std::uint16_t>(port), std::string(token)};
}

} // namespace xoq::probe
