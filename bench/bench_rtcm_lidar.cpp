// Throughput of the raw-log conversion (MB of RTCM per second) and of geotagging one hour of
// 200 Hz LiDAR trajectory records.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "../tests/lidar/lidar_synthetic.h"
#include "lidar/geotag.h"
#include "lidar/lidar_set.h"
#include "rinex/rtcm_frame.h"
#include "rinex/rtcm_msm.h"
#include "rinex/rtcm_rinex.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// The environment variable names the data root, so rtcm3 is appended to it. The fallback takes the
// parent of the bench directory, which puts shared beside it.
fs::path rtcm_dir() {
  if (const char* env = std::getenv("CORVANE_SHARED_DATA")) return fs::path(env) / "rtcm3";
  return fs::path(CORVANE_BENCH_SOURCE_DIR).parent_path() / "shared" / "data" / "rtcm3";
}

// The random number in the name keeps runs apart. The folder is created here, and the caller has
// to remove it.
fs::path scratch(const std::string& name) {
  const fs::path p = fs::temp_directory_path() /
                     ("corvane-bench-" + std::to_string(std::random_device{}()) + name);
  fs::create_directories(p);
  return p;
}

// Whole conversion: read, decode, merge, write the RINEX file.
void BM_ConvertRtcmToRinex(benchmark::State& state) {
  const fs::path log = rtcm_dir() / "dropped-packets-STR24.rtcm3";
  if (!fs::exists(log)) {
    state.SkipWithError("shared RTCM logs not found");
    return;
  }
  const fs::path dir = scratch("-rtcm");
  // MSM epoch times carry no week number, so the converter needs an approximate date from outside
  // the log.
  const auto approx = core::GPSTime::from_datetime(core::make_datetime(2018, 7, 12, 23, 45));
  int epochs = 0;
  for (auto _ : state) epochs = rinex::convert_rtk_to_rinex(log, dir / "out.obs", approx);
  // The rate counts bytes of RTCM read, not bytes of RINEX written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(log)));
  state.counters["epochs"] = epochs;
  fs::remove_all(dir);
}
BENCHMARK(BM_ConvertRtcmToRinex)->Unit(benchmark::kMillisecond);

// Framing and MSM decoding only, on the largest log (MSM7: every frame checked, none decoded)
// and on an MSM4 log.
void BM_FramesAndDecode(benchmark::State& state, const char* name) {
  std::ifstream in(rtcm_dir() / name, std::ios::binary);
  // The extra parentheses stop this line from being parsed as a function declaration. A log that
  // cannot be opened gives an empty vector, which the check below turns into a skip.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    state.SkipWithError("shared RTCM logs not found");
    return;
  }
  for (auto _ : state) {
    // A new lock map for each pass makes every iteration start from the same state instead of from
    // the end of the previous one.
    rinex::LockMap lock;
    int decoded = 0;
    rinex::RtcmFrameReader r(bytes);
    rinex::RtcmFrame f;
    while (r.next(f)) decoded += rinex::decode_msm(f.payload, f.message, &lock) ? 1 : 0;
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK_CAPTURE(BM_FramesAndDecode, msm7_str17, "week-rollover-STR17.rtcm3")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FramesAndDecode, msm4_str24, "week-rollover-STR24.rtcm3")
    ->Unit(benchmark::kMillisecond);

// geotag_lidar on one hour of 200 Hz records (720,000) with a 5 Hz PPK track.
void BM_GeotagLidarOneHour(benchmark::State& state) {
  lidar::test::Flight f;
  f.duration = 3600.0;
  // The drift varies slowly along the hour: the second component runs from -0.2 at the start to
  // -0.2 + 0.36 = 0.16 at 3600 s, while the other two oscillate.
  f.drift = [](double t) {
    return core::Vec3(0.5 + 0.3 * std::sin(t / 50.0), -0.2 + 1e-4 * t,
                      1.0 + 0.2 * std::cos(t / 70.0));
  };
  f.lever_fwd = 0.2;
  f.build();
  const fs::path dir = scratch("-lidar");
  const std::string stem = "DJI_20240101120000_0001_L";
  fs::create_directories(dir / "src");
  std::ofstream rpos(dir / "src" / (stem + ".RPOS"), std::ios::binary);
  // A blank header of the right length, then the records straight from the vector's memory. Each
  // element must therefore occupy exactly RPOS_REC bytes.
  const std::string header(lidar::RPOS_HEADER, '\0');
  rpos.write(header.data(), static_cast<std::streamsize>(header.size()));
  rpos.write(reinterpret_cast<const char*>(f.records.data()),
             static_cast<std::streamsize>(f.records.size() * lidar::RPOS_REC));
  // Closed before the set is read back, otherwise the buffered tail of the records might not be in
  // the file yet.
  rpos.close();
  std::ofstream(dir / "src" / (stem + ".LDR")) << "LDR";
  const auto set = lidar::find_sets(dir / "src").at(0);
  const std::vector<ppk::SolutionStatus> status(f.sol_t.size(), ppk::FIXED);
  int run = 0;
  for (auto _ : state) {
    // Each run gets its own output folder, so none meets the results of the one before. They all
    // stay on disk until the end.
    const auto s = lidar::geotag_lidar(set, f.sol_t, f.sol_ecef, status,
                                       dir / ("out" + std::to_string(run++)));
    benchmark::DoNotOptimize(s);
  }
  state.counters["records"] = static_cast<double>(f.records.size());
  fs::remove_all(dir);
}
BENCHMARK(BM_GeotagLidarOneHour)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
