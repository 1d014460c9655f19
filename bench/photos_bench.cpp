// Geotagging throughput against exiftool writing the same GPS tags into copies, and blur
// screening rate on 20-megapixel JPEGs. Photo counts: CORVANE_BENCH_PHOTOS (default 200 photos of
// about 8 MB for tagging) and CORVANE_BENCH_BLUR_PHOTOS (default 40 for screening).
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include <exiv2/exiv2.hpp>

#include "core/platform.h"
#include "photos/quality.h"
#include "photos/tagger.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// Unset gives the fallback. Text that is not a number reads as 0 and is raised to 1, as is a
// negative count, which would otherwise turn into a huge unsigned value. At least one photo
// therefore exists, which the file size counters rely on.
std::size_t env_count(const char* name, int fallback) {
  const char* e = std::getenv(name);
  return static_cast<std::size_t>(e ? std::max(1, std::atoi(e)) : fallback);
}

// An RGB JPEG with an EXIF capture time and a camera XMP packet, as a drone camera writes them.
// `noise` (0-255) sets the texture and so the file size.
std::string make_photo(int w, int h, int quality, int noise) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  // The fixed seed gives the same image, and so the same file size, on every run.
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const int base = (x * 255 / w + y * 255 / h + c * 40) / 2;
        // With noise 60 the offset runs from -30 to 30. The base alone reaches 294 in the third
        // channel at the bottom right corner, so the value has to be clamped before it becomes a
        // byte.
        const int v = base + static_cast<int>(rng() % (noise + 1)) - noise / 2;
        px[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
            static_cast<unsigned char>(std::clamp(v, 0, 255));
      }
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With a null buffer the library allocates the output itself, so it is copied into a string and
  // then released with tjFree.
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, quality, 0);
  std::string jpeg(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);

  Exiv2::ExifData ed;
  ed["Exif.Image.Make"] = "DJI";
  ed["Exif.Image.Model"] = "FC6310R";
  ed["Exif.Photo.DateTimeOriginal"] = "2024:05:01 10:20:30";
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, ed);
  // The 2,000 spaces before the closing tag are the padding an XMP packet leaves for edits in
  // place.
  const std::string packet =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n  <rdf:Description "
      "rdf:about=\"\" xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"\n"
      "   drone-dji:GpsLatitude=\"39.9\" drone-dji:GimbalYawDegree=\"+12.30\"/>\n"
      " </rdf:RDF>\n</x:xmpmeta>\n" +
      std::string(2000, ' ') + "\n<?xpacket end=\"w\"?>";
  // Builds one APP1 segment. Its big-endian length counts its own two bytes but not the marker: a
  // payload of 2300 bytes gives 2302, stored as 08 FE. The payload can be at most 65,533 bytes.
  auto app1 = [](const std::string& payload) {
    std::string seg = "\xFF\xE1";
    seg += static_cast<char>((payload.size() + 2) >> 8);
    seg += static_cast<char>((payload.size() + 2) & 0xFF);
    return seg + payload;
  };
  // The segments go right after the two-byte start marker, ahead of the rest of the JPEG. The
  // explicit lengths 6 and 29 keep the zero bytes that end the identifiers; a plain C string would
  // stop at the first.
  return jpeg.substr(0, 2) +
         app1(std::string("Exif\0\0", 6) + std::string(blob.begin(), blob.end())) +
         app1(std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet) + jpeg.substr(2);
}

// photos and events run in parallel: the same index is the same shot.
struct Series {
  fs::path dir;
  std::vector<fs::path> photos;
  std::vector<ppk::EventSolution> events;
};

// Generates a series on first use and returns the stored one afterwards. Only the tag is the key,
// so one tag must always come with the same size, quality and count. References stay valid when
// another series is added, because map nodes do not move.
const Series& series(const std::string& tag, int w, int h, int quality, int noise,
                     std::size_t count) {
  // The generated photos (a few GB) are removed when the program ends.
  static struct Cache {
    std::map<std::string, Series> series;
    ~Cache() {
      // The error code overload keeps a failed removal from throwing out of the destructor, which
      // would end the program.
      std::error_code ec;
      for (const auto& [tag, s] : series) fs::remove_all(s.dir, ec);
    }
  } cache;
  auto it = cache.series.find(tag);
  if (it != cache.series.end()) return it->second;
  Series s;
  s.dir = fs::temp_directory_path() / fmt::format("corvane-photos-bench-{}", tag);
  // The folder name depends only on the tag, so leftovers of an interrupted run are cleared first.
  fs::remove_all(s.dir);
  fs::create_directories(s.dir / "src");
  // Encoded once and written count times, so the photos differ only in name.
  const std::string jpeg = make_photo(w, h, quality, noise);
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path p = s.dir / "src" / fmt::format("DJI_{:04}.JPG", i + 1);
    std::ofstream(p, std::ios::binary) << jpeg;
    s.photos.push_back(p);
    ppk::EventSolution e;
    e.seq = static_cast<int>(i + 1);
    e.time_tow = 1000.0 + 2.0 * i;
    e.lat = 39.9 + i * 1e-5;
    e.lon = 32.8;
    e.height_ell = 950.0;
    e.status = ppk::FIXED;
    e.sigma_h = 0.02;
    e.sigma_v = 0.03;
    s.events.push_back(e);
  }
  // The generated photos reach the disk before any timing starts.
  core::platform::flush_all_file_systems();
  return cache.series.emplace(tag, std::move(s)).first->second;
}

