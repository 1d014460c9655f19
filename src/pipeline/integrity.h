// The integrity record of a flight: what each check that can show a whole flight is wrong found
// (base and rover time against the satellites, the base position against the base file's own
// single-point average, our camera positions against the aircraft's own), in one form that the
// console, the report's verdict, the window and the exit status all read.
//
// A finding carries its outcome, its figures (named, in SI units: m, s) and a sentence in both
// languages taken from the catalogue when the check ran, so that whoever shows it picks the
// reader's language. A flight with a refused finding is not delivered: its photos get no copy
// and are counted as refused (FlightResult::photos_refused), and the job ends incomplete.
// Plain values, safe to copy; pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/placeholders.h"

namespace corvane::pipeline {

enum class IntegrityCheck {
  BaseTime,           // the base file's time stamps against the satellites
  RoverTime,          // the rover file's time stamps against the satellites
  BasePosition,       // the position in use against the base file's own single-point average
  AircraftPositions,  // each camera position against the aircraft's own (trigger file)
};

enum class IntegrityOutcome {
  Passed,      // checked, nothing to say beyond the figures
  NotChecked,  // the check could not run (said, so that a silence is never a pass)
  Warning,     // the flight goes on; the verdict says why it is in doubt
  Refused,     // the flight is not delivered
  Overridden,  // would have been refused; the user asked to go on, and the verdict says so
};

// "base_time", "rover_time", "base_position", "aircraft_positions".
std::string_view integrity_check_name(IntegrityCheck check);
// "passed", "not_checked", "warning", "refused", "overridden".
std::string_view integrity_outcome_name(IntegrityOutcome outcome);

// A sentence in both languages.
struct IntegrityText {
  std::string tr;
  std::string en;
  // The Turkish text for "tr", the English one for any other language.
  const std::string& in(std::string_view language) const { return language == "tr" ? tr : en; }
};

// The catalogue row `key` in both languages with `params` filled in.
IntegrityText integrity_text(std::string_view key, const i18n::Params& params = {});

struct IntegrityFinding {
  IntegrityCheck check = IntegrityCheck::BaseTime;
  IntegrityOutcome outcome = IntegrityOutcome::Passed;
  // Named figures, e.g. {"offset_s", -1.0}, {"distance_m", 1665e3}, {"median_m", 0.04}.
  std::vector<std::pair<std::string, double>> figures;
  std::string key;     // the catalogue key of `text`
  IntegrityText text;  // what the console and the verdict say
};

// The finding of `check` and the value of a named figure; absent when there is none.
const IntegrityFinding* find_finding(const std::vector<IntegrityFinding>& findings,
                                     IntegrityCheck check);
std::optional<double> figure(const IntegrityFinding& finding, std::string_view name);

// The first refused finding (the flight's reason), or nullptr when the flight may be delivered.
const IntegrityFinding* refusal(const std::vector<IntegrityFinding>& findings);

// Whether any finding asks for the reader's attention (warning, refused, overridden).
bool needs_attention(const std::vector<IntegrityFinding>& findings);

}  // namespace corvane::pipeline
