// Samples of the history store as OpenMetrics text: one gauge family per field.
#pragma once

#include "metrics/store.hpp"

#include <span>
#include <string>
#include <string_view>

namespace xoq::exporter {

// The samples of one tier, oldest first, one per t.
struct TierSamples {
  Tier tier;
  std::span<const Sample> samples;
};

// Receives the text in pieces; false stops the writer.
class TextSink {
public:
  virtual ~TextSink() = default;
  virtual bool write(std::string_view text) = 0;
};

// Every family in a fixed order, each with its HELP, TYPE and UNIT lines,
// then one series per tier (and load window) with one point per sample, then
// "# EOF". A null temperature gives no point. False when the sink refused.
bool write_openmetrics(TextSink &sink, std::span<const TierSamples> tiers,
                       std::string_view instance);

// `value` inside a label's double quotes: backslash, quote and line feed
// escaped.
void append_label_value(std::string &out, std::string_view value);

} // namespace xoq::exporter
