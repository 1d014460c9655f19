// Geotagging throughput against exiftool writing the same GPS tags into copies, and blur
// screening rate on 20-megapixel JPEGs. Photo count: CORVANE_BENCH_PHOTOS (default 20).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <turbojpeg.h>

#include "photos/quality.h"
#include "photos/tagger.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

std::size_t photo_count() {
  const char* e = std::getenv("CORVANE_BENCH_PHOTOS");
  return e ? static_cast<std::size_t>(std::max(1, std::atoi(e))) : 20;
}

// A noisy RGB JPEG (noise keeps it near camera file sizes) with an EXIF capture time.
std::string make_photo(int w, int h, int quality) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(7);
  for (auto& p : px) p = static_cast<unsigned char>(rng() & 0xFF);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, quality, 0);
  std::string jpeg(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return jpeg;
}

struct Series {
  fs::path dir;
  std::vector<fs::path> photos;
  std::vector<ppk::EventSolution> events;
};

const Series& series(const std::string& tag, int w, int h, int quality) {
  static std::map<std::string, Series> cache;
  auto it = cache.find(tag);
  if (it != cache.end()) return it->second;
  Series s;
  s.dir = fs::temp_directory_path() / fmt::format("corvane-photos-bench-{}", tag);
  fs::remove_all(s.dir);
  fs::create_directories(s.dir / "src");
  const std::string jpeg = make_photo(w, h, quality);
  for (std::size_t i = 0; i < photo_count(); ++i) {
    const fs::path p = s.dir / "src" / fmt::format("DJI_{:04}.JPG", i + 1);
    std::ofstream(p, std::ios::binary) << jpeg;
    s.photos.push_back(p);
    ppk::EventSolution e;
    e.seq = static_cast<int>(i + 1);
    e.time_tow = 1000.0 + 2.0 * i;
    e.lat = 39.9 + i * 1e-5;
    e.lon = 32.8;
    e.height_ell = 950.0;
    e.status = "fixed";
    e.sigma_h = 0.02;
    e.sigma_v = 0.03;
    s.events.push_back(e);
  }
  return cache.emplace(tag, std::move(s)).first->second;
}

void BM_GeotagCopies(benchmark::State& state) {
  const Series& s = series("tag", 4000, 3000, 97);
  int run = 0;
  for (auto _ : state) {
    const fs::path out = s.dir / fmt::format("out{}", run++);
    const auto r = photos::tag_photos(s.photos, s.events, out, nullptr, {}, nullptr, "",
                                      std::nullopt, static_cast<std::size_t>(state.range(0)));
    benchmark::DoNotOptimize(r.tagged.size());
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.counters["photos_per_s"] = benchmark::Counter(
      static_cast<double>(s.photos.size() * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB_per_photo"] = static_cast<double>(fs::file_size(s.photos[0])) / 1e6;
}
BENCHMARK(BM_GeotagCopies)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// exiftool writing the same GPS tags into copies, one process for the whole series.
void BM_ExiftoolCopies(benchmark::State& state) {
  if (std::system("exiftool -ver > /dev/null 2>&1") != 0) {
    state.SkipWithError("exiftool not installed");
    return;
  }
  const Series& s = series("tag", 4000, 3000, 97);
  int run = 0;
  for (auto _ : state) {
    const fs::path out = s.dir / fmt::format("x{}", run++);
    fs::create_directories(out);
    const std::string cmd = fmt::format(
        "exiftool -q -o '{}/' -GPSVersionID='2 3 0 0' -GPSLatitudeRef=N -GPSLatitude=39.9 "
        "-GPSLongitudeRef=E -GPSLongitude=32.8 -GPSAltitudeRef=0 -GPSAltitude=950 -GPSStatus=A "
        "-GPSMapDatum=WGS-84 -GPSProcessingMethod=PPK -GPSDifferential=1 "
        "-GPSHPositioningError=0.02 '{}' > /dev/null 2>&1",
        out.string(), (s.dir / "src").string());
    benchmark::DoNotOptimize(std::system(cmd.c_str()));
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.counters["photos_per_s"] = benchmark::Counter(
      static_cast<double>(s.photos.size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExiftoolCopies)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlurScreening20MP(benchmark::State& state) {
  const Series& s = series("blur", 5472, 3648, 90);
  for (auto _ : state) {
    const auto q = photos::screen_photos(s.photos, 25.0, 0.25, {},
                                         static_cast<std::size_t>(state.range(0)));
    benchmark::DoNotOptimize(q.size());
  }
  state.counters["photos_per_s"] = benchmark::Counter(
      static_cast<double>(s.photos.size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlurScreening20MP)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
