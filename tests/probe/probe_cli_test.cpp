// The xoq-probe program against the real test screen server and against
// small stand-in servers that misbehave.
#include "agent/screen_test/test_pattern.hpp"
#include "free_port.hpp"
#include "probe/child_process.hpp"
#include "probe/client.hpp"
#include "probe/decoder.hpp"
#include "support/temp_dir.hpp"

#include "common/fd.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

namespace xoq::probe {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

struct ProbeResult {
  int status = -1;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

ProbeResult run_probe_program(std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {std::string(XOQ_BIN_DIR) + "/xoq-probe"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto c = ChildProcess::spawn(o);
  EXPECT_TRUE(c) << c.error();
  if (!c) {
    return {};
  }
  ProbeResult r;
  auto status = c->wait_exit(120s);
  EXPECT_TRUE(status) << "xoq-probe did not end";
  r.status = status ? *status : c->kill_and_wait(SIGKILL);
  // The output ends with the process; wait for the last lines to be read.
  (void)c->wait_for_line(
      Stream::out, [](const std::string &) { return false; }, 5s);
  (void)c->wait_for_line(
      Stream::err, [](const std::string &) { return false; }, 5s);
  r.out = c->lines(Stream::out);
  r.err = c->lines(Stream::err);
  return r;
}

int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProbeProgram, StreamsFromASpawnedServerIntoAFileAndASnapshot) {
  test_support::TempDir dir("xoq-probe");
  const std::string out = dir.path() + "/stream.h264";
  const std::string png = dir.path() + "/frame.png";
  auto r = run_probe_program({"--spawn", "--agent", std::string(XOQ_BIN_DIR) + "/xoq-agent",
                              "--fps", "60", "--scale", "0.5", "--frames", "20", "--keyframe",
                              "--decode", "--out", out, "--snapshot", png, "--input-log",
                              dir.path() + "/in.log", "--pointer", "0.5,0.25,1"});
  ASSERT_EQ(exit_code(r.status), 0) << (r.err.empty() ? "" : r.err.back());
  ASSERT_EQ(r.out.size(), 2u);

  simdjson::dom::parser parser;
  simdjson::dom::element hello = parser.parse(r.out[0]);
  EXPECT_EQ(std::string_view(hello["displays"].at(0)["name"]), "Test pattern");
  simdjson::dom::parser summary_parser;
  simdjson::dom::element summary = summary_parser.parse(r.out[1]);
  EXPECT_EQ(std::uint64_t(summary["frames"]), 20u);
  EXPECT_EQ(std::uint64_t(summary["decoded"]), 20u);
  EXPECT_GE(std::uint64_t(summary["keyframes"]), 2u) << "the first and the requested one";
  EXPECT_EQ(std::string_view(summary["codec"]), "H.264");
  EXPECT_EQ(std::uint64_t(summary["width"]), 320u);
  EXPECT_EQ(std::uint64_t(summary["height"]), 180u);
  EXPECT_GT(double(summary["fps"]), 0);
  for (const char *key : {"stats", "encodeMsMedian", "ackMsMedian", "ackMsP99"}) {
    EXPECT_FALSE(summary[key].error()) << key;
  }

  // An independent reader takes the stream file.
  SpawnOptions ffprobe;
  ffprobe.argv = {"/usr/bin/ffprobe",
                  "-v",
                  "error",
                  "-count_frames",
                  "-show_entries",
                  "stream=codec_name,width,height,nb_read_frames",
                  "-of",
                  "csv=p=0",
                  out};
  auto f = ChildProcess::spawn(ffprobe);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->next_line(Stream::out, 60s), "h264,320,180,20");

  // The snapshot is the last frame: pattern picture 19 (nothing is skipped
  // at this bit rate), within the codec's error.
  auto picture = read_png(png);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, 320);
  EXPECT_EQ(picture->height, 180);
  const auto want = agent::TestPatternGenerator::colour(19);
  const auto got = picture->at(100, 100);
  EXPECT_NEAR(got.red, want.red, 12);
  EXPECT_NEAR(got.green, want.green, 12);
  EXPECT_NEAR(got.blue, want.blue, 12);
}

