// The tier scan against the reference path it replaces in status and
// history: Store::open with the full sample reader, then append_sample_json.
#include "common/json_writer.hpp"
#include "metrics/sample_line.hpp"
#include "metrics/store.hpp"
#include "metrics/tier_scan.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sys/stat.h>

namespace xoq {
namespace {

using test::make_sample;
using test::TempDir;
using test::write_file;

std::optional<ScannedLine> scan(const std::string &line, LineProof proof) {
  std::string padded = line;
  padded.append(sample_line_padding(), ' ');
  auto result = scan_padded_line(std::string_view(padded.data(), line.size()), proof);
  if (result) {
    result->text = {}; // points into `padded`
  }
  return result;
}

// Both proofs of one line agree with the full reader: the same lines
// accepted with the same t, and a line called canonical is exactly what
// the writer makes of the sample it reads as. With `complete`, every line
// the writer gives back unchanged is also found canonical; lines with
// numbers beyond 1e+300 or below 1e-300 are left to the full reader.
void expect_like_reader(const std::string &line, const std::string &label, bool complete = true) {
  const std::optional<Sample> reference = sample_from_json(line);
  for (LineProof proof : {LineProof::none, LineProof::canonical}) {
    const std::optional<ScannedLine> scanned = scan(line, proof);
    ASSERT_EQ(scanned.has_value(), reference.has_value()) << label << ": " << line;
    if (!reference) {
      continue;
    }
    EXPECT_EQ(scanned->t, reference->t) << label;
    if (proof == LineProof::none) {
      EXPECT_FALSE(scanned->canonical) << label;
    } else {
      const bool unchanged = sample_to_json(*reference) == line;
      if (scanned->canonical || complete) {
        EXPECT_EQ(scanned->canonical, unchanged) << label << ": " << line;
      }
    }
  }
}

std::string replaced(std::string line, std::string_view from, std::string_view to) {
  const auto at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return line.replace(at, from.size(), to);
}

TEST(TierScanLine, AgreesWithTheReaderOnEveryKindOfLine) {
  Sample plain = make_sample(1700000060, 12.5);
  Sample absent = plain;
  absent.load.reset();
  absent.temp.reset();
  Sample extreme = plain;
  extreme.t = std::numeric_limits<std::int64_t>::min();
  extreme.cpu = -0.0;
  extreme.cpu_max = 1e16;
  extreme.mem_used = 1e-6;
  extreme.mem_total = 1e-300;
  extreme.mem_max = 9.999999999999999e300;
  extreme.swap_used = 0.00001;
  extreme.cores = std::numeric_limits<std::uint32_t>::max();
  extreme.procs = 0;
  extreme.disk_read = 123456789012345678.0;
  extreme.net_rx = 0.1 + 0.2;
  Sample outside = plain;
  outside.mem_total = 5e-324;
  outside.mem_max = 1.7976931348623157e308;
  const std::string line = sample_to_json(plain);
  expect_like_reader(sample_to_json(outside), "beyond the quick range", false);
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"canonical", line},
      {"absent load and temp", sample_to_json(absent)},
      {"extremes", sample_to_json(extreme)},
      {"NaN cpu written as null", sample_to_json([&] {
         Sample s = plain;
         s.cpu = std::nan("");
         return s;
       }())},
      {"cpu as an integer", replaced(line, "\"cpu\":12.5", "\"cpu\":12")},
      {"trailing zero", replaced(line, "\"cpu\":12.5", "\"cpu\":12.50")},
      {"upper-case exponent", replaced(line, "\"cpu\":12.5", "\"cpu\":1.25E1")},
      {"exponent in range", replaced(line, "\"cpu\":12.5", "\"cpu\":1.25e+1")},
      {"exponent without sign", replaced(line, "\"cpu\":12.5", "\"cpu\":1.25e1")},
      {"exponent with leading zero", replaced(line, "\"cpu_max\":17.5", "\"cpu_max\":1.75e+01")},
      {"huge exponent", replaced(line, "\"cpu\":12.5", "\"cpu\":1e+400")},
      {"tiny exponent", replaced(line, "\"cpu\":12.5", "\"cpu\":1e-400")},
      {"leading zero", replaced(line, "\"cpu\":12.5", "\"cpu\":012.5")},
      {"leading plus", replaced(line, "\"cpu\":12.5", "\"cpu\":+12.5")},
      {"bare point", replaced(line, "\"cpu\":12.5", "\"cpu\":12.")},
      {"minus zero", replaced(line, "\"cpu\":12.5", "\"cpu\":-0.0")},
      {"many digits", replaced(line, "\"cpu\":12.5", "\"cpu\":12.500000000000000000001")},
      {"shortest of 17 digits", replaced(line, "\"cpu\":12.5", "\"cpu\":0.30000000000000004")},
      {"17 digits, not shortest", replaced(line, "\"cpu\":12.5", "\"cpu\":0.30000000000000003")},
      {"cpu null", replaced(line, "\"cpu\":12.5", "\"cpu\":null")},
      {"cpu string", replaced(line, "\"cpu\":12.5", "\"cpu\":\"12.5\"")},
      {"t with fraction", replaced(line, "\"t\":1700000060", "\"t\":1700000060.0")},
      {"t minus zero", replaced(line, "\"t\":1700000060", "\"t\":-0")},
      {"t negative", replaced(line, "\"t\":1700000060", "\"t\":-60")},
      {"t beyond 64 bits", replaced(line, "\"t\":1700000060", "\"t\":9223372036854775808")},
      {"cores negative", replaced(line, "\"cores\":8", "\"cores\":-1")},
      {"procs beyond 32 bits", replaced(line, "\"procs\":321", "\"procs\":4294967296")},
      {"procs with leading zero", replaced(line, "\"procs\":321", "\"procs\":0321")},
      {"load of two", replaced(line, "[0.5,0.25,0.125]", "[0.5,0.25]")},
      {"load of four", replaced(line, "[0.5,0.25,0.125]", "[0.5,0.25,0.125,1.0]")},
      {"load with null", replaced(line, "[0.5,0.25,0.125]", "[0.5,null,0.125]")},
      {"load with spaces", replaced(line, "[0.5,0.25,0.125]", "[0.5, 0.25,0.125]")},
      {"temp null", replaced(line, "\"temp\":45.5", "\"temp\":null")},
      {"temp missing", replaced(line, ",\"temp\":45.5", "")},
      {"cpu_max missing", replaced(line, ",\"cpu_max\":17.5", "")},
      {"cpu missing", replaced(line, ",\"cpu\":12.5", "")},
      {"cpu twice", replaced(line, ",\"cpu_max\"", ",\"cpu\":1.0,\"cpu_max\"")},
      {"extra member", replaced(line, ",\"procs\"", ",\"x\":[1,{\"y\":null}],\"procs\"")},
      {"members reordered",
       replaced(replaced(line, "{\"t\":1700000060,", "{"), "}", ",\"t\":1700000060}")},
      {"leading space", " " + line},
      {"trailing space", line + " "},
      {"trailing garbage", line + "x"},
      {"two objects", line + line},
      {"cut short", line.substr(0, line.size() - 1)},
      {"cut in a number", line.substr(0, line.find("12.5") + 2)},
      {"empty", ""},
      {"garbage", "garbage"},
      {"not UTF-8", replaced(line, ",\"procs\"", ",\"x\xff\":1,\"procs\"")},
      {"carriage return", line + "\r"},
      {"array", "[" + line + "]"},
  };
  for (const auto &[label, text] : cases) {
    expect_like_reader(text, label);
  }
}

