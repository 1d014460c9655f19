// Orthomosaic preview of a generated lawn-mower survey: CORVANE_BENCH_PREVIEW_PHOTOS photos
// (default 500) of CORVANE_BENCH_PREVIEW_MP megapixels (default 20, 3:2), nadir from 100 m with
// 80 % forward and 70 % side overlap, on CORVANE_BENCH_PREVIEW_WORKERS threads (default 2).
// CORVANE_BENCH_PREVIEW_LAYOUT=stack puts every photo over the same ground instead (a hover
// drifting within 1.5 m either way), the heaviest overlap there is. CORVANE_BENCH_PREVIEW_EMBED=1
// gives each photo a 960 x 640 multi-picture preview after its main image, as drone cameras write.
//
// The photos are written into a temporary folder by a child process (so that the peak memory
// reported is the preview's own): four textured JPEG bodies of about the size a 20 MP drone
// camera writes, each photo a hard link to one of them. They are read from the page cache, so the
// figures leave out a cold disk. Counters: peak_rss_MB (whole process), collect_s (headers and
// matching alone), cpu_s_all_threads (processor time of the preview on every thread, the figure
// to read on a busy machine), views. CORVANE_BENCH_PREVIEW_KEEP names a file that receives the
// preview.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <turbojpeg.h>

#include "core/atomic_file.h"
#include "core/frames.h"
#include "report/ortho_preview.h"
#include "support/jpeg_mpf.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

int env_int(const char* name, int fallback) {
  const char* e = std::getenv(name);
  return e ? std::max(1, std::atoi(e)) : fallback;
}

constexpr double LAT0 = 39.9 * core::DEG2RAD, LON0 = 32.8 * core::DEG2RAD;
constexpr double AGL = 100.0;

// A textured body: coloured fields with fine noise, about 0.35 bytes a pixel at quality 90.
std::string make_body(int w, int h, unsigned seed, double yaw) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int field = ((x / 400) * 7 + (y / 300) * 3 + static_cast<int>(seed)) % 5;
      for (int c = 0; c < 3; ++c) {
        const int base = 60 + 35 * ((field + c) % 5);
        const int v = base + static_cast<int>(rng() % 41) - 20;
        px[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
            static_cast<unsigned char>(std::clamp(v, 0, 255));
      }
    }
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0);
  std::string jpeg(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  const double f = 14.45 / 17.3 * w;  // an L3-like field of view
  const std::string packet = fmt::format(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\" drone-dji:GimbalYawDegree=\"{:+.2f}\" "
      "drone-dji:GimbalPitchDegree=\"-90.00\" drone-dji:GimbalRollDegree=\"+0.00\" "
      "drone-dji:CalibratedFocalLength=\"{:.3f}\"/></rdf:RDF></x:xmpmeta>",
      yaw, f);
  const std::string payload = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet;
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>((payload.size() + 2) >> 8);
  seg += static_cast<char>((payload.size() + 2) & 0xFF);
  return jpeg.substr(0, 2) + seg + payload + jpeg.substr(2);
}

// The photo with a 960-pixel-wide reduction of itself attached as its multi-picture preview.
std::string with_embedded_preview(const std::string& jpeg, int w, int h) {
  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), px.data(), w,
                0, h, TJPF_RGB, 0);
  tjDestroy(tj);
  const int pw = 960, ph = static_cast<int>(std::lround(960.0 * h / w));
  std::vector<unsigned char> small(static_cast<std::size_t>(pw) * ph * 3);
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x)
      for (int c = 0; c < 3; ++c)
        small[(static_cast<std::size_t>(y) * pw + x) * 3 + c] =
            px[(static_cast<std::size_t>(y * h / ph) * w + x * w / pw) * 3 + c];
  tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, small.data(), pw, 0, ph, TJPF_RGB, &buf, &size, TJSAMP_420, 85, 0);
  const std::string preview(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return test::with_mpf_preview(jpeg, preview);
}

struct Survey {
  report::PreviewFlight flight;
};

