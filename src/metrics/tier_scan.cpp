#include "metrics/tier_scan.hpp"

#include "common/json_writer.hpp"
#include "metrics/sample_line.hpp"
#include "metrics/store.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace xoq {

namespace {

// Decimal significands of up to this many digits are the shortest text of
// the double nearest to them: two distinct ones are further apart than
// the spacing of doubles, in the normal range.
constexpr std::size_t kExactDigits = 15;
// Bounds that keep every accepted number finite and normal.
constexpr std::size_t kMaxLength = 40;
constexpr int kMaxExponent = 300;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over one line; every step either consumes what it expects or
// reports that the line is not in the store's form.
struct Cursor {
  const char *p;
  const char *end;

  bool literal(std::string_view text) {
    if (static_cast<std::size_t>(end - p) < text.size() ||
        std::memcmp(p, text.data(), text.size()) != 0) {
      return false;
    }
    p += text.size();
    return true;
  }

  // A literal of a known length compares in a few instructions.
  template <std::size_t N> bool literal(const char (&text)[N]) {
    constexpr std::size_t length = N - 1;
    if (static_cast<std::size_t>(end - p) < length || std::memcmp(p, text, length) != 0) {
      return false;
    }
    p += length;
    return true;
  }

  bool take(char ch) {
    if (p == end || *p != ch) {
      return false;
    }
    ++p;
    return true;
  }

  std::size_t digits() {
    const char *start = p;
    while (p < end && is_digit(*p)) {
      ++p;
    }
    return static_cast<std::size_t>(p - start);
  }
};

// The significant digits of a number and the decimal exponent of the
// first, as append_number takes them from the shortest text.
struct Decimal {
  // Filled by add before it is read.
  std::array<char, 2 * kMaxLength> digits;
  std::size_t count = 0;
  int exponent = 0;