// Both tagging benchmarks take this series, so they are compared on the same files. Whichever runs
// first generates it, before its timed loop.
const Series& tag_series() {
  return series("tag", 4000, 3000, 95, 60, env_count("CORVANE_BENCH_PHOTOS", 200));
}

void BM_GeotagCopies(benchmark::State& state) {
  const Series& s = tag_series();
  int run = 0;
  for (auto _ : state) {
    const fs::path out = s.dir / fmt::format("out{}", run++);
    const auto r = photos::tag_photos(s.photos, s.events, out, nullptr, {}, nullptr, "",
                                      std::nullopt, static_cast<std::size_t>(state.range(0)));
    benchmark::DoNotOptimize(r.tagged.size());
    // Removing the copies and flushing stay out of the timing. Without the flush, writes still
    // pending from this run could slow the next one.
    state.PauseTiming();
    fs::remove_all(out);
    core::platform::flush_all_file_systems();
    state.ResumeTiming();
  }
  // Photos of all iterations divided by the elapsed time: 200 photos in 3 iterations over 6 s give
  // 100 per second.
  state.counters["photos_per_s"] = benchmark::Counter(
      static_cast<double>(s.photos.size() * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB_per_photo"] = static_cast<double>(fs::file_size(s.photos[0])) / 1e6;
}
BENCHMARK(BM_GeotagCopies)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// exiftool writing the same GPS tags into copies, one process for the whole series.
void BM_ExiftoolCopies(benchmark::State& state) {
  if (std::system("exiftool -ver > /dev/null 2>&1") != 0) {
    state.SkipWithError("exiftool not installed");
    return;
  }
  const Series& s = tag_series();
  int run = 0;
  for (auto _ : state) {
    const fs::path out = s.dir / fmt::format("x{}", run++);
    fs::create_directories(out);
    // The slash after the output path tells exiftool that it is a folder. The source is passed as
    // a folder too, and every copy gets the same constant position.
    const std::string cmd = fmt::format(
        "exiftool -q -o '{}/' -GPSVersionID='2 3 0 0' -GPSLatitudeRef=N -GPSLatitude=39.9 "
        "-GPSLongitudeRef=E -GPSLongitude=32.8 -GPSAltitudeRef=0 -GPSAltitude=950 -GPSStatus=A "
        "-GPSMapDatum=WGS-84 -GPSProcessingMethod=PPK -GPSDifferential=1 "
        "-GPSHPositioningError=0.02 '{}' > /dev/null 2>&1",
        out.string(), (s.dir / "src").string());
    benchmark::DoNotOptimize(std::system(cmd.c_str()));
    state.PauseTiming();
    fs::remove_all(out);
    core::platform::flush_all_file_systems();
    state.ResumeTiming();
  }
  state.counters["photos_per_s"] = benchmark::Counter(
      static_cast<double>(s.photos.size() * state.iterations()), benchmark::Counter::kIsRate);
}
// Real time matters here, since the work happens in a child process whose processor time is not
// counted for this one.
BENCHMARK(BM_ExiftoolCopies)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlurScreening20MP(benchmark::State& state) {
  // 5472 by 3648 is 19.96 million pixels. The separate tag keeps these photos apart from the
  // tagging series, and the second thread of arguments reuses them.
  const Series& s = series("blur", 5472, 3648, 90, 64, env_count("CORVANE_BENCH_BLUR_PHOTOS", 40));
  for (auto _ : state) {
    const auto q =
        photos::screen_photos(s.photos, 25.0, 0.25, {}, static_cast<std::size_t>(state.range(0)));
    benchmark::DoNotOptimize(q.size());
  }
  state.counters["photos_per_s"] = benchmark::Counter(
      static_cast<double>(s.photos.size() * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB_per_photo"] = static_cast<double>(fs::file_size(s.photos[0])) / 1e6;
}
BENCHMARK(BM_BlurScreening20MP)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
