// The finishing stage: per flight, in job order, within its slice of the bar: triggers positioned
// on the merged track, the base facts, photo screening and geotagged copies, LiDAR correction;
// then one flush of the copies and the job's counts. Runs on the pipeline's thread; screening and
// tagging use photo pools of `job.hardware.io_workers` threads. A cancellation during screening or
// tagging leaves `result` with the flights finished before it. A failing LiDAR set is recorded in
// its flight's `lidar` list; other errors propagate.
#pragma once

#include <cstddef>
#include <map>

#include "pipeline/job.h"
#include "pipeline/prepare.h"
#include "pipeline/preview_stage.h"
#include "pipeline/progress.h"
#include "pipeline/wire.h"

namespace corvane::pipeline {

// With `preview`, the preview build is started as soon as every flight's triggers are
// positioned: before the last flight's copies, or at the end when that flight has none.
void finish_flights(const MultiJob& job, const PreparedJob& prep,
                    std::map<std::size_t, SolvedFlight>& solved, Progress& progress,
                    MultiResult& result, PreviewBuild* preview = nullptr);

}  // namespace corvane::pipeline
