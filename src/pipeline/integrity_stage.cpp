/*
 * Judges each flight's base clock, rover clock and base position, and turns the outcomes into the
 * flight's fate. Findings collect in PreparedFlight::integrity before solving and in
 * FlightResult::integrity afterwards, and refusal() over such a list decides whether the flight
 * goes on. check_against_aircraft needs events that are already positioned. record_findings has to
 * run last, since it turns whatever the list then holds into warnings, photo counts and a failure
 * line.
 */
#include "pipeline/integrity_stage.h"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "core/output_rules.h"
#include "pipeline/base_position.h"
#include "pipeline/integrity_checks.h"
#include "ppk/time_fit.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;

namespace {

auto ilog() {
  return core::logger("pipeline.integrity");
}

// An exception while sampling or fitting leaves the fit empty and time_finding is still called, so
// each call yields one finding and a bad file does not stop the other flights.
IntegrityFinding time_check(IntegrityCheck which, const fs::path& file, const rinex::NavData& nav,
                            std::string_view systems) {
  std::optional<ppk::TimeFit> fit;
  try {
    fit = ppk::fit_time_offset(sample_epochs(file), nav, systems);
  } catch (const std::exception& e) {
    ilog()->warn("{}: time stamps not checked: {}", file.filename().string(), e.what());
  }
  return time_finding(which, file.filename().string(), fit);
}

// Every finding reaches the user through the result (the console's check lines, warnings and
// missing lines, the report's verdict): logged at info, so a headless run does not say it twice.
void log_finding(const std::string& flight, const IntegrityFinding& f) {
  ilog()->info("{}", finding_line(flight, f));
}

}  // namespace

void check_before_solving(const MultiJob& job, PreparedJob& prep) {
  const std::string& systems = job.engine.systems;
  // A base shared by several flights is checked once.
  std::map<fs::path, IntegrityFinding> base_time;
  // An empty optional is stored as well, so a base whose average failed is not read again for the
  // next flight.
  std::map<fs::path, std::optional<OwnPosition>> own;
  for (PreparedFlight& pf : prep.flights) {
    if (!pf.solve) continue;
    const FlightSpec& spec = job.flights[pf.index];
    // The resolved path is the cache key, so two spellings of one base file meet in one entry. A
    // flight marked for solving must have both observation files set, as they are dereferenced
    // here and below.
    const fs::path base = core::resolved_path(*spec.base_obs);
    auto bt = base_time.find(base);
    if (bt == base_time.end())
      bt = base_time
               .emplace(base,
                        time_check(IntegrityCheck::BaseTime, *spec.base_obs, prep.nav, systems))
               .first;
    pf.integrity.push_back(bt->second);
    pf.integrity.push_back(
        time_check(IntegrityCheck::RoverTime, *spec.rover_obs, prep.nav, systems));
    // A base whose clock is wrong has no meaningful own position either.
    if (bt->second.outcome != IntegrityOutcome::Refused) {
      auto op = own.find(base);
      if (op == own.end()) {
        std::optional<OwnPosition> o;
        try {
          o = own_position_average(*spec.base_obs, prep.nav, systems);
        } catch (const std::exception& e) {
          ilog()->warn("{}: base position not checked: {}", spec.base_obs->filename().string(),
                       e.what());
        }
        op = own.emplace(base, o).first;
      }
      BasePositionInUse in_use;
      in_use.antenna_ecef = spec.base_marker_ecef;
      in_use.source = spec.base_source;
      in_use.mark_ecef = spec.base_mark_ecef;
      in_use.antenna_height = spec.base_antenna_hen[0];
      pf.integrity.push_back(base_position_finding(spec.base_obs->filename().string(), in_use,
                                                   op->second, job.accept_base_position));
    }
    for (const auto& f : pf.integrity) log_finding(spec.name, f);
    // Comes after the logging, so a refused flight still shows each of its findings.
    if (refusal(pf.integrity)) pf.solve = false;
  }
}

void check_against_aircraft(const MultiJob& job, std::span<const mark::TriggerEvent> triggers,
                            FlightResult& fr) {
  fr.integrity.push_back(aircraft_finding(fr.events, triggers, job.accept_base_position));
  log_finding(fr.name, fr.integrity.back());
}

void record_findings(const FlightSpec& spec, FlightResult& fr, MultiResult& result) {
  // Comes before the early return, so a flight that passed with a warning or an override is still
  // reported.
  for (const auto& f : fr.integrity)
    if (f.outcome == IntegrityOutcome::Warning || f.outcome == IntegrityOutcome::Overridden)
      result.warnings.push_back(finding_line(spec.name, f));
  const IntegrityFinding* refused = refusal(fr.integrity);
  if (!refused) return;
  // With 120 photos this leaves total 120, refused 120, tagged 0 and coarse 0, replacing any
  // earlier counts.
  fr.photos_total = spec.photos.size();
  fr.photos_refused = spec.photos.size();
  fr.photos_tagged = 0;
  fr.photos_coarse = 0;
  result.failures.push_back(
      spec.photos.empty()
          ? fmt::format("{}: refused, no outputs written: {}", spec.name, refused->text.en)
          : fmt::format("{}: {} photos not tagged, the flight is refused: {}", spec.name,
                        spec.photos.size(), refused->text.en));
}

}  // namespace corvane::pipeline
