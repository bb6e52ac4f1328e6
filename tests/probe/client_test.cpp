#include "free_port.hpp"
#include "probe/client.hpp"

#include "wire/input.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace xoq::probe {
namespace {

using namespace std::chrono_literals;

// A client with the other end of its socket pair as the "server".
struct Pair {
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server = UniqueFd(sv[0]);
    client.emplace(UniqueFd(sv[1]));
  }
  void serve(const Bytes &bytes) const {
    EXPECT_EQ(::send(server.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  Bytes read_server(std::size_t n) const {
    Bytes b(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(server.get(), b.data() + got, n - got, 0);
      if (r <= 0) {
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    b.resize(got);
    return b;
  }
  UniqueFd server;
  std::optional<Client> client;
};

TEST(Client, ReassemblesSplitFramesAndKeepsTheirOrder) {
  Pair p;
  Bytes stream = Wire::frame(Wire::stats, std::string_view("{}"));
  Bytes second = Wire::frame(Wire::clipboard, std::string_view("abc"));
  stream.insert(stream.end(), second.begin(), second.end());
  p.serve(Bytes(stream.begin(), stream.begin() + 3));
  auto none = p.client->receive(50ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().timed_out());
  p.serve(Bytes(stream.begin() + 3, stream.end()));
  auto a = p.client->receive(1s);
  auto b = p.client->receive(1s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->type, Wire::stats);
  EXPECT_EQ(b->type, Wire::clipboard);
  EXPECT_EQ(b->payload, (Bytes{'a', 'b', 'c'}));
}

TEST(Client, SkipsToTheTypeAskedFor) {
  Pair p;
  p.serve(Wire::frame(Wire::stats, std::string_view("{}")));
  p.serve(Wire::frame(Wire::error, std::string_view("no display")));
  auto e = p.client->receive_type(Wire::error, 1s);
  ASSERT_TRUE(e);
  EXPECT_EQ(decode_text(e->payload), "no display");
  EXPECT_TRUE(p.client->receive_type(Wire::video, 50ms).error().timed_out());
}

TEST(Client, TellsACloseFromATimeoutAndAnOversizedFrame) {
  {
    Pair p;
    p.serve(Bytes{Wire::hello, 10, 0}); // half a header, then the end
    p.server.reset();
    auto m = p.client->receive(1s);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().closed());
    EXPECT_TRUE(p.client->receive(1s).error().closed()) << "and stays closed";
  }
  {
    Pair p;
    p.serve(Bytes{Wire::video, 0x01, 0x00, 0x00, 0x02}); // 32 MiB + 1
    auto m = p.client->receive(1s);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ReceiveError::Kind::failed);
    EXPECT_EQ(m.error().text(), "message of 33554433 bytes: the stream is out of step");
  }
  {
    Pair p;
    p.serve(Wire::frame(Wire::stats, std::string_view("{}")));
    EXPECT_TRUE(p.client->wait_closed(50ms).error().timed_out());
    p.server.reset();
    EXPECT_TRUE(p.client->wait_closed(1s));
  }
}

TEST(Client, FramesTheAppsMessages) {
  Pair p;
  ASSERT_TRUE(p.client->send_ack(0x01020304));
  EXPECT_EQ(p.read_server(9), (Bytes{Wire::ack, 4, 0, 0, 0, 4, 3, 2, 1}));
  ASSERT_TRUE(p.client->send_keyframe());
  EXPECT_EQ(p.read_server(5), (Bytes{Wire::keyframe, 0, 0, 0, 0}));
  ASSERT_TRUE(p.client->send_auth("tok"));
  EXPECT_EQ(p.read_server(8), (Bytes{Wire::auth, 3, 0, 0, 0, 't', 'o', 'k'}));
  p.server.reset();
  auto failed = p.client->send_text(std::string(1 << 20, 'x'));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the server closed the connection");
}

TEST(Client, HelloOrTheReasonThereIsNone) {
  {
    Pair p;
    Hello h;
    h.displays = {Display{1, "Test pattern", 0, 0, 640, 360, 1}};
    h.hostName = "box";
    h.rawEvents = false;
    p.serve(*Wire::json(Wire::hello, h));
    auto got = receive_hello(*p.client, 1s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, h);
  }
  struct Case {
    Bytes served;
    bool close;
    std::string error;
  } cases[] = {
      {Wire::frame(Wire::error, std::string_view("no display")), false, "server error: no display"},
      {Wire::frame(Wire::stats, std::string_view("{}")), false,
       "expected hello, got a message of type 4"},
      {Wire::frame(Wire::hello, std::string_view("{}")), false, "bad hello: missing field"},
      {{}, true, "the server closed the connection without a hello"},
      {{}, false, "no hello from the server"},
  };
  for (const auto &c : cases) {
    Pair p;
    if (!c.served.empty()) {
      p.serve(c.served);
    }
    if (c.close) {
      p.server.reset();
    }
    auto got = receive_hello(*p.client, 100ms);
    ASSERT_FALSE(got) << c.error;
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
  }
}

TEST(Client, RefusedConnectionsFailWithTheSystemText) {
  const std::uint16_t port = free_loopback_port();
  ASSERT_NE(port, 0);
  auto tcp = Client::connect_tcp(port);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error(), "cannot connect to 127.0.0.1:" + std::to_string(port) +
                             ": Connection refused (os error 111)");
  auto unix_socket = Client::connect_unix("/nonexistent/xoq.sock");
  ASSERT_FALSE(unix_socket);
  EXPECT_EQ(unix_socket.error(),
            "cannot connect to /nonexistent/xoq.sock: No such file or directory (os error 2)");
}

TEST(Announcement, ReadsPortAndToken) {
  auto a = parse_announcement(R"({"port":4321,"token":"00ff"})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->port, 4321);
  EXPECT_EQ(a->token, "00ff");
  for (const char *bad : {"", "{}", R"({"port":0,"token":"x"})", R"({"port":70000,"token":"x"})",
                          R"({"port":1})", "port 1"}) {
    EXPECT_FALSE(parse_announcement(bad)) << bad;
  }
}

} // namespace
} // namespace xoq::probe
