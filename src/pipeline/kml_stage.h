// The coverage map stage: the job's flights as a KML file in the output folder, with the photos'
// ground footprints when every flight's camera is known.
//
// Runs on the pipeline's thread after the report. Best effort: a failure becomes the warning
// "KML export failed: <reason>" on the result and the job goes on; a cancellation propagates
// (corvane::Cancelled) and leaves no half file.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "pipeline/job.h"
#include "report/kml.h"

namespace corvane::i18n {
class Translator;
}

namespace corvane::pipeline {

class Progress;

// The flights as the map sees them: every event with its status text, trigger number, time and
// ellipsoidal height.
std::vector<report::KmlFlight> _kml_flights(const MultiResult& result);

// Writes the map and sets result.kml, or adds the warning.
void kml_stage(const MultiJob& job, MultiResult& result, const i18n::Translator& translator,
               const Progress& progress);

}  // namespace corvane::pipeline
