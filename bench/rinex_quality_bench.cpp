// Speed and memory of the RINEX quality analysis on long base files: the real short-baseline base
// recording (1 Hz, G/R/E/C/J, three bands, about 55 satellites) repeated with advancing times to
// 1 hour and to 24 hours (about 1 GB), analysed with its navigation file. Memory is reported as
// the growth of the process's peak resident size during each run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "report/rinex_quality.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

fs::path data_dir() {
  if (const char* e = std::getenv("CORVANE_SHARED_DATA")) return e;
  return fs::path(CORVANE_BENCH_SOURCE_DIR).parent_path() / "shared" / "data";
}

double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  while (in >> k) {
    if (k == key) {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
    std::getline(in, k);
  }
  return 0.0;
}

// Writes the base file repeated to `hours` hours: every 300 s block holds the first 300 epochs of
// the recording with their times moved on by the block's start.
fs::path long_base_file(int hours) {
  const fs::path out = fs::temp_directory_path() / fmt::format("corvane_bench_base_{}h.obs", hours);
  std::ifstream in(data_dir() / "static_short_baseline" / "base.obs");
  std::string line, header;
  std::vector<std::pair<double, std::string>> epochs;  // seconds of day, body after the time
  bool body = false;
  while (std::getline(in, line)) {
    if (!body) {
      body = line.find("END OF HEADER") != std::string::npos;
      if (line.find("TIME OF LAST OBS") == std::string::npos) header += line + "\n";
      continue;
    }
    if (!line.empty() && line[0] == '>') {
      if (epochs.size() == 300) break;
      const int hh = std::stoi(line.substr(13, 2)), mm = std::stoi(line.substr(16, 2));
      const double ss = std::stod(line.substr(18, 11));
      epochs.emplace_back(hh * 3600.0 + mm * 60.0 + ss, line.substr(29) + "\n");
      continue;
    }
    if (!epochs.empty()) epochs.back().second += line + "\n";
  }
  std::ofstream o(out, std::ios::binary);
  o << header;
  for (int block = 0; block < hours * 12; ++block)
    for (const auto& [sod, rest] : epochs) {
      const double t = sod + 300.0 * block;
      const int day = 24 + static_cast<int>(t / 86400.0);
      const double s = std::fmod(t, 86400.0);
      o << fmt::format("> 2024 06 {:02d} {:02d} {:02d}{:11.7f}", day, static_cast<int>(s / 3600),
                       static_cast<int>(std::fmod(s, 3600.0) / 60), std::fmod(s, 60.0))
        << rest;
    }
  return out;
}

void BM_AnalyzeLongBase(benchmark::State& state) {
  const int hours = static_cast<int>(state.range(0));
  const fs::path file = long_base_file(hours);
  const fs::path nav = data_dir() / "static_short_baseline" / "base.nav";
  const double hwm_before = status_mb("VmHWM:");
  report::RinexQuality q;
  for (auto _ : state) {
    q = report::analyze_rinex(file, {nav});
    benchmark::DoNotOptimize(q);
  }
  state.counters["epochs"] = q.n_epochs;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  state.counters["peak_growth_MB"] = status_mb("VmHWM:") - hwm_before;
  state.counters["rss_MB"] = status_mb("VmRSS:");
  state.SetLabel(q.ppk_verdict + " / " + q.rtk_verdict);
  fs::remove(file);  // a gigabyte of generated data is not left behind
}
BENCHMARK(BM_AnalyzeLongBase)->Arg(1)->Arg(24)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
