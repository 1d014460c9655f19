// Throughput of the RINEX 3 observation reader on a large file (>= 300 MB) built from the epochs of
// the short-baseline rover file repeated with advancing times, and the peak memory of a full pass.
//
// Run: ./rinex_obs_bench  (finds ../shared/data beside the source tree or $CORVANE_SHARED_DATA;
// the generated file goes to $TMPDIR and is removed at exit).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/gps_time.h"
#include "rinex/header.h"
#include "rinex/obs_reader.h"
#include "rinex/parse_util.h"
#include "rinex/text_reader.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

fs::path shared_data() {
  if (const char* env = std::getenv("CORVANE_SHARED_DATA")) return env;
  return fs::path(CORVANE_BENCH_SOURCE_DIR) / ".." / "shared" / "data";
}

long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct BigFile {
  fs::path path;
  std::uint64_t bytes = 0;
  long epochs = 0;
  ~BigFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// Header once, then the rover's epochs again and again, each copy shifted by the span of the
// file, until the target size is reached. Written in a stream so memory stays small.
const BigFile& big_file() {
  static BigFile f = [] {
    BigFile b;
    const std::string src = rinex::read_all(shared_data() / "static_short_baseline" / "rover.obs");
    auto in = rinex::TextReader::from_string(src);
    rinex::parse_header(in);
    const std::size_t data_at = static_cast<std::size_t>(in.offset());
    // Epoch blocks: (time line tail after the seconds, body lines).
    struct Block {
      core::GPSTime t;
      std::string tail;
      std::string body;
    };
    std::vector<Block> blocks;
    for (std::string_view line : rinex::split_lines(std::string_view(src).substr(data_at))) {
      if (!line.empty() && line[0] == '>') {
        const auto t =
            rinex::gps_time_from_calendar(std::atoi(std::string(line.substr(2, 4)).c_str()),
                                          std::atoi(std::string(line.substr(7, 2)).c_str()),
                                          std::atoi(std::string(line.substr(10, 2)).c_str()),
                                          std::atoi(std::string(line.substr(13, 2)).c_str()),
                                          std::atoi(std::string(line.substr(16, 2)).c_str()),
                                          std::atof(std::string(line.substr(18, 11)).c_str()));
        blocks.push_back({*t, std::string(line.substr(29)), {}});
      } else if (!blocks.empty()) {
        blocks.back().body.append(line).push_back('\n');
      }
    }
    const double span = (blocks.back().t - blocks.front().t) + 1.0;
    const char* tmp = std::getenv("TMPDIR");
    b.path = fs::path(tmp ? tmp : "/tmp") /
             fmt::format("corvane_bench_{}.obs",
                         std::chrono::steady_clock::now().time_since_epoch().count());
    std::FILE* out = std::fopen(b.path.c_str(), "wb");
    std::fwrite(src.data(), 1, data_at, out);
    b.bytes = data_at;
    const std::uint64_t target = 320ull << 20;
    for (int copy = 0; b.bytes < target; ++copy) {
      std::string chunk;
      for (const Block& blk : blocks) {
        const auto cal = core::calendar_fields(blk.t.add_seconds(copy * span).to_datetime());
        chunk += fmt::format("> {:04d} {:02d} {:02d} {:02d} {:02d}{:11.7f}{}\n", cal.year,
                             cal.month, cal.day, cal.hour, cal.minute, cal.second, blk.tail);
        chunk += blk.body;
        ++b.epochs;
      }
      std::fwrite(chunk.data(), 1, chunk.size(), out);
      b.bytes += chunk.size();
    }
    std::fclose(out);
    return b;
  }();
  return f;
}

void BM_ObsReaderV3(benchmark::State& state) {
  const BigFile& f = big_file();
  long epochs = 0, values = 0;
  for (auto _ : state) {
    rinex::ObsReader reader(f.path);
    rinex::EpochObs ep;
    epochs = 0;
    values = 0;
    while (reader.next(ep)) {
      ++epochs;
      values += static_cast<long>(ep.values.size());
    }
    if (epochs != f.epochs || reader.skipped_epochs() != 0) state.SkipWithError("epoch count");
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
  state.counters["epochs"] = static_cast<double>(epochs);
  state.counters["values"] = static_cast<double>(values);
  state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kb()) / 1024.0;
}
BENCHMARK(BM_ObsReaderV3)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reference: the bare cost of pulling the same bytes through the line reader.
void BM_LinesOnly(benchmark::State& state) {
  const BigFile& f = big_file();
  for (auto _ : state) {
    rinex::TextReader in(f.path);
    std::string_view line;
    std::size_t n = 0;
    while (in.next_line(line)) n += line.size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_LinesOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
