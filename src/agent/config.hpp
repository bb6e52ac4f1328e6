// The agent's two switches: agent.json read, written and shown.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace xoq::agent {

// The two switches kept in agent.json.
struct Config {
  bool monitoring = true;
  bool remote_control = false;

  bool operator==(const Config &) const = default;
};

// Reads the text of agent.json: a JSON object whose `monitoring` and
// `remote_control` members, when present, are booleans; other members are
// skipped, a repeated key or anything else invalid gives nothing.
std::optional<Config> parse_config(std::string_view text);

// agent.json at `path`, or the defaults on any problem; what is not a
// regular file of a sane size counts as invalid, and reading never blocks.
Config load_config_file(const std::string &path);

// agent.json of the home folder, or the defaults on any problem.
Config load_config();

// The file form: pretty-printed, two-space indent, no trailing newline.
std::string config_file_text(const Config &config);

// The compact one-line form printed by `config` and embedded in `status`.
std::string config_json(const Config &config);

// Replaces `home`/agent.json atomically (replace_file), so a crash or a full
// disk never leaves a truncated file behind; a symlinked agent.json keeps its
// link and its target is replaced. Creates `home`. The error is the system
// error text.
std::expected<void, std::string> save_config(const std::string &home, const Config &config);

// `xoq-agent config [--monitoring on|off] [--remote-control on|off]`; returns
// the exit status.
int config_command(const std::optional<std::string> &monitoring,
                   const std::optional<std::string> &remote_control);

} // namespace xoq::agent
