#include "app/modes.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/progress_printer.h"
#include "core/error.h"
#include "core/geoid_choice.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "core/platform.h"
#include "core/platform_console.h"
#include "i18n/translator.h"
#include "ingest/grouping.h"
#include "ingest/scanner.h"
#include "pipeline/base_position.h"
#include "pipeline/build_job.h"
#include "pipeline/hardware.h"
#include "pipeline/output_space.h"
#include "pipeline/photo_tally.h"
#include "pipeline/run.h"
#include "pipeline/wire.h"
#include "report/rinex_quality.h"
#include "rinex/antex.h"
#include "selftest/synthetic.h"

namespace corvane::app {

namespace fs = std::filesystem;
using pipeline::FlightSpec;
using pipeline::MultiJob;

std::string format_counts(const ppk::StatusCounts& counts, const i18n::Translator& words) {
  return words.tr("con.counts", {{"fixed", counts[ppk::FIXED]},
                                 {"float", counts[ppk::FLOAT]},
                                 {"single", counts[ppk::SINGLE]}});
}

std::string progress_line(double fraction, const nlohmann::json& info) {
  if (!info.is_object() || !info.contains("counts") || !info["counts"].is_object()) return "";
  const std::string flight = info.contains("flight") && info["flight"].is_string()
                                 ? info["flight"].get<std::string>()
                                 : std::string();
  return fmt::format("\r{:5.1f}% [{}] {}     ", fraction * 100.0, flight, progress_detail(info));
}

// ---- batch mode ---------------------------------------------------------------------------------

namespace {

// Why a flight cannot be solved; absent when it can.
std::optional<std::string> unsolvable_reason(const ingest::Flight& fl,
                                             const std::vector<ingest::ScannedFile>& bases,
                                             const std::optional<ingest::ScannedFile>& base,
                                             const ingest::FlightFolder* scanned = nullptr,
                                             const std::vector<std::string>* ignored = nullptr,
                                             const std::string& base_note = {}) {
  if (!fl.rover && fl.raw_rover.empty()) {
    // Without a rover, a file of the flight's folder that cannot be read is the likely cause.
    if (scanned) {
      for (const auto& [path, why] : scanned->unreadable)
        if (path.parent_path() == fl.root)
          return fmt::format("cannot read {}: {}", path.string(), why);
      for (const auto& [path, why] : scanned->not_rinex)
        if (path.parent_path() == fl.root)
          return fmt::format("its observation file {} is unreadable: {}", path.filename().string(),
                             why);
    }
    // A rover file that is there but unusable (garbage, empty, UTF-16) is named with its reason.
    if (ignored)
      for (const auto& line : *ignored)
        if (line.rfind(fl.name + "/", 0) == 0)
          return fmt::format("its observation file is unusable: {}",
                             line.substr(fl.name.size() + 1));
    return "no rover observation file or raw rover log";
  }
  if (bases.empty()) return "no base observation file in the folder" + base_note;
  if (!fl.time_first || !fl.time_last) return "its recording has no time span to pair a base with";
  if (!base)
    return (base_note.empty() ? "no base observation file" : "no usable base observation file") +
           std::string(" overlaps its recording time") + base_note;
  return std::nullopt;
}

// Base candidates that cannot be read as observation data, and files outside the flight folders
// named as observation data that hold none: " (NAME is unreadable: why; ...)", or empty. A base
// that is there but unusable must not look like a base that is missing.
std::string unusable_base_note(const ingest::Grouping& grouping,
                               const ingest::FlightFolder& scanned) {
  std::vector<std::string> notes;
  for (const auto& b : grouping.bases)
    if (const auto why = ingest::_rover_unusable(b))
      notes.push_back(fmt::format("{} is {}", b.name(),
                                  why->rfind("unreadable", 0) == 0 ? *why : "unusable: " + *why));
  for (const auto& [path, why] : scanned.not_rinex)
    if (std::none_of(grouping.flights.begin(), grouping.flights.end(),
                     [&](const auto& f) { return path.parent_path() == f.root; }))
      notes.push_back(fmt::format("{} is unreadable: {}", path.filename().string(), why));
  if (notes.empty()) return {};
  return fmt::format(" ({})", fmt::join(notes, "; "));
}

std::string llh_text(const core::Vec3& ecef, const i18n::Translator& words) {
  const auto g = core::ecef_to_geodetic(ecef);
  return words.tr(
      "con.llh",
      {{"lat", g.lat_deg()}, {"lon", g.lon_deg()}, {"h", g.height}, {"frame", core::FRAME_NAME}});
}

// Whether an antenna type is calibrated by the table, in words.
std::string calibration_text(const std::string& antenna, const rinex::AntexTable* antex,
                             const std::string& antex_name, const i18n::Translator& words) {
  if (antenna.empty()) return words.tr("con.cal_no_type");
  if (!antex) return words.tr("con.cal_none", {{"antenna", antenna}});
  return words.tr(antex->lookup(antenna) ? "con.cal_from" : "con.cal_not_in",
                  {{"antenna", antenna}, {"table", antex_name}});
}

// The base set-up of one flight as it is solved: where the position comes from, the ground mark
// and antenna height when the user gave them, the antenna reference point used, and the antenna
// calibrations.
void print_base_setup(std::ostream& out, const FlightSpec& spec, const rinex::AntexTable* antex,
                      const std::string& antex_name, const i18n::Translator& words) {
  const char* from = "con.base_from_header";
  switch (spec.base_source) {
    case pipeline::BaseSource::User:
      from = "con.base_from_user";
      break;
    case pipeline::BaseSource::Table:
      from = "con.base_from_table";
      break;
    case pipeline::BaseSource::Header:
      break;
  }
  out << words.tr("con.base_position", {{"from", words.tr(from)}}) << "\n";
  if (spec.base_mark_ecef) {
    out << words.tr("con.mark", {{"where", llh_text(*spec.base_mark_ecef, words)}}) << "\n";
    out << words.tr("con.antenna_height_mark", {{"height", spec.base_antenna_hen[0]}}) << "\n";
  } else {
    out << words.tr("con.antenna_height_header", {{"height", spec.base_antenna_hen[0]}}) << "\n";
  }
  out << words.tr("con.arp_used", {{"where", llh_text(spec.base_marker_ecef, words)}}) << "\n";
  out << words.tr("con.calibrations",
                  {{"base", calibration_text(spec.base_antenna, antex, antex_name, words)},
                   {"rover", calibration_text(spec.rover_antenna, antex, antex_name, words)}})
      << "\n";
}

}  // namespace

std::optional<MultiJob> prepare_batch_job(const CliOptions& options, std::ostream& out,
                                          std::ostream& err,
                                          const std::optional<core::AppSettings>& settings) {
  // The console's language: --lang, else English (which scripts read).
  const i18n::Translator words(options.lang.value_or("en"));
  const fs::path folder = *options.process;
  const core::AppSettings user = settings ? *settings : core::AppSettings::load();
  pipeline::JobRequest request;
  request.choices.systems = options.systems;
  if (options.kml) request.choices.kml = true;
  // The preview as the user left it in the settings; --no-preview switches it off for this run.
  if (options.no_preview) request.choices.ortho_preview = false;
  request.choices.crs = options.crs_transform;
  request.choices.accept_base_position = options.accept_base_position;
  if (options.antex) request.choices.antex_file = fs::path(*options.antex);
  // A geoid named on the command line; without one the settings' TG20 choice holds.
  if (options.tg20 || options.geoid) {
    const auto geoid = core::choose_height_geoid(options.tg20, options.geoid);
    if (!geoid.error.empty()) throw BatchUsageError(geoid.error);
    request.choices.vertical_datum = core::VerticalDatum{geoid.model};
  }
  // Antenna calibrations first: a file that gives none is a usage error that costs no scan.
  const std::optional<fs::path> antex_file = request.choices.antex_file ? request.choices.antex_file
                                             : user.antex_path.empty()
                                                 ? std::nullopt
                                                 : std::optional<fs::path>(user.antex_path);
  try {
    request.antex = pipeline::load_job_antex(antex_file);
  } catch (const pipeline::JobRefused& e) {
    throw BatchUsageError(options.antex ? fmt::format("--antex {}", e.what()) : e.what());
  }
  const auto& antex = request.antex->table;
  const std::string antex_name = antex_file ? antex_file->filename().string()
                                            : rinex::bundled_antex_path().filename().string();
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
  for (const auto& line : grouping.ignored) err << "  " << line << "\n";
  if (grouping.flights.empty()) return std::nullopt;
  request.folders = {folder};
  request.found = grouping.flights;
  request.scanned_photos = scanned.photos;
  for (const auto& n : grouping.nav_files) request.nav_files.push_back(n.path);
  if (options.out) {
    request.output_dir = fs::path(*options.out);
  } else if (auto def = pipeline::default_job_output_dir(request.folders, request.found)) {
    request.output_dir = *def;
  } else {
    throw BatchUsageError(pipeline::JobRefused("val.output_none", {}).what() +
                          std::string(" (--out DIR)"));
  }

  // Pairing first: a single base position given by the user must fit a job with one base.
  std::vector<std::optional<ingest::ScannedFile>> paired;
  std::vector<fs::path> used_bases;
  for (auto& fl : grouping.flights) {
    paired.push_back(ingest::pair_flight_to_base(fl, grouping.bases));
    const auto& b = paired.back();
    if (b && !unsolvable_reason(fl, grouping.bases, b) &&
        std::find(used_bases.begin(), used_bases.end(), b->path) == used_bases.end())
      used_bases.push_back(b->path);
  }
  if (options.user_base && used_bases.size() > 1) {
    std::string names;
    for (const auto& p : used_bases) names += (names.empty() ? "" : ", ") + p.filename().string();
    throw BatchUsageError(fmt::format(
        "{} gives one base position, but the flights of this folder use {} bases ({}): list "
        "each base's position in a --bases table",
        options.base_llh ? "--base-llh" : "--base-xyz", used_bases.size(), names));
  }
  if (options.base_table)
    for (const auto& e : options.base_table->entries) {
      const bool used = std::any_of(used_bases.begin(), used_bases.end(), [&](const fs::path& p) {
        pipeline::BaseTable one;
        one.entries = {e};
        return pipeline::find_base_entry(one, p) != nullptr;
      });
      if (!used)
        err << fmt::format("warning: --bases line {}: no flight of this folder uses a base {}\n",
                           e.line, e.base);
    }

  const std::string base_note = unusable_base_note(grouping, scanned);
  std::vector<std::string> skipped;
  // Per chosen flight: the warning said after its lines (a table that does not name its base).
  std::vector<std::string> after_lines;
  for (std::size_t k = 0; k < grouping.flights.size(); ++k) {
    auto& fl = grouping.flights[k];
    const auto& base = paired[k];
    if (auto why =
            unsolvable_reason(fl, grouping.bases, base, &scanned, &grouping.ignored, base_note)) {
      skipped.push_back(fmt::format("  {}: skipped — {}\n", fl.name, *why));
      // Its photos get no copy: the job must not end as if it had delivered them.
      if (!fl.photos.empty()) {
        request.left_out.push_back(
            fmt::format("{}: {} photos not processed: {}", fl.name, fl.photos.size(), *why));
        request.left_out_photos += fl.photos.size();
      }
      continue;
    }
    // The position in use: the user's (one base, or the table's row), else the header's.
    std::optional<pipeline::BaseSetup> setup;
    if (options.user_base) {
      setup = pipeline::user_base_setup(*options.user_base, pipeline::BaseSource::User);
    } else if (const auto* row = options.base_table
                                     ? pipeline::find_base_entry(*options.base_table, base->path)
                                     : nullptr) {
      setup = pipeline::user_base_setup(row->position, pipeline::BaseSource::Table);
    } else {
      setup = pipeline::header_base_setup(*base);
    }
    // A base without a position would put the base at the Earth's centre.
    if (!setup) {
      if (!fl.photos.empty()) {
        request.left_out.push_back(fmt::format(
            "{}: {} photos not processed: the base has no position", fl.name, fl.photos.size()));
        request.left_out_photos += fl.photos.size();
      }
      skipped.push_back(fmt::format(
          "  {}: skipped — base {} has no position in its header: give the surveyed one with "
          "--base-llh, --base-xyz or --bases\n",
          fl.name, base->name()));
      continue;
    }
    // A table that names bases but not this one leaves it on its header's position: the user
    // probably meant to list it.
    after_lines.push_back(
        options.base_table && setup->source == pipeline::BaseSource::Header &&
                !options.base_table->entries.empty()
            ? fmt::format("warning: {}: no line of the --bases table names its base {}: the "
                          "base file's header position is used\n",
                          fl.name, base->name())
            : std::string());
    request.flights.push_back({fl, *base, *setup});
  }

  MultiJob job;
  try {
    job = pipeline::build_job(request, user);
  } catch (const pipeline::JobRefused& e) {
    throw BatchUsageError(e.what());
  }
  for (std::size_t i = 0; i < job.flights.size(); ++i) {
    const auto& spec = job.flights[i];
    const auto& chosen = request.flights[i];
    out << words.tr("con.flight_base", {{"flight", spec.name},
                                        {"base", chosen.base.name()},
                                        {"count", chosen.flight.photos.size()}})
        << "\n";
    print_base_setup(out, spec, antex.get(), antex_name, words);
    err << after_lines[i];
  }
  if (job.flights.empty() && !skipped.empty()) err << "no flight can be solved:\n";
  for (const auto& line : skipped) err << line;

  if (job.antex_path) {
    out << words.tr("con.antex_loaded",
                    {{"count", antex->size()},
                     {"path", options.antex ? *options.antex : job.antex_path->string()}})
        << "\n";
  } else if (antex) {
    out << words.tr("con.antex_bundled", {{"count", antex->size()}}) << "\n";
  } else if (request.antex->bundled_problem) {
    err << fmt::format(
        "ANTEX: the installed antenna calibration table {} is unusable: {}; receiver antenna "
        "calibrations are not applied (reinstall it, or pass --antex FILE)\n",
        rinex::bundled_antex_path().string(), *request.antex->bundled_problem);
  } else {
    out << words.tr("con.antex_none") << "\n";
  }
  return job;
}

namespace {

// Photos delivered, per flight and in all, and every photo without a copy under its reason.
void print_photo_summary(std::ostream& out, const pipeline::MultiResult& result,
                         const i18n::Translator& words) {
  const auto t = pipeline::tally_photos(result);
  if (t.total == 0) return;
  std::string rest;
  if (t.refused > 0) rest += words.tr("con.in_refused", {{"count", t.refused}});
  if (t.left_out > 0) rest += words.tr("con.in_left_out", {{"count", t.left_out}});
  out << words.tr("con.photos", {{"survey", t.survey},
                                 {"total", t.total},
                                 {"what", words.tr("con.survey_accuracy")},
                                 {"tagged", t.tagged},
                                 {"below", t.below},
                                 {"untagged", t.untagged()},
                                 {"rest", rest}})
      << "\n";
  for (const auto& f : result.flights)
    if (f.photos_refused > 0)
      out << words.tr("con.not_tagged_refused", {{"flight", f.name}, {"count", f.photos_refused}})
          << "\n";
  if (!result.tags) return;
  std::vector<std::pair<photos::SkipReason, std::vector<std::string>>> by_reason;
  for (const auto& [path, reason] : result.tags->skipped) {
    auto it = std::find_if(by_reason.begin(), by_reason.end(),
                           [&](const auto& r) { return r.first == reason; });
    if (it == by_reason.end()) {
      by_reason.emplace_back(reason, std::vector<std::string>{});
      it = std::prev(by_reason.end());
    }
    it->second.push_back(path.filename().string());
  }
  for (const auto& [reason, names] : by_reason) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    out << words.tr("con.not_tagged", {{"reason", words.tr(photos::skip_reason_key(reason))},
                                       {"count", names.size()},
                                       {"list", list}})
        << "\n";
  }
}

// What the checks of each whole flight found, one line each; the ones that need attention are
// also among the warnings and the missing lines on standard error.
void print_checks(std::ostream& out, const pipeline::MultiResult& result,
                  const i18n::Translator& words) {
  bool any = false;
  for (const auto& f : result.flights)
    for (const auto& c : f.integrity) {
      if (!any) out << words.tr("con.checks") << "\n";
      any = true;
      out << fmt::format(
          "  {}: {}: {}\n", f.name,
          words.tr("con.outcome_" + std::string(pipeline::integrity_outcome_name(c.outcome))),
          c.text.in(words.language()));
    }
}

// The reason per flight when the job solved no epoch of any flight; empty when one was solved.
std::string nothing_solved_message(const pipeline::MultiResult& result,
                                   const i18n::Translator& words) {
  for (const auto& f : result.flights)
    if (f.counts[ppk::FIXED] + f.counts[ppk::FLOAT] + f.counts[ppk::SINGLE] > 0) return {};
  std::string msg = words.tr("con.nothing_solved") + "\n";
  for (const auto& f : result.flights)
    msg += (pipeline::flight_refused(f)
                ? words.tr("con.flight_refused",
                           {{"flight", f.name},
                            {"reason", pipeline::refusal(f.integrity)->text.in(words.language())}})
            : f.solutions.empty() ? words.tr("con.flight_not_read", {{"flight", f.name}})
                                  : words.tr("con.flight_no_position", {{"flight", f.name}})) +
           "\n";
  return msg;
}

}  // namespace

