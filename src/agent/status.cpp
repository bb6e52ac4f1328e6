#include "agent/status.hpp"

#include "agent/home.hpp"
#include "agent/output.hpp"
#include "common/fs.hpp"
#include "common/json_writer.hpp"
#include "common/version.hpp"
#include "metrics/store.hpp"
#include "metrics/tier_scan.hpp"

namespace xoq::agent {

std::string status_json(const std::optional<MinuteSummary> &minutes, bool running,
                        const Config &config) {
  JsonWriter w;
  w.begin_object().member("arch", "x86_64").key("config").raw(config_json(config));
  w.key("last_minute");
  const bool has_last = minutes && minutes->last_minute;
  has_last ? w.value(*minutes->last_minute) : w.null();
  w.key("minutes");
  minutes ? w.value(minutes->minutes) : w.null();
  w.member("os", "linux").member("running", running).member("version", kVersion).end_object();
  return w.take();
}

std::optional<MinuteSummary> minute_summary(const std::string &folder) {
  // Creating the folder is the only way opening the store fails.
  if (!create_dirs(folder)) {
    return std::nullopt;
  }
  // Only the 1m tier is reported, and only the t of its lines.
  const TierScan scan = TierScan::read(join_path(folder, "1m.jsonl"), LineProof::none);
  MinuteSummary summary;
  if (!scan.lines().empty()) {
    summary.last_minute = scan.lines().back().t;
  }
  summary.minutes = scan.since(0).size();
  return summary;
}

int status_command() {
  std::string home = home_dir();
  auto minutes = minute_summary(join_path(home, "metrics"));
  bool running = agent_running(join_path(home, "agent.lock"));
  Config config = load_config();
  print_line(status_json(minutes, running, config));
  return 0;
}

} // namespace xoq::agent
