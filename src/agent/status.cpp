#include "agent/status.hpp"

#include "agent/home.hpp"
#include "agent/output.hpp"
#include "common/fs.hpp"
#include "common/json_writer.hpp"
#include "common/version.hpp"

namespace xoq::agent {

std::string status_json(const Store *store, bool running, const Config &config) {
  JsonWriter w;
  w.begin_object().member("arch", "x86_64").key("config").raw(config_json(config));
  w.key("last_minute");
  auto last = store ? store->last(Tier::M1) : std::nullopt;
  last ? w.value(last->t) : w.null();
  w.key("minutes");
  store ? w.value(static_cast<std::uint64_t>(store->since(Tier::M1, 0).size())) : w.null();
  w.member("os", "linux").member("running", running).member("version", kVersion).end_object();
  return w.take();
}

int status_command() {
  std::string home = home_dir();
  // Only the 1m tier is reported; loading the others would triple the cost.
  auto store = Store::open(join_path(home, "metrics"), {Tier::M1});
  bool running = agent_running(join_path(home, "agent.lock"));
  Config config = load_config();
  print_line(status_json(store ? &*store : nullptr, running, config));
  return 0;
}

} // namespace xoq::agent
