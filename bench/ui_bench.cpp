// The splash frame (painted from scratch every 16 ms), the installer digest and the survey archive.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <QApplication>

#include "ui/splash.h"
#include "update/survey_upload.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;

// QApplication keeps references to argc and argv, so both are static and outlive the call. The
// object is never deleted, which avoids tearing Qt down during static destruction.
QApplication& app() {
  static int argc = 1;
  static char name[] = "ui_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* a = new QApplication(argc, argv);
  return *a;
}

// The fixed seed gives the same bytes on every run, so results stay comparable. The unnamed stream
// closes at the end of its statement, so the data is written out before the path is returned.
fs::path temp_file(const std::string& name, std::size_t bytes, bool random) {
  const fs::path p = fs::temp_directory_path() / ("corvane_ui_bench_" + name);
  std::string data(bytes, 'a');
  if (random) {
    std::mt19937 g(7);
    for (auto& c : data) c = static_cast<char>(g());
  }
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return p;
}

void BM_SplashSceneFrame(benchmark::State& state) {
  // Qt needs the application object before any widget is constructed, so this call must stay ahead
  // of the splash.
  app();
  corvane::ui::SplashScreen splash;
  double tu = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(splash.scene_at(tu));
    // Each iteration paints a later moment (0, 16, 32 and so on) instead of the same frame again.
    tu += 16;
  }
  splash.gec();
}
BENCHMARK(BM_SplashSceneFrame)->Unit(benchmark::kMillisecond);

void BM_InstallerSha256(benchmark::State& state) {
  const fs::path p = temp_file("installer.bin", 64u << 20, true);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::update::sha256_of(p));
  // The size repeats the 64 MiB given to temp_file above; change both together or the reported
  // throughput is wrong.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
  fs::remove(p);
}
BENCHMARK(BM_InstallerSha256)->Unit(benchmark::kMillisecond);

void BM_SurveyArchive(benchmark::State& state) {
  // A 3 MB text report (compresses well) and three 1 MB plan files (they do not).
  const fs::path report = temp_file("report.html", 3u << 20, false);
  std::vector<fs::path> plans;
  for (int i = 0; i < 3; ++i)
    plans.push_back(temp_file("plan" + std::to_string(i) + ".pdf", 1u << 20, true));
  for (auto _ : state)
    benchmark::DoNotOptimize(corvane::update::build_report_archive(report, plans));
  fs::remove(report);
  for (const auto& p : plans) fs::remove(p);
}
BENCHMARK(BM_SurveyArchive)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
