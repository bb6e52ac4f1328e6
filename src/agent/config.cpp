#include "agent/config.hpp"

#include "agent/home.hpp"
#include "agent/output.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/json_writer.hpp"
#include "common/read_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace xoq::agent {

namespace {

constexpr std::string_view kConfigFile = "agent.json";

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

std::expected<void, std::string> write_temp(int fd, const std::string &text) {
  if (int err = write_all(fd, text.data(), text.size()); err != 0) {
    return std::unexpected(os_error_text(err));
  }
  if (::fsync(fd) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

void sync_folder(const std::string &folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) {
    (void)::fsync(dir.get());
  }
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
  auto text = read_file(path);
  if (!text) {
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
  std::string path = join_path(home, std::string(kConfigFile));
  // One temporary name per process, so two concurrent saves never write into
  // the same file.
  std::string temp = join_path(home, fmt::format("{}.{}.tmp", kConfigFile, ::getpid()));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  // Keep the permissions a user gave the existing file.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    (void)::fchmod(fd.get(), st.st_mode & 07777);
  }
  auto written = write_temp(fd.get(), config_file_text(config));
  if (written && ::close(fd.release()) != 0) {
    written = std::unexpected(last_os_error());
  }
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = std::unexpected(last_os_error());
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  sync_folder(home);
  return {};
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