  void add(std::string_view part) {
    if (part.empty()) {
      return; // an empty view may hold no pointer at all
    }
    std::memcpy(digits.data() + count, part.data(), part.size());
    count += part.size();
  }
  std::string_view view() const { return {digits.data(), count}; }
};

// Plain notation "I.F" as append_number lays it out: integral values end in
// ".0", others have no trailing zero, the first significant digit has an
// exponent in -5..15. `integral` has no leading zero unless it is "0".
bool plain_layout(std::string_view integral, std::string_view fraction, Decimal &d) {
  if (fraction.back() == '0' && fraction != "0") {
    return false;
  }
  if (integral == "0") {
    if (fraction == "0") {
      d.add("0");
      return true;
    }
    const std::size_t zeros = fraction.find_first_not_of('0');
    d.add(fraction.substr(zeros));
    d.exponent = -static_cast<int>(zeros) - 1;
    return zeros <= 4;
  }
  if (integral.size() > 16) {
    return false;
  }
  d.exponent = static_cast<int>(integral.size()) - 1;
  if (fraction == "0") {
    d.add(integral.substr(0, integral.find_last_not_of('0') + 1));
    return true;
  }
  d.add(integral);
  d.add(fraction);
  return true;
}

// Scientific notation "D[.F]e±X" as append_number lays it out: no trailing
// zero in F, an exponent outside -5..15 without leading zeros.
bool scientific_layout(char lead, std::string_view fraction, int exponent,
                       std::string_view exponent_text, Decimal &d) {
  d.add(std::string_view(&lead, 1));
  d.add(fraction);
  d.exponent = exponent;
  if ((!fraction.empty() && fraction.back() == '0') || exponent_text.front() == '0') {
    return false;
  }
  return exponent < -5 || exponent > 15;
}

// Whether the number in [begin, end), without its sign, reads as a double
// whose shortest text has the digits and exponent of `d`.
bool is_shortest(const char *begin, const char *end, const Decimal &d) {
  double value = 0;
  if (std::from_chars(begin, end, value).ec != std::errc()) {
    return false;
  }
  char text[32];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  if (written.ec != std::errc()) {
    return false;
  }
  const char *e = std::find(text, written.ptr, 'e');
  Decimal shortest;
  shortest.add(std::string_view(text, 1));
  if (e - text > 2) {
    shortest.add(std::string_view(text + 2, static_cast<std::size_t>(e - text - 2)));
  }
  while (shortest.count > 1 && shortest.digits[shortest.count - 1] == '0') {
    --shortest.count;
  }
  int exponent = 0;
  if (e + 2 > written.ptr || std::from_chars(e + 2, written.ptr, exponent).ec != std::errc()) {
    return false;
  }
  return shortest.view() == d.view() && (e[1] == '-' ? -exponent : exponent) == d.exponent;
}

enum class Number { rejected, accepted, canonical };

// The number at the cursor, in one of the two shapes append_number writes
// (anything else is left to the full reader). With `prove`, canonical when
// the text is what append_number writes for the double it reads as.
Number scan_number(Cursor &c, bool prove) {
  const char *start = c.p;
  c.take('-');
  const char *magnitude = c.p;
  const std::size_t integral_digits = c.digits();
  if (integral_digits == 0 || (integral_digits > 1 && *magnitude == '0')) {
    return Number::rejected;
  }
  std::string_view fraction;
  if (c.take('.')) {
    const char *f = c.p;
    const std::size_t n = c.digits();
    if (n == 0) {
      return Number::rejected;
    }
    fraction = std::string_view(f, n);
  }
  Decimal d;
  bool layout = false;
  const bool scientific = c.p < c.end && (*c.p == 'e' || *c.p == 'E');
  if (scientific) {
    if (integral_digits != 1 || *magnitude == '0' || fraction.size() > kMaxLength || !c.take('e')) {
      return Number::rejected;
    }
    const bool negative_exponent = c.take('-');
    if (!negative_exponent && !c.take('+')) {
      return Number::rejected;
    }
    const char *e = c.p;
    const std::size_t n = c.digits();
    int exponent = 0;
    if (n == 0 || n > 3 || std::from_chars(e, c.p, exponent).ec != std::errc() ||
        exponent > kMaxExponent) {
      return Number::rejected;
    }
    layout =
        prove && scientific_layout(*magnitude, fraction, negative_exponent ? -exponent : exponent,
                                   std::string_view(e, n), d);
  } else {
    if (fraction.empty() || static_cast<std::size_t>(c.p - start) > kMaxLength) {
      return Number::rejected;
    }
    layout = prove && plain_layout(std::string_view(magnitude, integral_digits), fraction, d);
  }
  if (!layout) {
    return Number::accepted;
  }
  if (d.count <= kExactDigits || is_shortest(magnitude, c.p, d)) {
    return Number::canonical;
  }
  return Number::accepted;
}

// A decimal integer without leading zeros within [low, high].
bool scan_integer(Cursor &c, std::int64_t low, std::int64_t high, std::int64_t &out) {
  const char *start = c.p;
  c.take('-');
  const char *digits = c.p;
  const std::size_t n = c.digits();
  if (n == 0 || (*digits == '0' && (n > 1 || digits != start))) {
    return false;
  }
  const auto [end, error] = std::from_chars(start, c.p, out);
  return error == std::errc() && end == c.p && out >= low && out <= high;
}

struct Verdict {
  bool accepted = true;
  bool canonical = true;

