// Time of a folder scan against the time to list the same files: a survey folder with thousands
// of photos, three flights and a base observation file of about 500 MB. The scan's extra cost
// (classification, header parsing, first/last epoch search) must stay well under a second.
//
// Run: ./scan_bench (CORVANE_BENCH_PHOTOS=N photos, default 4000). The folder goes to $TMPDIR and
// is removed at exit.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "ingest/grouping.h"
#include "ingest/scanner.h"
#include "selftest/sample_survey.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

struct Folder {
  fs::path root;
  std::size_t files = 0;
  std::uintmax_t base_bytes = 0;
  Folder() {
    root = fs::temp_directory_path() / fmt::format("corvane-scan-bench-{}", ::getpid());
    fs::remove_all(root);
    auto survey = selftest::generate_sample_survey(root, false);
    // The base grows to ~500 MB: its epochs repeated after the header, as a long base log would.
    std::string text;
    {
      std::ifstream f(survey.base_obs, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(f), {});
    }
    const auto body = text.find('\n', text.find("END OF HEADER")) + 1;
    const std::string epochs = text.substr(body);
    {
      std::ofstream f(survey.base_obs, std::ios::binary | std::ios::trunc);
      f << text.substr(0, body);
      std::uintmax_t written = body;
      while (written < 500ull * 1024 * 1024) {
        f << epochs;
        written += epochs.size();
      }
    }
    base_bytes = fs::file_size(survey.base_obs);
    // Thousands of photos spread over the flights (the scanner classifies them by name).
    const std::string jpeg = selftest::sample_photo(core::DateTime{}, 64, 48);
    std::size_t n = 4000;
    if (const char* env = std::getenv("CORVANE_BENCH_PHOTOS")) n = std::stoul(env);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& fl = survey.flights[i % survey.flights.size()];
      std::ofstream(fl.folder / fmt::format("DJI_{:05d}.JPG", i), std::ios::binary) << jpeg;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) files += e.is_regular_file();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

void BM_ListFiles(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(f.root)) n += e.is_regular_file();
    benchmark::DoNotOptimize(n);
  }
  state.counters["files"] = static_cast<double>(f.files);
}
BENCHMARK(BM_ListFiles)->Unit(benchmark::kMillisecond);

void BM_ScanFolder(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) {
    auto scanned = ingest::scan_folder(f.root);
    benchmark::DoNotOptimize(scanned.photos.size());
  }
  state.counters["files"] = static_cast<double>(f.files);
  state.counters["base_MB"] = static_cast<double>(f.base_bytes) / 1e6;
}
BENCHMARK(BM_ScanFolder)->Unit(benchmark::kMillisecond);

void BM_ScanAndGroup(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) {
    auto grouping = ingest::group_flights({ingest::scan_folder(f.root)});
    benchmark::DoNotOptimize(grouping.flights.size());
  }
}
BENCHMARK(BM_ScanAndGroup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
