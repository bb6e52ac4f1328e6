// Costs of the metrics library, each printed at the end as a ratio against a
// baseline measured in the same run:
//   sample line write   vs the same numbers formatted by fmt ("{}")
//   sample line read    vs simdjson's parse alone, without our rules
//   Store::open         on a full store vs reading the same files' bytes, and vs
//                       simdjson's parse of the same lines alone

#include "full_store.hpp"
#include "metrics/sample.hpp"
#include "metrics/store.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <simdjson.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const xoq::Sample &typical_sample() {
  static const xoq::Sample s = [] {
    xoq::Sample x;
    x.t = 1700000060;
    x.cpu = 12.583333333333334;
    x.cpu_max = 31.25;
    x.cores = 8;
    x.load = std::array<double, 3>{0.52, 0.58, 0.59};
    x.mem_used = 4294967296.0 + 1234567.5;
    x.mem_total = 16777216000.0;
    x.mem_max = 4300000000.0;
    x.swap_used = 268435456.0;
    x.swap_total = 2147483648.0;
    x.disk_used = 53687091200.0;
    x.disk_total = 107374182400.0;
    x.disk_read = 40960.333333333336;
    x.disk_write = 122880.5;
    x.net_rx = 1520.25;
    x.net_tx = 880.1666666666666;
    x.net_max = 2400.25;
    x.temp = 54.0;
    x.uptime = 86400.0;
    x.procs = 467;
    return x;
  }();
  return s;
}

// A full store written once per process into a temporary folder.
class FullStoreFolder {
public:
  FullStoreFolder() {
    char tmpl[] = "/tmp/xoq-bench-store-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
    if (auto r = xoq::bench::write_full_store(path_, std::time(nullptr)); !r) {
      throw std::runtime_error(r.error());
    }
  }
  ~FullStoreFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

const FullStoreFolder &full_store() {
  static FullStoreFolder folder;
  return folder;
}

void BM_WriteSampleLine(benchmark::State &state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    xoq::append_sample_json(out, typical_sample());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteSampleLine);

void BM_WriteFmtBaseline(benchmark::State &state) {
  const auto &s = typical_sample();
  const double values[] = {s.cpu,       s.cpu_max,    (*s.load)[0], (*s.load)[1], (*s.load)[2],
                           s.mem_used,  s.mem_total,  s.mem_max,    s.swap_used,  s.swap_total,
                           s.disk_used, s.disk_total, s.disk_read,  s.disk_write, s.net_rx,
                           s.net_tx,    s.net_max,    *s.temp,      s.uptime};
  fmt::memory_buffer out;
  for (auto _ : state) {
    out.clear();
    fmt::format_to(std::back_inserter(out), "{{\"t\":{}", s.t);
    for (double v : values) {
      fmt::format_to(std::back_inserter(out), ",\"k\":{}", v);
    }
    fmt::format_to(std::back_inserter(out), ",\"cores\":{},\"procs\":{}}}", s.cores, s.procs);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteFmtBaseline);

void BM_ReadSampleLine(benchmark::State &state) {
  const std::string line = xoq::sample_to_json(typical_sample());
  for (auto _ : state) {
    auto s = xoq::sample_from_json(line);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadSampleLine);

void BM_ReadSimdjsonBaseline(benchmark::State &state) {
  const std::string line = xoq::sample_to_json(typical_sample());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(line.data(), line.size(), true);
    benchmark::DoNotOptimize(doc.error());
  }
}
BENCHMARK(BM_ReadSimdjsonBaseline);

void BM_StoreOpen(benchmark::State &state) {
  const std::string &folder = full_store().path();
  std::size_t lines = 0;
  for (auto _ : state) {
    auto store = xoq::Store::open(folder);
    if (!store) {
      state.SkipWithError(store.error().c_str());
      return;
    }
    lines = 0;
    for (xoq::Tier t : xoq::kTiers) {
      lines += store->samples(t).size();
    }
    benchmark::DoNotOptimize(lines);
  }
  state.counters["samples"] = static_cast<double>(lines);
}
BENCHMARK(BM_StoreOpen)->Unit(benchmark::kMicrosecond);

void BM_StoreOpen1m(benchmark::State &state) {
  const std::string &folder = full_store().path();
  for (auto _ : state) {
    auto store = xoq::Store::open(folder, {xoq::Tier::m1});
    if (!store) {
      state.SkipWithError(store.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(store->samples(xoq::Tier::m1).size());
  }
}
BENCHMARK(BM_StoreOpen1m)->Unit(benchmark::kMicrosecond);

// simdjson's parse of every line of the store, without our rules or lists.
void BM_ParseLinesBaseline(benchmark::State &state) {
  std::vector<std::string> lines;
  for (xoq::Tier t : xoq::kTiers) {
    std::string path = full_store().path() + "/" + std::string(xoq::tier_name(t)) + ".jsonl";
    std::FILE *f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) {
      state.SkipWithError("cannot open tier file");
      return;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
      lines.emplace_back(buf);
    }
    std::fclose(f);
  }
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto &line : lines) {
      auto doc = parser.parse(line.data(), line.size(), true);
      benchmark::DoNotOptimize(doc.error());
    }
  }
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_ParseLinesBaseline)->Unit(benchmark::kMicrosecond);

void BM_ReadFilesBaseline(benchmark::State &state) {
  const std::string &folder = full_store().path();
  std::string buf;
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (xoq::Tier t : xoq::kTiers) {
      std::string path = folder + "/" + std::string(xoq::tier_name(t)) + ".jsonl";
      std::FILE *f = std::fopen(path.c_str(), "rbe");
      if (f == nullptr) {
        state.SkipWithError("cannot open tier file");
        return;
      }
      buf.resize(1 << 20);
      std::size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        total += n;
      }
      std::fclose(f);
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_ReadFilesBaseline)->Unit(benchmark::kMicrosecond);

// Console output plus the per-iteration real time of each benchmark, for the
// ratio lines printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ns_[r.benchmark_name()] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
      }
    }
  }

  void print_ratios() const {
    struct Pair {
      const char *what, *measured, *baseline;
    } pairs[] = {
        {"sample line write / fmt baseline", "BM_WriteSampleLine", "BM_WriteFmtBaseline"},
        {"sample line read / simdjson parse alone", "BM_ReadSampleLine", "BM_ReadSimdjsonBaseline"},
        {"Store::open (full store) / fread of its files", "BM_StoreOpen", "BM_ReadFilesBaseline"},
        {"Store::open (full store) / simdjson parse of its lines", "BM_StoreOpen",
         "BM_ParseLinesBaseline"},
        {"Store::open 1m only / full Store::open", "BM_StoreOpen1m", "BM_StoreOpen"},
    };
    std::printf("\n");
    for (const auto &p : pairs) {
      auto m = ns_.find(p.measured), b = ns_.find(p.baseline);
      if (m == ns_.end() || b == ns_.end() || b->second <= 0) {
        continue;
      }
      std::printf("%-56s %10.0f ns / %10.0f ns = %6.2fx\n", p.what, m->second, b->second,
                  m->second / b->second);
    }
  }

private:
  std::map<std::string, double> ns_;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
