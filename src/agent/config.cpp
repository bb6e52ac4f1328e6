#include "agent/config.hpp"

#include "agent/home.hpp"
#include "agent/output.hpp"
#include "common/fs.hpp"
#include "common/json_writer.hpp"
#include "common/read_file.hpp"
#include "common/replace_file.hpp"

#include <fmt/format.h>
#include <simdjson.h>
#include <unordered_set>

namespace xoq::agent {

namespace {

constexpr std::string_view kConfigFile = "agent.json";
// A real agent.json is tens of bytes; anything far longer is not one.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

std::optional<bool> switch_value(std::string_view v) {
  if (v == "on" || v == "true") {
    return true;
  }
  if (v == "off" || v == "false") {
    return false;
  }
  return std::nullopt;
}

// Applies one option value to `field`; false (after the message) when the
// value is not a switch word.
bool apply_option(const std::optional<std::string> &value, bool &field) {
  if (!value) {
    return true;
  }
  auto b = switch_value(*value);
  if (!b) {
    print_error_line(fmt::format("expected on or off, got {}", *value));
    return false;
  }
  field = *b;
  return true;
}

} // namespace

std::optional<Config> parse_config(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::object object;
  if (parser.parse(padded).get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  Config config;
  std::unordered_set<std::string_view> seen;
  for (auto [key, value] : object) {
    if (!seen.insert(key).second) {
      return std::nullopt;
    }
    bool *field = key == "monitoring"       ? &config.monitoring
                  : key == "remote_control" ? &config.remote_control
                                            : nullptr;
    if (field && value.get_bool().get(*field) != simdjson::SUCCESS) {
      return std::nullopt;
    }
  }
  return config;
}

Config load_config_file(const std::string &path) {
  auto text = read_file(path, kMaxConfigBytes);
  if (!text || text->size() > kMaxConfigBytes) {
    return {};
  }
  return parse_config(*text).value_or(Config{});
}

Config load_config() {
  return load_config_file(join_path(home_dir(), std::string(kConfigFile)));
}

std::string config_file_text(const Config &config) {
  return fmt::format("{{\n  \"monitoring\": {},\n  \"remote_control\": {}\n}}", config.monitoring,
                     config.remote_control);
}

std::string config_json(const Config &config) {
  JsonWriter w;
  w.begin_object()
      .member("monitoring", config.monitoring)
      .member("remote_control", config.remote_control)
      .end_object();
  return w.take();
}

std::expected<void, std::string> save_config(const std::string &home, const Config &config) {
  if (auto made = create_dirs(home); !made) {
    return made;
  }
  ReplaceOptions options;
  options.through_symlink = true;
  return replace_file(join_path(home, std::string(kConfigFile)), config_file_text(config), options);
}

int config_command(const std::optional<std::string> &monitoring,
                   const std::optional<std::string> &remote_control) {
  Config config = load_config();
  if (!apply_option(monitoring, config.monitoring) ||
      !apply_option(remote_control, config.remote_control)) {
    return 2;
  }
  if (monitoring || remote_control) {
    if (auto saved = save_config(home_dir(), config); !saved) {
      print_error_line(fmt::format("cannot save: {}", saved.error()));
      return 1;
    }
  }
  print_line(config_json(config));
  return 0;
}

} // namespace xoq::agent
