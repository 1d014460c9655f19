/*
 * Turns the finished job result into the HTML report and records its path. Results are first
 * flattened into one plain report entry per flight, with photo names matched to triggers and check
 * texts already in the report's language; job-wide facts such as the coordinate system,
 * calibration source, photo counts and warnings are then gathered around them. Both go to the
 * report builder with the translator. The result is read as it stands at that moment, so tags,
 * refusals and warnings must be settled before this runs; a warning added later does not appear in
 * the report.
 */
#include "pipeline/report_stage.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/geoid.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "i18n/translator.h"
#include "report/report.h"
#include "rinex/antex.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;

// Entries keep the order of result.flights, and the job is consulted only for the base file's
// path. The language selects the text of the integrity checks, so it has to match the translator
// that renders the rest of the report.
std::vector<report::FlightReport> _report_flights(const MultiResult& result, const MultiJob& job,
                                                  std::string_view language) {
  std::vector<report::FlightReport> out;
  out.reserve(result.flights.size());
  for (std::size_t i = 0; i < result.flights.size(); ++i) {
    const FlightResult& fr = result.flights[i];
    report::FlightReport r;
    r.name = fr.name;
    r.color = fr.color;
    r.solutions = fr.solutions;
    r.events = fr.events;
    // Runs parallel to events: slot k belongs to event k, and an empty string means no photo was
    // matched.
    r.event_photos.assign(r.events.size(), std::string());
    // A copy is matched by sequence number, week and time of week, since a sequence number alone
    // may repeat across trigger files. The 1e-6 s tolerance absorbs floating-point noise:
    // 1000.0000004 matches 1000.0, 1000.00001 does not. Tagged copies claim slots before culled
    // ones, and a filled slot is passed over, so a second copy with the same key takes the next
    // equal event or none.
    if (result.tags)
      for (const auto* list : {&result.tags->tagged, &result.tags->culled})
        for (const auto& [copy, ev] : *list)
          for (std::size_t k = 0; k < r.events.size(); ++k)
            if (r.event_photos[k].empty() && r.events[k].seq == ev.seq &&
                r.events[k].week == ev.week &&
                std::abs(r.events[k].time_tow - ev.time_tow) < 1e-6) {
              r.event_photos[k] = copy.filename().string();
              break;
            }
    // Every status gets an entry, zero counts included.
    for (auto s : ppk::ALL_STATUSES) r.counts[std::string(ppk::status_name(s))] = fr.counts[s];
    r.base_ecef = fr.base_ecef;
    r.base_ortho = fr.base_ortho;
    r.base_marker_name = fr.base_marker_name;
    r.base_receiver = fr.base_receiver;
    r.base_antenna = fr.base_antenna;
    r.base_file = fr.base_file;
    // Results and job flights are paired by index, and the name check guards against a shifted
    // pairing that would show another flight's base path.
    if (i < job.flights.size() && job.flights[i].name == fr.name && job.flights[i].base_obs &&
        !fr.base_file.empty())
      r.base_path = fs::absolute(*job.flights[i].base_obs).lexically_normal().string();
    r.base_antenna_height = fr.base_antenna_height;
    r.base_source = std::string(base_source_name(fr.base_source));
    r.base_mark_height = fr.base_mark_height;
    r.base_antenna_calibrated = fr.base_antenna_calibrated;
    r.rover_antenna_calibrated = fr.rover_antenna_calibrated;
    r.photos_total = fr.photos_total;
    r.photos_tagged = fr.photos_tagged;
    r.photos_coarse = fr.photos_coarse;
    r.airborne_min = fr.airborne_min;
    r.logging_min = fr.logging_min;
    r.baseline_m = fr.baseline_m;
    r.fwd_overlap = fr.fwd_overlap;
    r.side_overlap = fr.side_overlap;
    r.mean_agl = fr.mean_agl;
    r.mean_pdop = fr.mean_pdop;
    if (fr.diagnostics) {
      try {
        r.diagnostics = report::diagnostics_from_json(*fr.diagnostics);
      } catch (const std::exception& e) {
        // A damaged record only costs the flight its GNSS block.
        core::logger("pipeline.report")->warn("{}: diagnostics not shown: {}", fr.name, e.what());
      }
    }
    r.lidar.assign(fr.lidar.begin(), fr.lidar.end());
    for (const auto& c : fr.integrity)
      r.checks.emplace_back(std::string(integrity_outcome_name(c.outcome)), c.text.in(language));
    r.photos_refused = fr.photos_refused;
    out.push_back(std::move(r));
  }
  return out;
}

