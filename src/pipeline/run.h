// The multi-flight pipeline: one job (flights, bases, navigation files, options) in, solved tracks
// and positioned triggers out, with a single 0-to-1 progress bar across every flight and stage.
//
// run_pipeline = prepare (inputs read once) -> solve (in-process or worker processes) -> finish
// (triggers, photos, LiDAR). It runs on the caller's thread and calls the progress callback only
// there. A "stop" answer cancels at the next checkpoint and returns a result marked cancelled;
// every other failure throws corvane::Error naming the problem. No worker process outlives the
// call, on any path.
#pragma once

#include "pipeline/job.h"

namespace corvane::i18n {
class Translator;
}

namespace corvane::pipeline {

MultiResult run_pipeline(MultiJob& job, const i18n::Translator& translator,
                         const ProgressFn& progress = {});

}  // namespace corvane::pipeline
