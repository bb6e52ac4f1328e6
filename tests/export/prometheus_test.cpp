// The real peers read what xoq-export prints: promtool backfills a full
// store into blocks and a Prometheus started on them answers queries over the
// whole 400 days with the stored values.

#include "common/fd.hpp"
#include "export_process.hpp"
#include "full_store.hpp"
#include "metrics/store.hpp"
#include "probe/free_port.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

namespace xoq::exporter {
namespace {

using test_support::TempDir;

const std::string kPromtool = "/usr/bin/promtool";
const std::string kPrometheus = "/usr/bin/prometheus";
constexpr std::int64_t kEnd = 1'797'660'000;

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

struct HttpResponse {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 GET on the loopback port; status 0 when nothing answers.
HttpResponse http_get(std::uint16_t port, const std::string &target) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    return {};
  }
  std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write_all(fd.get(), request.data(), request.size()) != 0) {
    return {};
  }
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) {
    reply.append(buf, static_cast<std::size_t>(n));
  }
  auto head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.") || head_end == std::string::npos) {
    return {};
  }
  return {std::atoi(reply.c_str() + 9), reply.substr(head_end + 4)};
}

// A Prometheus child on its own port and data folder, killed at the end
// whatever the test did.
class PrometheusChild {
public:
  PrometheusChild(const TempDir &dir, const std::string &data)
      : port_(probe::free_loopback_port()) {
    const std::string config = dir.file("prometheus.yml");
    test_support::write_file(config, "global:\n  scrape_interval: 1m\n");
    pid_ = test_support::start_program({kPrometheus, "--config.file=" + config,
                                        "--storage.tsdb.path=" + data,
                                        "--storage.tsdb.retention.time=500d",
                                        "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                                       dir.path(), dir.file("prometheus.log"));
  }
  ~PrometheusChild() { test_support::stop_process(pid_); }
  PrometheusChild(const PrometheusChild &) = delete;
  PrometheusChild &operator=(const PrometheusChild &) = delete;

  bool ready() const {
    return test_support::wait_until(
        [&] {
          return test_support::process_alive(pid_) && http_get(port_, "/-/ready").status == 200;
        },
        std::chrono::milliseconds(120000), std::chrono::milliseconds(100));
  }
  HttpResponse get(const std::string &target) const { return http_get(port_, target); }

private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// (t, value) pairs of the first series of a query_range answer.
std::vector<std::pair<std::int64_t, double>> first_series(const std::string &body) {
  simdjson::dom::parser parser;
  simdjson::padded_string json(body);
  std::vector<std::pair<std::int64_t, double>> points;
  auto doc = parser.parse(json);
  auto result = doc["data"]["result"].get_array();
  if (result.error() || result.value().size() == 0) {
    return points;
  }
  for (auto point : result.value().at(0)["values"].get_array()) {
    double t = point.at(0).get_double().value();
    std::string_view v = point.at(1).get_string().value();
    points.emplace_back(static_cast<std::int64_t>(t), std::strtod(std::string(v).c_str(), nullptr));
  }
  return points;
}

// Exports the store under dir's HOME with `args` and backfills it into `data`.
::testing::AssertionResult backfill(const TempDir &dir, const std::string &data,
                                    const std::vector<std::string> &args) {
  auto exported = testing::run_export(args, dir.path());
  if (exported.status != 0) {
    return ::testing::AssertionFailure() << "xoq-export: " << exported.err;
  }
  const std::string om = dir.file("export.om");
  test_support::write_file(om, exported.out);
  test_support::RunOptions slow;
  slow.timeout = std::chrono::milliseconds(240000);
  auto blocks = test_support::run_program({kPromtool, "tsdb", "create-blocks-from", "openmetrics",
                                           "--max-block-duration=2400h", om, data},
                                          slow);
  if (blocks.status != 0) {
    return ::testing::AssertionFailure() << "promtool: " << blocks.out << blocks.err;
  }
  return ::testing::AssertionSuccess();
}

TEST(PrometheusBackfill, AFullStoreIsQueryableOverItsWholeHistory) {
  TempDir dir("xoq-prometheus");
  const std::string metrics = dir.file(".xoq/metrics");
  ASSERT_TRUE(bench::write_full_store(metrics, kEnd).has_value());

  // Two hosts of a fleet, one export and one promtool run each, into one
  // data folder (the second host only its 480m tier).
  const std::string data = dir.file("data");
  ASSERT_TRUE(backfill(dir, data, {"--instance", "host-a"}));
  ASSERT_TRUE(backfill(dir, data, {"--instance", "host-b", "--tier", "480m"}));

  PrometheusChild prometheus(dir, data);
  ASSERT_TRUE(prometheus.ready()) << test_support::read_file(dir.file("prometheus.log"));

  auto store = Store::open(metrics);
  ASSERT_TRUE(store.has_value());
  struct Query {
    Tier tier;
    std::string selector;
    double (*field)(const Sample &);
  };
  const std::vector<Query> queries = {
      {Tier::m480, "xoq_cpu_percent{instance=\"host-a\",tier=\"480m\"}",
       [](const Sample &s) { return s.cpu; }},
      {Tier::m480, "xoq_load_average{instance=\"host-a\",tier=\"480m\",window=\"15m\"}",
       [](const Sample &s) { return (*s.load)[2]; }},
      {Tier::m120, "xoq_temperature_celsius{instance=\"host-a\",tier=\"120m\"}",
       [](const Sample &s) { return *s.temp; }},
      {Tier::m1, "xoq_memory_used_bytes{instance=\"host-a\",tier=\"1m\"}",
       [](const Sample &s) { return s.mem_used; }},
  };
  for (const auto &q : queries) {
    SCOPED_TRACE(q.selector);
    auto samples = store->samples(q.tier);
    ASSERT_FALSE(samples.empty());
    const std::int64_t step = tier_spec(q.tier).width;
    auto reply = prometheus.get("/api/v1/query_range?query=" + url_encode(q.selector) +
                                "&start=" + std::to_string(samples.front().t) + "&end=" +
                                std::to_string(samples.back().t) + "&step=" + std::to_string(step));
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto points = first_series(reply.body);
    ASSERT_EQ(points.size(), samples.size()) << reply.body.substr(0, 400);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      ASSERT_EQ(points[i].first, samples[i].t) << i;
      ASSERT_EQ(points[i].second, q.field(samples[i])) << i;
    }
  }
  // Both hosts answer one query, host-b without a 1m series.
  auto hosts = prometheus.get(
      "/api/v1/query?time=" + std::to_string(kEnd) +
      "&query=" + url_encode("count by (instance, tier) (last_over_time(xoq_uptime_seconds[1d]))"));
  ASSERT_EQ(hosts.status, 200);
  auto has = [&](const std::string &host, const std::string &tier) {
    return hosts.body.find("{\"instance\":\"" + host + "\",\"tier\":\"" + tier + "\"}") !=
           std::string::npos;
  };
  EXPECT_TRUE(has("host-a", "1m")) << hosts.body;
  EXPECT_TRUE(has("host-a", "480m")) << hosts.body;
  EXPECT_TRUE(has("host-b", "480m")) << hosts.body;
  EXPECT_FALSE(has("host-b", "1m")) << hosts.body;
  // The oldest 8-hour sample is about 440 days before the newest.
  EXPECT_GT(kEnd - store->samples(Tier::m480).front().t, 400 * 86'400);
}

} // namespace
} // namespace xoq::exporter
