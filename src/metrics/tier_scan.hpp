// A read-only pass over one tier file that builds no Sample for lines in the store's own form.
#pragma once

#include "metrics/sample.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xoq {

// One line the sample reader accepts.
struct ScannedLine {
  std::int64_t t = 0;
  // The line without its line end.
  std::string_view text;
  // `text` is byte for byte what append_sample_json writes for the sample
  // the line reads as, so it can be printed as it stands.
  bool canonical = false;
};

// Whether a scan proves lines canonical (history prints them) or only
// finds which lines are accepted and their t (status counts them).
enum class LineProof { none, canonical };

// What sample_from_json makes of `line`, found by a strict scan of the
// line form the store writes and, for any other line, by the full reader.
// `line` is followed by at least sample_line_padding() readable bytes.
std::optional<ScannedLine> scan_padded_line(std::string_view line, LineProof proof);

// Text followed by sample_line_padding() bytes.
struct PaddedText {
  std::string bytes;
  std::size_t size = 0; // without the padding
};

// The accepted lines of one tier file, in the order Store::open keeps the
// samples: ascending t and, of equal t, only the first in file order.
class TierScan {
public:
  // A file that cannot be opened reads as empty; a read error keeps the
  // complete lines before it.
  static TierScan read(const std::string &path, LineProof proof);

  TierScan(TierScan &&) noexcept = default;
  TierScan &operator=(TierScan &&) noexcept = default;
  TierScan(const TierScan &) = delete;
  TierScan &operator=(const TierScan &) = delete;

  std::span<const ScannedLine> lines() const { return lines_; }
  // Lines with t greater than `bound`.
  std::span<const ScannedLine> since(std::int64_t bound) const;
  // Appends the line as append_sample_json writes its sample, and a line
  // feed.
  void append_line(std::string &out, const ScannedLine &line) const;

private:
  TierScan() = default;

  // The file and the reader's padding, which the lines point into.
  PaddedText data_;
  std::vector<ScannedLine> lines_;
};

} // namespace xoq
