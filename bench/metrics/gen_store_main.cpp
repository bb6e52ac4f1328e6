// xoq-gen-store: writes a full history store (every tier at its retention
// plus the prune slack) into a metrics folder, for timing the commands that
// read it.

#include "full_store.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace {

constexpr const char *kUsage = "usage: xoq-gen-store <metrics-folder> [--end UNIX]\n";

} // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::int64_t end = static_cast<std::int64_t>(std::time(nullptr));
  if (argc == 4) {
    std::string_view opt = argv[2], value = argv[3];
    auto res = std::from_chars(value.data(), value.data() + value.size(), end);
    if (opt != "--end" || res.ec != std::errc() || res.ptr != value.data() + value.size()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (auto r = xoq::bench::write_full_store(argv[1], end); !r) {
    std::fprintf(stderr, "xoq-gen-store: %s\n", r.error().c_str());
    return 1;
  }
  const auto &n = xoq::bench::kFullStoreLines;
  std::printf("wrote %zu + %zu + %zu + %zu lines (1m, 10m, 120m, 480m) to %s\n", n[0], n[1], n[2],
              n[3], argv[1]);
  return 0;
}