TEST(ProbeProgram, StopsAcknowledgingToShowThePacing) {
  auto r = run_probe_program({"--spawn", "--agent", std::string(XOQ_BIN_DIR) + "/xoq-agent",
                              "--fps", "30", "--scale", "0.25", "--no-ack", "--seconds", "1.5"});
  ASSERT_EQ(exit_code(r.status), 0) << (r.err.empty() ? "" : r.err.back());
  ASSERT_EQ(r.out.size(), 2u);
  simdjson::dom::parser parser;
  simdjson::dom::element summary = parser.parse(r.out[1]);
  EXPECT_EQ(std::uint64_t(summary["frames"]), 2u);
}

// Accepts one connection on a Unix socket and plays a script on it.
class StandInServer {
public:
  explicit StandInServer(std::function<void(int)> script) {
    path_ = dir_.path() + "/s.sock";
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::thread([this, script = std::move(script)] {
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c) {
        script(c.get());
      }
    });
  }
  ~StandInServer() { thread_.join(); }
  const std::string &path() const { return path_; }

  static void send_frame(int fd, const Bytes &frame) {
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  static void send_hello(int fd) {
    Hello h;
    h.displays = {Display{1, "Test pattern", 0, 0, 640, 360, 1}};
    h.hostName = "stand-in";
    send_frame(fd, *Wire::json(Wire::hello, h));
  }

private:
  test_support::TempDir dir_{"xoq-probe"};
  std::string path_;
  UniqueFd listener_;
  std::thread thread_;
};

TEST(ProbeProgram, FailsWithOneClearLine) {
  const std::uint16_t free_port = free_loopback_port();
  ASSERT_NE(free_port, 0);
  auto refused = run_probe_program({"--port", std::to_string(free_port), "--token", "x"});
  EXPECT_EQ(exit_code(refused.status), 1);
  ASSERT_EQ(refused.err.size(), 1u);
  EXPECT_EQ(refused.err[0], "xoq-probe: cannot connect to 127.0.0.1:" + std::to_string(free_port) +
                                ": Connection refused (os error 111)");

  {
    StandInServer closes([](int fd) {
      StandInServer::send_hello(fd);
      char b[256];
      (void)::read(fd, b, sizeof b); // the start, then the close
    });
    auto r = run_probe_program({"--socket", closes.path(), "--frames", "5"});
    EXPECT_EQ(exit_code(r.status), 1);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), "xoq-probe: the server closed the connection");
    EXPECT_EQ(r.out.size(), 1u) << "the hello was printed";
  }
  {
    StandInServer errs([](int fd) {
      StandInServer::send_hello(fd);
      StandInServer::send_frame(fd, Wire::frame(Wire::error, std::string_view("no display")));
      char b[256];
      while (::read(fd, b, sizeof b) > 0) {
      }
    });
    auto r = run_probe_program({"--socket", errs.path(), "--frames", "5"});
    EXPECT_EQ(exit_code(r.status), 1);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), "xoq-probe: server error: no display");
  }
  auto usage = run_probe_program({"--fps", "30"});
  EXPECT_EQ(exit_code(usage.status), 2);
  ASSERT_EQ(usage.err.size(), 2u);
  EXPECT_EQ(usage.err[0], "xoq-probe: give one of --port with --token, --spawn, or --socket");
  EXPECT_TRUE(usage.err[1].starts_with("usage: xoq-probe "));
}

TEST(ProbeProgram, ABadTokenIsNamedAsSuch) {
  test_support::TempDir dir("xoq-probe");
  SpawnOptions o;
  o.argv = {std::string(XOQ_BIN_DIR) + "/xoq-agent", "screen-test"};
  o.env = {{"HOME", dir.path()}};
  auto server = ChildProcess::spawn(o);
  ASSERT_TRUE(server) << server.error();
  auto line = server->next_line(Stream::out, 10s);
  ASSERT_TRUE(line) << line.error();
  auto a = parse_announcement(*line);
  ASSERT_TRUE(a);
  auto r = run_probe_program(
      {"--port", std::to_string(a->port), "--token", "ffffffffffffffffffffffffffffffff"});
  EXPECT_EQ(exit_code(r.status), 1);
  ASSERT_EQ(r.err.size(), 1u);
  EXPECT_EQ(r.err[0], "xoq-probe: the server closed the connection: bad token?");
}

} // namespace
} // namespace xoq::probe
