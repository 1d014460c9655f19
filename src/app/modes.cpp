#include "app/modes.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/platform.h"
#include "i18n/translator.h"
#include "ingest/grouping.h"
#include "ingest/scanner.h"
#include "pipeline/hardware.h"
#include "pipeline/run.h"
#include "pipeline/wire.h"
#include "report/rinex_quality.h"
#include "rinex/antex.h"
#include "selftest/synthetic.h"

namespace corvane::app {

namespace fs = std::filesystem;
using pipeline::FlightSpec;
using pipeline::MultiJob;

std::string format_counts(const ppk::StatusCounts& counts) {
  std::string text = "{";
  for (auto s : ppk::ALL_STATUSES)
    text += fmt::format("{}'{}': {}", text.size() > 1 ? ", " : "", ppk::status_name(s), counts[s]);
  return text + "}";
}

std::string progress_line(double fraction, const nlohmann::json& info) {
  if (!info.is_object() || !info.contains("counts") || !info["counts"].is_object()) return "";
  const auto& c = info["counts"];
  auto get = [&](const char* k) {
    return c.contains(k) && c[k].is_number() ? c[k].get<long>() : 0L;
  };
  const std::string flight = info.contains("flight") && info["flight"].is_string()
                                 ? info["flight"].get<std::string>()
                                 : std::string();
  return fmt::format("\r{:5.1f}% [{}] fixed={} float={} single={}     ", fraction * 100.0, flight,
                     get("fixed"), get("float"), get("single"));
}

// ---- batch mode ---------------------------------------------------------------------------------

std::optional<MultiJob> prepare_batch_job(const CliOptions& options, std::ostream& out,
                                          std::ostream& err,
                                          const std::optional<core::AppSettings>& settings) {
  const fs::path folder = *options.process;
  // A mistyped path would otherwise only be reported as a folder without flights.
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    err << "cannot open folder " << folder.string() << ": " << (ec ? ec.message() : "not a folder")
        << "\n";
  auto scanned = ingest::scan_folder(folder);
  // Files that cannot be read are named with the system's reason, not left to look missing.
  for (const auto& [path, reason] : scanned.unreadable)
    err << "cannot read " << path.string() << ": " << reason << "\n";
  auto grouping = ingest::group_flights({scanned});
  if (grouping.flights.empty()) return std::nullopt;
  const fs::path out_dir = options.out ? fs::path(*options.out) : folder / "Corvane";

  MultiJob job;
  for (auto& fl : grouping.flights) {
    auto base = ingest::pair_flight_to_base(fl, grouping.bases);
    if (!base || (!fl.rover && fl.raw_rover.empty())) {
      // Without a rover, a file of the flight's folder that cannot be read is the likely cause.
      auto unreadable = scanned.unreadable.end();
      if (!fl.rover)
        unreadable = std::find_if(scanned.unreadable.begin(), scanned.unreadable.end(),
                                  [&](const auto& u) { return u.first.parent_path() == fl.root; });
      if (unreadable != scanned.unreadable.end())
        err << "  " << fl.name << ": cannot read " << unreadable->first.string() << ": "
            << unreadable->second << " — skipped\n";
      else
        err << "  " << fl.name << ": no base/rover — skipped\n";
      continue;
    }
    // A base header without a position would put the base at the Earth's centre.
    if (!base->header || !base->header->approx_xyz) {
      err << "  " << fl.name << ": base has no position — skipped\n";
      continue;
    }
    FlightSpec spec;
    spec.name = fl.name;
    if (fl.rover) spec.rover_obs = fl.rover->path;
    spec.base_obs = base->path;
    spec.base_marker_ecef = *base->header->approx_xyz;
    spec.base_antenna_hen = base->header->antenna_delta_hen;
    spec.mrk_files = fl.mrk_files;
    spec.photos = fl.photos;
    spec.raw_rover = fl.raw_rover;
    spec.lidar_sets = fl.lidar_sets;
    spec.base_marker_name = base->header->marker_name;
    spec.base_receiver = base->header->receiver_type;
    spec.base_antenna = base->header->antenna_type;
    if (fl.rover && fl.rover->header) spec.rover_antenna = fl.rover->header->antenna_type;
    out << "  " << fl.name << ": base " << base->name() << " (" << fl.photos.size() << " photos)\n";
    job.flights.push_back(std::move(spec));
  }

  if (options.antex) {
    auto table = std::make_shared<const rinex::AntexTable>(rinex::parse_antex(*options.antex));
    out << "ANTEX: " << table->size() << " antenna(s) loaded from " << *options.antex << "\n";
    job.antex = table;
    job.antex_path = fs::path(*options.antex);
  } else {
    auto table = rinex::load_bundled_antex();
    if (table && table->size() > 0) {
      out << "ANTEX: " << table->size() << " antenna(s) from bundled igs20.atx\n";
      job.antex = table;
    }
  }

  for (const auto& n : grouping.nav_files) job.nav_files.push_back(n.path);
  job.output_dir = out_dir;
  job.project_name = fs::path(folder).lexically_normal().filename().string();
  if (job.project_name.empty())
    job.project_name = fs::absolute(folder).parent_path().filename().string();
  // The engine options the user set in the settings store, then the command line's. The ratio
  // threshold follows the dynamic switch, as in the window.
  pipeline::apply_user_engine_options(
      settings ? settings->to_json() : core::AppSettings::load().to_json(), job.engine);
  ppk::apply_ratio_rule(job.engine, job.engine.ratio_dynamic);
  if (options.systems) job.engine.systems = *options.systems;
  job.apply_tg20 = options.tg20;
  job.kml = options.kml;
  const auto hw = pipeline::detect();
  job.hardware = {hw.cpu_count, hw.io_workers()};
  return job;
}

int run_batch(const CliOptions& options, std::ostream& out, std::ostream& err) {
  auto prepared = prepare_batch_job(options, out, err);
  if (!prepared) {
    err << "no flights detected in folder\n";
    return 2;
  }
  MultiJob& job = *prepared;
  // The coverage map has no stage in this build: said once, and the job goes on without it.
  if (job.kml) err << "--kml: KML coverage export is not part of this build; no KML is written\n";
  auto result = pipeline::run_pipeline(job, i18n::default_translator(),
                                       [&](double f, const nlohmann::json& info) {
                                         const auto line = progress_line(f, info);
                                         if (!line.empty()) {
                                           out << line;
                                           out.flush();
                                         }
                                         // SIGINT/SIGTERM stop the job like a cancel.
                                         return core::platform::termination_request() == 0;
                                       });
  if (const int signo = core::platform::termination_request(); result.cancelled && signo) {
    err << "\ncancelled by " << (signo == SIGINT ? "SIGINT" : "SIGTERM")
        << "; files already written stay\n";
    return 128 + signo;
  }

  std::size_t tagged = 0, culled = 0;
  if (result.tags) {
    tagged = result.tags->tagged.size();
    culled = result.tags->culled.size();
  }
  out << "\n";
  out << "done: " << result.flights.size() << " flights, counts=" << format_counts(result.counts)
      << ", " << result.total_events() << " events, " << tagged << " photos tagged, " << culled
      << " culled (blurred, tagged anyway)\n";
  if (result.report_html)
    out << "report: " << result.report_html->string() << "\n";
  else
    out << "report: not written (the report builder is not part of this build)\n";
  // A job that could not deliver everything is not finished.
  for (const auto& f : result.failures) err << "missing: " << f << "\n";
  return result.failures.empty() ? 0 : 1;
}

int run_process_mode(const CliOptions& options) {
  core::platform::catch_termination_requests();
  return run_batch(options, std::cout, std::cerr);
}

// ---- self-test ----------------------------------------------------------------------------------

namespace {

// A temporary folder removed with everything in it on every path out of the self-test.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
      fs::path p = fs::temp_directory_path() / fmt::format("corvane-selftest-{:08x}", rd());
      std::error_code ec;
      if (fs::create_directory(p, ec)) {
        path_ = p;
        return;
      }
    }
    throw corvane::Error("cannot create a temporary folder for the self-test");
  }
  ~ScopedTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

