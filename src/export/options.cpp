#include "export/options.hpp"

#include "common/parse_int.hpp"

#include <algorithm>
#include <simdjson.h>

namespace xoq::exporter {

std::expected<ExportOptions, std::string> parse_options(const std::vector<std::string_view> &args) {
  ExportOptions options;
  bool since_seen = false;
  std::vector<bool> wanted(kTiers.size(), false);
  bool any_tier = false;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    std::string_view name = args[i];
    if (name != "--tier" && name != "--since" && name != "--instance") {
      return std::unexpected("unknown argument " + std::string(name));
    }
    if (i + 1 >= args.size()) {
      return std::unexpected(std::string(name) + " needs a value");
    }
    std::string_view value = args[i + 1];
    if (name == "--tier") {
      auto tier = tier_by_name(value);
      if (!tier) {
        return std::unexpected("unknown tier " + std::string(value));
      }
      wanted[tier_index(*tier)] = true;
      any_tier = true;
    } else if (name == "--since") {
      auto since = parse_int64(value);
      if (since_seen || !since) {
        return std::unexpected("bad --since " + std::string(value));
      }
      since_seen = true;
      options.since = *since;
    } else {
      // Label values must be UTF-8; an empty one would drop the label.
      if (options.instance || value.empty() || !simdjson::validate_utf8(value)) {
        return std::unexpected(std::string("bad --instance"));
      }
      options.instance = std::string(value);
    }
  }
  for (Tier tier : kTiers) {
    if (!any_tier || wanted[tier_index(tier)]) {
      options.tiers.push_back(tier);
    }
  }
  return options;
}

} // namespace xoq::exporter
