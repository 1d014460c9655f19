/*
 * Maps the check and outcome enums to their fixed names, fills catalogue rows in two languages and
 * searches a flight's findings. The searches run in list order and stop at the first match, so
 * where a check occurs twice the earlier finding is the one reported.
 */
#include "pipeline/integrity.h"

#include <algorithm>

#include "i18n/translator.h"

namespace corvane::pipeline {

std::string_view integrity_check_name(IntegrityCheck check) {
  switch (check) {
    case IntegrityCheck::BaseTime:
      return "base_time";
    case IntegrityCheck::RoverTime:
      return "rover_time";
    case IntegrityCheck::BasePosition:
      return "base_position";
    case IntegrityCheck::AircraftPositions:
      return "aircraft_positions";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "unknown";
}

std::string_view integrity_outcome_name(IntegrityOutcome outcome) {
  switch (outcome) {
    case IntegrityOutcome::Passed:
      return "passed";
    case IntegrityOutcome::NotChecked:
      return "not_checked";
    case IntegrityOutcome::Warning:
      return "warning";
    case IntegrityOutcome::Refused:
      return "refused";
    case IntegrityOutcome::Overridden:
      return "overridden";
  }
  return "unknown";
}

IntegrityText integrity_text(std::string_view key, const i18n::Params& params) {
  // Built on the first call and shared by later ones; the language standard makes this
  // initialisation thread-safe.
  static const i18n::Translator tr("tr"), en("en");
  return {tr.tr(key, params), en.tr(key, params)};
}

const IntegrityFinding* find_finding(const std::vector<IntegrityFinding>& findings,
                                     IntegrityCheck check) {
  const auto it = std::find_if(findings.begin(), findings.end(),
                               [&](const IntegrityFinding& f) { return f.check == check; });
  // Points into the caller's vector, so it dangles once that vector is destroyed or reallocated.
  return it == findings.end() ? nullptr : &*it;
}

std::optional<double> figure(const IntegrityFinding& finding, std::string_view name) {
  for (const auto& [n, v] : finding.figures)
    if (n == name) return v;
  return std::nullopt;
}

const IntegrityFinding* refusal(const std::vector<IntegrityFinding>& findings) {
  const auto it = std::find_if(findings.begin(), findings.end(), [](const IntegrityFinding& f) {
    return f.outcome == IntegrityOutcome::Refused;
  });
  return it == findings.end() ? nullptr : &*it;
}

// Passed and NotChecked do not count: a flight whose checks all could not run gives false, as does
// an empty list.
bool needs_attention(const std::vector<IntegrityFinding>& findings) {
  return std::any_of(findings.begin(), findings.end(), [](const IntegrityFinding& f) {
    return f.outcome == IntegrityOutcome::Warning || f.outcome == IntegrityOutcome::Refused ||
           f.outcome == IntegrityOutcome::Overridden;
  });
}

}  // namespace corvane::pipeline
