#include "screen/platform/display_id.hpp"

namespace xoq::screen {

std::uint32_t monitorId(std::string_view name) {
  // FNV-1a: small, and the same everywhere.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h = (h ^ c) * 16777619u;
  }
  return h == 0 ? 1 : h;
}

} // namespace xoq::screen