// Strips run north and south, 36 m apart; photos 16 m apart along a strip.
Survey plan_survey(const fs::path& dir, int photos, bool stack) {
  Survey s;
  std::mt19937 drift(7);
  std::uniform_real_distribution<double> metres(-1.5, 1.5);
  const int per_strip = std::max(1, static_cast<int>(std::lround(std::sqrt(photos * 1.25))));
  const core::Vec3 origin = core::geodetic_to_ecef(LAT0, LON0, 0.0);
  for (int k = 0; k < photos; ++k) {
    const int strip = k / per_strip, pos = k % per_strip;
    const bool north = strip % 2 == 0;
    double e = strip * 36.0, n = (north ? pos : per_strip - 1 - pos) * 16.0;
    if (stack) {
      e = metres(drift);
      n = metres(drift);
    }
    const core::Geodetic g =
        core::ecef_to_geodetic(origin + core::enu_to_ecef(core::Vec3(e, n, 0.0), LAT0, LON0));
    ppk::EventSolution ev;
    ev.seq = k;
    ev.week = 2300;
    ev.time_tow = 3600.0 + 2.0 * k;
    ev.lat = g.lat_deg();
    ev.lon = g.lon_deg();
    ev.height_ell = AGL;
    ev.status = ppk::FIXED;
    s.flight.events.push_back(ev);
    s.flight.photos.push_back(dir / fmt::format("DJI_{:04d}.JPG", k + 1));
  }
  s.flight.base_ecef = origin;
  return s;
}

void write_photos(const Survey& s, const fs::path& dir, int w, int h, int per_strip, bool stack,
                  bool embed) {
  std::vector<fs::path> bodies;
  for (int b = 0; b < 4; ++b) {
    const fs::path p = dir / fmt::format("body_{}.jpg", b);
    std::string body = make_body(w, h, 11u + b, b < 2 || stack ? 0.0 : 180.0);
    if (embed) body = with_embedded_preview(body, w, h);
    core::write_file_atomic(p, body);
    bodies.push_back(p);
  }
  for (std::size_t k = 0; k < s.flight.photos.size(); ++k) {
    const bool north = (static_cast<int>(k) / per_strip) % 2 == 0;
    fs::create_hard_link(bodies[(north ? 0 : 2) + k % 2], s.flight.photos[k]);
  }
}

void BM_OrthoPreview(benchmark::State& state) {
  const int photos = env_int("CORVANE_BENCH_PREVIEW_PHOTOS", 500);
  const int mp = env_int("CORVANE_BENCH_PREVIEW_MP", 20);
  const int workers = env_int("CORVANE_BENCH_PREVIEW_WORKERS", 2);
  const char* layout = std::getenv("CORVANE_BENCH_PREVIEW_LAYOUT");
  const bool stack = layout && std::string(layout) == "stack";
  const char* embed_env = std::getenv("CORVANE_BENCH_PREVIEW_EMBED");
  const bool embed = embed_env && *embed_env && *embed_env != '0';
  const int w = static_cast<int>(std::lround(std::sqrt(mp * 1e6 * 1.5)));
  const int h = static_cast<int>(std::lround(w / 1.5));
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("corvane_preview_bench_{}", getpid());
  fs::create_directories(dir);
  const int per_strip = std::max(1, static_cast<int>(std::lround(std::sqrt(photos * 1.25))));
  const Survey survey = plan_survey(dir, photos, stack);
  // Generated by a child so that its buffers never count towards this process's peak.
  const pid_t child = fork();
  if (child == 0) {
    try {
      write_photos(survey, dir, w, h, per_strip, stack, embed);
    } catch (const std::exception& e) {
      fmt::print(stderr, "generation failed: {}\n", e.what());
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError("photo generation failed");
    fs::remove_all(dir);
    return;
  }
  const auto body_bytes = fs::file_size(dir / "body_0.jpg");

  // Headers and matching alone, once before the timed run (also warms the page cache).
  const auto t0 = std::chrono::steady_clock::now();
  const auto views = report::collect_views({survey.flight}, workers);
  const double collect_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto cpu_seconds = [] {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  double cpu_s = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    const auto out =
        report::build_ortho_preview({survey.flight}, dir / "preview.jpg", 1800, workers);
    if (!out) state.SkipWithError("no preview");
    if (const char* keep = std::getenv("CORVANE_BENCH_PREVIEW_KEEP"); keep && out)
      fs::copy_file(*out, keep, fs::copy_options::overwrite_existing);
    fs::remove(dir / "preview.jpg");
    cpu_s = cpu_seconds() - c0;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Photos decoded, and how many from their embedded preview, from one more untimed render.
  if (const auto m = report::render_mosaic(views, 1800, workers)) {
    state.counters["decoded"] = m->used;
    state.counters["from_embedded"] = m->from_embedded;
    state.counters["accounted_peak_MB"] = static_cast<double>(m->peak_bytes) / 1048576.0;
  }
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["collect_s"] = collect_s;
  state.counters["cpu_s_all_threads"] = cpu_s;
  state.counters["views"] = static_cast<double>(views.size());
  state.counters["cpu_ms_per_photo"] = 1e3 * cpu_s / std::max<double>(1, views.size());
  state.counters["photo_MB"] = static_cast<double>(body_bytes) / 1e6;
  state.counters["photo_px"] = static_cast<double>(w) * h;
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_OrthoPreview)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
