// The orthomosaic preview stage: a draft mosaic of every solved photo of the job, written under a
// free name ("Corvane_Orto_Onizleme.jpg", then "_2", ...) in the output folder for the report to
// embed.
//
// Runs on the pipeline's thread after every flight is finished and before the report; the photos
// are read on a pool of `job.hardware.io_workers` threads. Optional output: any failure is logged
// and becomes a warning on the result, and the report simply has no preview. A stop answered by
// the progress callback leaves as corvane::Cancelled.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "pipeline/job.h"
#include "pipeline/progress.h"
#include "report/ortho_preview.h"

namespace corvane::pipeline {

// One preview flight per flight result (events and base), with the photos of the job's flight of
// the same position.
std::vector<report::PreviewFlight> _preview_flights(const MultiResult& result, const MultiJob& job);

// The preview's path, or absent when it is switched off, has nothing to show or failed.
std::optional<std::filesystem::path> preview_stage(const MultiJob& job, MultiResult& result,
                                                   const Progress& progress);

}  // namespace corvane::pipeline