// The proof of a number, short or long, against formatting the double it
// reads as: canonical exactly when the writer gives back the same text.
TEST(TierScanLine, ProvesNumbersCanonicalExactlyWhenTheWriterAgrees) {
  const std::string line = sample_to_json(make_sample(60, 12.5));
  std::mt19937_64 rng(7);
  std::vector<std::string> tokens;
  for (int i = 0; i < 3000; ++i) {
    double v = 0;
    switch (i % 4) {
    case 0: // any bit pattern
      do {
        const std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
      } while (!std::isfinite(v));
      break;
    case 1: // few digits, any scale
      v = static_cast<double>(rng() % 100000) * std::pow(10.0, static_cast<int>(rng() % 60) - 30);
      break;
    case 2: // 15 and 16 digits near decade edges
      v = (9.99999999999999 + static_cast<double>(rng() % 3) * 1e-15) *
          std::pow(10.0, static_cast<int>(rng() % 40) - 20);
      break;
    default: // values like the sampler's
      v = std::uniform_real_distribution<double>(0, 1e12)(rng);
    }
    const std::string text = format_number(v);
    tokens.push_back(text);
    // Neighbours in the last digit and a padded copy: mostly not canonical.
    std::string up = text, zero = text + "0";
    const auto digit = up.find_last_of("0123456789", up.find('e'));
    if (digit != std::string::npos) {
      up[digit] = up[digit] == '9' ? '8' : static_cast<char>(up[digit] + 1);
    }
    tokens.push_back(up);
    if (text.find('e') == std::string::npos) {
      tokens.push_back(zero);
    }
  }
  for (const std::string &token : tokens) {
    if (token == "null") {
      continue;
    }
    const std::string candidate = replaced(line, "\"cpu\":12.5", "\"cpu\":" + token);
    const double value = std::strtod(token.c_str(), nullptr);
    const bool quick_range = value == 0 || (std::fabs(value) >= 1e-300 && std::fabs(value) < 1e301);
    expect_like_reader(candidate, token, quick_range);
  }
}