int run_selftest(std::ostream& out) {
  ScopedTempDir tmp;
  const auto sc = selftest::generate(tmp.path() / "flight");

  FlightSpec spec;
  spec.name = "SELFTEST";
  spec.rover_obs = sc.folder / "ROVER.obs";
  spec.base_obs = sc.folder / "BASE.obs";
  spec.base_marker_ecef = sc.base_pos;
  spec.mrk_files = {sc.folder / "FLIGHT_Timestamp.MRK"};

  MultiJob job;
  job.flights = {spec};
  job.nav_files = {sc.folder / "BRDC.nav"};
  job.output_dir = tmp.path() / "out";
  job.project_name = "SELFTEST";
  job.engine.systems = "G";
  ppk::apply_ratio_rule(job.engine, false);

  const auto hw = pipeline::detect();
  job.hardware = {hw.cpu_count, hw.io_workers()};
  auto result = pipeline::run_pipeline(job, i18n::default_translator());
  if (result.flights.empty()) throw corvane::Error("self-test produced no flight result");
  const auto& fr = result.flights.front();
  const std::size_t epochs = std::max<std::size_t>(1, fr.solutions.size());
  std::size_t fixed = 0;
  double sq = 0.0;
  std::size_t with_truth = 0;
  for (const auto& s : fr.solutions) {
    if (s.status != ppk::FIXED) continue;
    ++fixed;
    const double key = std::round(s.time.tow() * 1000.0) / 1000.0;
    auto it = sc.truth.find(key);
    if (it == sc.truth.end()) continue;
    ++with_truth;
    sq += (s.position - it->second).squaredNorm();
  }
  const double rms = with_truth ? std::sqrt(sq / static_cast<double>(with_truth)) : -1.0;
  const double share = 100.0 * static_cast<double>(fixed) / static_cast<double>(epochs);
  out << fmt::format("selftest: epochs={} fixed={} ({:.1f}%) rms={:.2f} cm events={} report={}\n",
                     epochs, fixed, share, rms * 100.0, fr.events.size(),
                     result.report_html ? result.report_html->string() : std::string("None"));
  const bool pass =
      static_cast<double>(fixed) / static_cast<double>(epochs) > 0.9 && rms >= 0.0 && rms < 0.05;
  out << (pass ? "SELFTEST PASS" : "SELFTEST FAIL") << "\n";
  return pass ? 0 : 1;
}

