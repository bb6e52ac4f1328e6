// Baseline for the agent's resident memory: a C++ program that links the
// same shared libraries and does nothing.
#include <fmt/format.h>
#include <simdjson.h>
#include <unistd.h>
#include <wels/codec_api.h>

int main() {
  simdjson::dom::parser parser;
  bool parsed = parser.parse(simdjson::padded_string(std::string_view("{}"))).error() == 0;
  OpenH264Version v = WelsGetCodecVersion();
  std::string text = fmt::format("{}", v.uMajor);
  ::pause();
  return static_cast<int>(text.size()) + parsed;
}
