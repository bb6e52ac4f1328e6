// Any bytes as one tier file line: the reader must not crash, the padded
// fast path must agree with the plain one, and every accepted line must
// write back to a line that reads as the same sample.

#include "metrics/sample.hpp"
#include "metrics/sample_line.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool identical(const xoq::Sample &a, const xoq::Sample &b) {
  return a == b && same_bits(a.cpu, b.cpu) && same_bits(a.mem_used, b.mem_used) &&
         same_bits(a.uptime, b.uptime);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char *>(data), size);
  auto sample = xoq::sample_from_json(line);

  std::string padded(line);
  padded.append(xoq::sample_line_padding(), '\n');
  auto fast = xoq::sample_from_padded_json(std::string_view(padded.data(), size));
  if (sample.has_value() != fast.has_value() || (sample && !identical(*sample, *fast))) {
    std::abort();
  }
  if (!sample) {
    return 0;
  }
  std::string written = xoq::sample_to_json(*sample);
  auto back = xoq::sample_from_json(written);
  if (!back || !identical(*back, *sample) || xoq::sample_to_json(*back) != written) {
    std::abort();
  }
  return 0;
}