// What history printed and status reported before the scan: the store's
// samples through the writer.
std::string reference_history(const std::string &folder, Tier tier, std::int64_t bound) {
  auto store = Store::open(folder, {tier});
  std::string out;
  for (const Sample &s : store->since(tier, bound)) {
    append_sample_json(out, s);
    out += '\n';
  }
  return out;
}

std::string scanned_history(const std::string &folder, Tier tier, std::int64_t bound) {
  const TierScan scan =
      TierScan::read(folder + "/" + std::string(tier_name(tier)) + ".jsonl", LineProof::canonical);
  std::string out;
  for (const ScannedLine &line : scan.since(bound)) {
    scan.append_line(out, line);
  }
  return out;
}

void expect_same_outputs(const std::string &folder, const std::vector<std::int64_t> &bounds) {
  for (Tier tier : kTiers) {
    for (std::int64_t bound : bounds) {
      EXPECT_EQ(scanned_history(folder, tier, bound), reference_history(folder, tier, bound))
          << tier_name(tier) << " since " << bound;
    }
    auto store = Store::open(folder, {tier});
    const TierScan scan =
        TierScan::read(folder + "/" + std::string(tier_name(tier)) + ".jsonl", LineProof::none);
    EXPECT_EQ(scan.since(0).size(), store->since(tier, 0).size()) << tier_name(tier);
    ASSERT_EQ(scan.lines().empty(), !store->last(tier).has_value()) << tier_name(tier);
    if (!scan.lines().empty()) {
      EXPECT_EQ(scan.lines().back().t, store->last(tier)->t) << tier_name(tier);
    }
  }
}

// Samples the way the sampler makes them: long fractions, means of
// integers, now and then an absent load or temperature.
Sample random_sample(std::mt19937_64 &rng, std::int64_t t) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Sample s = make_sample(t, u(rng) * 100);
  s.cpu_max = std::min(100.0, s.cpu + u(rng) * 20);
  s.mem_used = std::floor(u(rng) * 16e9) / 6;
  s.disk_read = u(rng) * 1e6;
  s.net_rx = u(rng) * 1e5;
  s.net_max = s.net_rx + s.net_tx + u(rng) * 1e4;
  s.temp = rng() % 9 == 0 ? std::nullopt : std::optional<double>(40 + u(rng) * 30);
  if (rng() % 13 == 0) {
    s.load.reset();
  }
  return s;
}