int run_batch(const CliOptions& options, std::ostream& out, std::ostream& err, bool terminal) {
  // Checked before the scan: a geoid that cannot be had is a usage error that costs no work.
  const auto geoid = core::choose_height_geoid(options.tg20, options.geoid);
  if (!geoid.error.empty()) {
    err << usage_line() << "\ncorvane: error: " << geoid.error << "\n";
    return 2;
  }
  std::optional<MultiJob> prepared;
  try {
    prepared = prepare_batch_job(options, out, err);
  } catch (const BatchUsageError& e) {
    err << "corvane: error: " << e.what() << "\n";
    return 2;
  }
  if (!prepared) {
    err << "no flights detected in folder\n";
    return 2;
  }
  MultiJob& job = *prepared;
  // The console speaks the language --lang names; without it English, which scripts read.
  const i18n::Translator words(options.lang.value_or("en"));
  out << (job.vertical_datum.geoid
              ? words.tr("con.vertical_ortho", {{"name", job.vertical_datum.geoid->name()}})
              : words.tr("con.vertical_ell", {{"frame", core::FRAME_NAME}}))
      << "\n";
  if (job.crs && !job.flights.empty()) {
    const auto g = core::ecef_to_geodetic(job.flights.front().base_marker_ecef);
    out << words.tr("con.coordinates",
                    {{"text", core::describe_crs(*job.crs, g.lat_deg(), g.lon_deg())}})
        << "\n";
  }
  // Every flight was skipped, each with its reason above: nothing to run.
  if (job.flights.empty()) return 1;
  const fs::path chosen_out = job.output_dir;
  ProgressPrinter printer(out, terminal, {}, words.language());
  pipeline::MultiResult result;
  try {
    result = pipeline::run_pipeline(job, i18n::default_translator(),
                                    [&](double f, const nlohmann::json& info) {
                                      printer(f, info);
                                      // SIGINT/SIGTERM stop the job like a cancel.
                                      return core::platform::termination_request() == 0;
                                    });
  } catch (const pipeline::CopySpaceShort& e) {
    // Said in the console's language, like every other line here; the report's language does
    // not reach the console.
    printer.finish();
    err << e.text(words) << "\n";
    return 1;
  }
  printer.finish();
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
  out << words.tr(result.flights.size() == 1 ? "con.done_one" : "con.done_many",
                  {{"flights", result.flights.size()},
                   {"counts", format_counts(result.counts, words)},
                   {"events", result.total_events()},
                   {"tagged", tagged}});
  if (culled > 0) out << words.tr("con.culled", {{"count", culled}});
  out << "\n";
  // Each flight's own share, so that a weak flight does not hide in the job's sum.
  if (result.flights.size() > 1)
    for (const auto& f : result.flights) {
      const auto solved = f.counts[ppk::FIXED] + f.counts[ppk::FLOAT] + f.counts[ppk::SINGLE];
      out << fmt::format(
          "  {}: {}{}\n", f.name, format_counts(f.counts, words),
          solved ? words.tr("con.flight_share", {{"pct", 100.0 * f.counts[ppk::FIXED] / solved}})
                 : std::string());
    }
  print_photo_summary(out, result, words);
  print_checks(out, result, words);
  if (result.output_dir_changed)
    out << words.tr("con.output_changed",
                    {{"path", result.output_dir.string()}, {"chosen", chosen_out.string()}})
        << "\n";
  else if (!result.output_dir.empty())
    out << words.tr("con.output", {{"path", result.output_dir.string()}}) << "\n";
  if (result.report_html)
    out << words.tr("con.report", {{"path", result.report_html->string()}}) << "\n";
  if (result.kml) out << words.tr("con.kml", {{"path", result.kml->string()}}) << "\n";
  // Optional outputs that failed: the job finished, but the user gets these in full.
  for (const auto& w : result.warnings) err << words.tr("con.warning", {{"text", w}}) << "\n";
  if (const auto msg = nothing_solved_message(result, words); !msg.empty()) {
    err << msg;
    return 1;
  }
  // A job that could not deliver everything is not finished, nor one that delivered positions
  // it cannot vouch for.
  for (const auto& f : result.failures) err << words.tr("con.missing", {{"text", f}}) << "\n";
  for (const auto& line : result.below_survey_accuracy)
    err << words.tr("con.below", {{"text", line}}) << "\n";
  return pipeline::job_passed(result) ? 0 : 1;
}

