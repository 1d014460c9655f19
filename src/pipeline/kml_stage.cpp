/*
 * Turns the job's flight results into a coverage map and keeps a failed export from ending the
 * job. kml_stage converts the footprints, has _kml_flights copy the events, and hands both to
 * report::build_kml. Both lists run parallel to result.flights, so a flight that shows nothing
 * still keeps its place.
 */
#include "pipeline/kml_stage.h"

#include <span>

#include "core/error.h"
#include "core/log.h"
#include "pipeline/metrics.h"
#include "pipeline/progress.h"

namespace corvane::pipeline {

std::vector<report::KmlFlight> _kml_flights(const MultiResult& result) {
  std::vector<report::KmlFlight> out;
  for (const auto& fr : result.flights) {
    report::KmlFlight f{fr.name, fr.color, {}};
    // A refused flight's positions are not delivered: its route stays off the map.
    for (const auto& e : flight_refused(fr) ? std::span<const ppk::EventSolution>()
                                            : std::span<const ppk::EventSolution>(fr.events)) {
      report::KmlEvent k;
      k.lat = e.lat, k.lon = e.lon;
      k.status = std::string(ppk::status_name(e.status));
      // Only a positive number is passed on as a trigger number; otherwise the field stays unset.
      if (e.seq > 0) k.seq = e.seq;
      k.time_tow = e.time_tow;
      k.week = e.week;
      k.height_ell = e.height_ell;
      f.events.push_back(std::move(k));
    }
    out.push_back(std::move(f));
  }
  return out;
}

void kml_stage(const MultiJob& job, MultiResult& result, const i18n::Translator& translator,
               const Progress& progress) {
  const auto check = [&] { progress.tick(BAR_KML, Stage::Kml); };
  try {
    std::optional<report::KmlFootprints> footprints;
    if (auto fp = _build_footprints(result.flights, job.flights)) {
      footprints.emplace();
      for (const auto& list : *fp) {
        // An empty list is added too, because skipping it would put later flights out of step with
        // their index.
        auto& mine = footprints->emplace_back();
        for (const auto& c : list) mine.push_back({c.lat, c.lon, c.radius_m});
      }
    }
    check();
    // result.kml is assigned only once build_kml returns, so a failed export leaves it as it was.
    result.kml = report::build_kml(_kml_flights(result), job.output_dir, job.project_name,
                                   &translator, footprints, check);
  } catch (const std::exception& e) {
    core::logger("pipeline")->warn("KML export failed: {}", e.what());
    result.warnings.push_back(std::string("KML export failed: ") + e.what());
  }
}

}  // namespace corvane::pipeline