TEST(TierScanFile, FullStoreGivesTheOutputsOfTheStore) {
  TempDir dir;
  std::mt19937_64 rng(42);
  const std::int64_t end = 1'797'576'000;
  const std::size_t lines[] = {1584, 1109, 1188, 1320};
  for (Tier tier : kTiers) {
    const std::int64_t width = tier_spec(tier).width;
    std::string text;
    for (std::size_t i = lines[tier_index(tier)]; i-- > 0;) {
      text += sample_to_json(random_sample(rng, end - static_cast<std::int64_t>(i) * width));
      text += '\n';
    }
    write_file(dir.file(std::string(tier_name(tier)) + ".jsonl"), text);
  }
  expect_same_outputs(dir.path(),
                      {0, end - 3600, end, -1, std::numeric_limits<std::int64_t>::min()});
  // Every line the writer made is printed as it stands.
  const TierScan scan = TierScan::read(dir.file("1m.jsonl"), LineProof::canonical);
  EXPECT_EQ(scan.lines().size(), 1584u);
  EXPECT_TRUE(std::all_of(scan.lines().begin(), scan.lines().end(),
                          [](const ScannedLine &l) { return l.canonical; }));
}

// Large enough to be split between threads: lines shuffled, every tenth
// t twice with other values, garbage between, so that the first of equal t
// in file order has to survive the split.
TEST(TierScanFile, ShuffledLargeFileGivesTheOutputsOfTheStore) {
  TempDir dir;
  std::mt19937_64 rng(11);
  std::vector<std::string> lines;
  for (std::int64_t i = 0; i < 4000; ++i) {
    lines.push_back(sample_to_json(random_sample(rng, 600 * i)));
    if (i % 10 == 0) {
      lines.push_back(sample_to_json(random_sample(rng, 600 * i)));
    }
    if (i % 97 == 0) {
      lines.push_back("{\"t\":" + std::to_string(600 * i) + ",garbage");
    }
  }
  std::shuffle(lines.begin(), lines.end(), rng);
  std::string text;
  for (const std::string &line : lines) {
    text += line + "\n";
  }
  write_file(dir.file("10m.jsonl"), text);
  expect_same_outputs(dir.path(), {0, 600 * 2000, -1});
}

TEST(TierScanFile, GarbageDuplicatesAndDisorderGiveTheOutputsOfTheStore) {
  TempDir dir;
  std::mt19937_64 rng(3);
  const auto line = [&](std::int64_t t) { return sample_to_json(random_sample(rng, t)); };
  std::string m1;
  m1 += line(180) + "\n";
  m1 += "garbage\n";
  m1 += line(60) + "\r\n";
  m1 += "\n";
  m1 += "\xff\xfe\xfd not text\n";
  m1 += line(180) + "\n";                               // same t: the first one stays
  m1 += replaced(line(240), "{\"t\":240,", "{") + "\n"; // no t
  m1 += replaced(line(300), "\"cores\":8", "\"cores\":8.0") + "\n";
  m1 += replaced(line(120), ",\"procs\"", ",\"extra\":true,\"procs\"") + "\n";
  m1 += replaced(line(0), "\"cpu_max\":", "\"cpu_max\" : ") + "\n";
  m1 += replaced(line(-60), ",\"temp\"", " ,\"temp\"") + "\n";
  m1 += line(120) + "\n";
  m1 += R"({"t":1,"x":")"
        "\xc3\x28"
        R"("})"
        "\n";
  m1 += line(360).substr(0, 200); // a line still being appended
  write_file(dir.file("1m.jsonl"), m1);
  write_file(dir.file("10m.jsonl"), line(600) + "\n" + line(600) + "\n" + line(1200));
  ASSERT_EQ(::mkdir(dir.file("120m.jsonl").c_str(), 0777), 0); // unreadable as a file
  write_file(dir.file("480m.jsonl"), "{\"t\":5}\nnot json\n");
  expect_same_outputs(dir.path(), {0, 60, 119, 120, -100, 1200});
}

} // namespace
} // namespace xoq