int run_process_mode(const CliOptions& options) {
  core::platform::catch_termination_requests();
  i18n::set_language(output_language(options));
  return run_batch(options, std::cout, std::cerr, core::platform::stdout_is_terminal());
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
  // The report lives in the temporary folder removed on the way out: its path would mislead.
  out << fmt::format("selftest: epochs={} fixed={} ({:.1f}%) rms={:.2f} cm events={} report={}\n",
                     epochs, fixed, share, rms * 100.0, fr.events.size(),
                     result.report_html ? "written (removed with the temporary folder)" : "None");
  const bool pass =
      static_cast<double>(fixed) / static_cast<double>(epochs) > 0.9 && rms >= 0.0 && rms < 0.05;
  out << (pass ? "SELFTEST PASS" : "SELFTEST FAIL") << "\n";
  return pass ? 0 : 1;
}

int run_selftest_mode(const CliOptions& options) {
  i18n::set_language(output_language(options));
  return run_selftest(std::cout);
}

// ---- RINEX quality analysis --------------------------------------------------------------------

int run_analyze(const CliOptions& options, std::ostream& out) {
  const fs::path file(*options.analyze);
  // A missing file or a folder is refused before anything is written.
  std::error_code ec;
  if (fs::is_directory(file, ec))
    throw corvane::Error(
        fmt::format("{}: is a folder; --analyze takes one RINEX observation file", file.string()));
  if (!fs::is_regular_file(file, ec))
    throw corvane::Error(fmt::format("{}: no such file", file.string()));
  const auto navs = report::rinex_nav_candidates(file);
  const auto q =
      report::analyze_rinex(file, navs, options.systems.value_or(ppk::EngineConfig{}.systems));
  const fs::path dir = options.out ? fs::path(*options.out) : fs::path();
  const i18n::Translator translator(output_language(options));
  const fs::path written =
      report::build_rinex_report(q, report::rinex_report_path(file, dir), translator);
  const std::string lang = translator.language();
  out << translator.tr("rq.console_title", {{"file", file.string()}}) << "\n";
  for (const auto& [name, verdict, score, reasons] :
       {std::tuple{"RTK", &q.rtk_verdict, q.rtk_score, &q.rtk_reasons},
        std::tuple{"PPK", &q.ppk_verdict, q.ppk_score, &q.ppk_reasons}}) {
    out << translator.tr("rq.console_verdict", {{"name", name},
                                                {"verdict", report::verdict_text(*verdict, lang)},
                                                {"score", score * 100.0}})
        << "\n";
    for (const auto& r : *reasons) out << "  - " << r.in(lang) << "\n";
  }
  out << translator.tr("rq.console_report", {{"path", written.string()}}) << "\n";
  return 0;
}

int run_analyze_mode(const CliOptions& options) {
  return run_analyze(options, std::cout);
}

}  // namespace corvane::app