int run_selftest_mode(const CliOptions&) {
  return run_selftest(std::cout);
}

// ---- RINEX quality analysis --------------------------------------------------------------------

int run_analyze(const CliOptions& options, std::ostream& out) {
  const fs::path file(*options.analyze);
  // A missing file or a folder is refused before anything is written.
  if (!fs::is_regular_file(file))
    throw corvane::Error(fmt::format("{}: no such file", file.string()));
  const auto navs = report::rinex_nav_candidates(file);
  const auto q =
      report::analyze_rinex(file, navs, options.systems.value_or(ppk::EngineConfig{}.systems));
  const fs::path dir = options.out ? fs::path(*options.out) : fs::path();
  const i18n::Translator translator("tr");
  const fs::path written =
      report::build_rinex_report(q, report::rinex_report_path(file, dir), translator);
  out << "RINEX analizi: " << file.string() << "\n";
  for (const auto& [name, verdict, score, reasons] :
       {std::tuple{"RTK", &q.rtk_verdict, q.rtk_score, &q.rtk_reasons},
        std::tuple{"PPK", &q.ppk_verdict, q.ppk_score, &q.ppk_reasons}}) {
    out << fmt::format("{}: {} (%{:.0f} uygunluk puanı)\n", name, *verdict, score * 100.0);
    for (const auto& r : *reasons) out << "  - " << r << "\n";
  }
  out << "Rapor: " << written.string() << "\n";
  return 0;
}

int run_analyze_mode(const CliOptions& options) {
  return run_analyze(options, std::cout);
}

}  // namespace corvane::app