  void take(Number n) {
    accepted = accepted && n != Number::rejected;
    canonical = canonical && n == Number::canonical;
  }
};

// `null`, or the given number of numbers in brackets.
void scan_optional(Cursor &c, Verdict &v, int count, bool prove) {
  if (c.literal("null")) {
    return;
  }
  if (count > 1 && !c.take('[')) {
    v.accepted = false;
    return;
  }
  for (int i = 0; i < count && v.accepted; ++i) {
    if (i > 0 && !c.take(',')) {
      v.accepted = false;
      return;
    }
    v.take(scan_number(c, prove));
  }
  if (count > 1 && v.accepted && !c.take(']')) {
    v.accepted = false;
  }
}

constexpr std::string_view kFloatsAfterLoad[] = {
    ",\"mem_used\":",   ",\"mem_total\":", ",\"mem_max\":",    ",\"swap_used\":",
    ",\"swap_total\":", ",\"disk_used\":", ",\"disk_total\":", ",\"disk_read\":",
    ",\"disk_write\":", ",\"net_rx\":",    ",\"net_tx\":",     ",\"net_max\":",
};

// The line in exactly the member order and layout of append_sample_json:
// such a line is one JSON object holding each of the twenty members once
// with a value the reader takes.
std::optional<ScannedLine> scan_store_form(std::string_view line, bool prove) {
  Cursor c{line.data(), line.data() + line.size()};
  constexpr std::int64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  ScannedLine out{0, line, false};
  std::int64_t count = 0;
  Verdict v;
  if (!c.literal("{\"t\":") ||
      !scan_integer(c, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max(), out.t) ||
      !c.literal(",\"cpu\":")) {
    return std::nullopt;
  }
  v.take(scan_number(c, prove));
  if (!v.accepted || !c.literal(",\"cpu_max\":")) {
    return std::nullopt;
  }
  v.take(scan_number(c, prove));
  if (!v.accepted || !c.literal(",\"cores\":") || !scan_integer(c, 0, kU32, count) ||
      !c.literal(",\"load\":")) {
    return std::nullopt;
  }
  scan_optional(c, v, 3, prove);
  for (std::string_view key : kFloatsAfterLoad) {
    if (!v.accepted || !c.literal(key)) {
      return std::nullopt;
    }
    v.take(scan_number(c, prove));
  }
  if (!v.accepted || !c.literal(",\"temp\":")) {
    return std::nullopt;
  }
  scan_optional(c, v, 1, prove);
  if (!v.accepted || !c.literal(",\"uptime\":")) {
    return std::nullopt;
  }
  v.take(scan_number(c, prove));
  if (!v.accepted || !c.literal(",\"procs\":") || !scan_integer(c, 0, kU32, count) ||
      !c.take('}') || c.p != c.end) {
    return std::nullopt;
  }
  out.canonical = v.canonical;
  return out;
}

// Whole file followed by the reader's padding, read under the store's rules.
PaddedText read_padded(const std::string &path) {
  PaddedText text;
  text.bytes = read_tier_file(path);
  text.size = text.bytes.size();
  text.bytes.append(sample_line_padding(), ' ');
  return text;
}

} // namespace

std::optional<ScannedLine> scan_padded_line(std::string_view line, LineProof proof) {
  if (auto quick = scan_store_form(line, proof == LineProof::canonical)) {
    return quick;
  }
  const std::optional<Sample> s = sample_from_padded_json(line);
  if (!s) {
    return std::nullopt;
  }
  return ScannedLine{s->t, line, false};
}

TierScan TierScan::read(const std::string &path, LineProof proof) {
  TierScan scan;
  scan.data_ = read_padded(path);
  if (scan.data_.size == 0) {
    return scan;
  }
  const char *pos = scan.data_.bytes.data();
  const char *end = pos + scan.data_.size;
  std::size_t lines = 1;
  for (const char *p = pos;
       (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
       ++p) {
    ++lines;
  }
  scan.lines_.reserve(lines);
  while (pos < end) {
    const auto *nl =
        static_cast<const char *>(std::memchr(pos, '\n', static_cast<std::size_t>(end - pos)));
    const char *line_end = nl != nullptr ? nl : end;
    std::size_t length = static_cast<std::size_t>(line_end - pos);
    if (length > 0 && pos[length - 1] == '\r') {
      --length;
    }
    if (auto line = scan_padded_line(std::string_view(pos, length), proof)) {
      scan.lines_.push_back(*line);
    }
    pos = line_end + 1;
  }
  auto by_t = [](const ScannedLine &a, const ScannedLine &b) { return a.t < b.t; };
  if (!std::is_sorted(scan.lines_.begin(), scan.lines_.end(), by_t)) {
    std::stable_sort(scan.lines_.begin(), scan.lines_.end(), by_t);
  }
  auto same_t = [](const ScannedLine &a, const ScannedLine &b) { return a.t == b.t; };
  scan.lines_.erase(std::unique(scan.lines_.begin(), scan.lines_.end(), same_t), scan.lines_.end());
  return scan;
}

std::span<const ScannedLine> TierScan::since(std::int64_t bound) const {
  auto from = std::upper_bound(lines_.begin(), lines_.end(), bound,
                               [](std::int64_t t, const ScannedLine &l) { return t < l.t; });
  return std::span<const ScannedLine>(lines_).subspan(
      static_cast<std::size_t>(from - lines_.begin()));
}

void TierScan::append_line(std::string &out, const ScannedLine &line) const {
  if (line.canonical) {
    out.append(line.text);
  } else if (auto s = sample_from_padded_json(line.text)) {
    append_sample_json(out, *s);
  }
  out.push_back('\n');
}

} // namespace xoq