fs::path report_stage(const MultiJob& job, MultiResult& result, const i18n::Translator& translator,
                      double duration_s, const ReportExtras& extras) {
  const auto flights = _report_flights(result, job, translator.language());
  report::ReportInputs in;
  in.project_name = job.project_name;
  in.engine = job.engine;
  in.tg20_name = job.vertical_datum.geoid_name();
  // The transformation depends on location, so the first flight's base stands for the whole job;
  // with no flights there is no position to ask about and the coordinate system is left out.
  if (job.crs && !result.flights.empty()) {
    const auto g = core::ecef_to_geodetic(result.flights.front().base_ecef);
    // In the report's language; PROJ's own names of the system and the operation stay as PROJ
    // gives them.
    const auto& info = job.crs->info();
    const auto op = job.crs->operation_at(g.lat_deg(), g.lon_deg());
    // Only metre and degree have translations; another unit name passes through unchanged.
    const std::string unit = info.unit == "metre"    ? translator.tr("rep.unit_metre")
                             : info.unit == "degree" ? translator.tr("rep.unit_degree")
                                                     : info.unit;
    in.crs = job.crs;
    in.coordinate_system = translator.tr(
        "rep.coordinate_system_line",
        {{"name", info.name},
         {"code", info.code},
         {"axes", info.axis_abbrev[0] + "/" + info.axis_abbrev[1]},
         {"unit", unit},
         {"operation", op.name.empty() ? std::string("—") : op.name},
         {"accuracy", op.accuracy_m ? translator.tr("rep.crs_accuracy",
                                                    {{"m", fmt::format("{}", *op.accuracy_m)}})
                                    : translator.tr("rep.crs_accuracy_none")}});
  }
  // An empty table names no calibration source. Otherwise the job's own file is named, or the
  // bundled one when no path was given.
  if (job.antex && job.antex->size() > 0)
    in.antenna_calibrations = job.antex_path ? job.antex_path->filename().string()
                                             : rinex::bundled_antex_path().filename().string();
  if (result.tags) {
    in.tagged_count = result.tags->tagged.size();
    in.culled_count = result.tags->culled.size();
    for (const auto& [path, reason] : result.tags->skipped)
      in.skipped.emplace_back(path.filename().string(), reason);
  }
  in.duration_s = duration_s;
  in.preview_path = extras.preview_path;
  in.env = extras.env;
  // What is missing first: the report must not look complete when the job is not.
  in.warnings = result.failures;
  in.warnings.insert(in.warnings.end(), result.below_survey_accuracy.begin(),
                     result.below_survey_accuracy.end());
  in.warnings.insert(in.warnings.end(), result.warnings.begin(), result.warnings.end());
  in.photos_left_out = result.photos_left_out;
  // A refused flight alone makes the report incomplete, even when the failures list is empty.
  in.incomplete = !result.failures.empty() ||
                  std::any_of(result.flights.begin(), result.flights.end(), flight_refused);
  in.antenna_calibrations_problem = result.antex_problem;
  const fs::path out = core::unique_path(job.output_dir / std::string(report::REPORT_FILENAME));
  // Nothing is caught here: if building throws, the exception reaches the caller and report_html
  // keeps its previous value.
  result.report_html = report::build_report(flights, in, translator, out);
  return *result.report_html;
}

}  // namespace corvane::pipeline
