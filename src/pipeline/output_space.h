// The free-space check of a job's output disk, made once the inputs are known and before any
// flight is solved: the photo copies of every flight that will be solved must fit.
//
// Throws corvane::Error with the catalogue text `val.disk_full` (free and needed sizes in GB,
// 10^9 bytes) when the disk holding the output folder has less free space than the copies need
// (core::copies_need_bytes). Unknown free space passes. Runs on the pipeline's thread.
#pragma once

#include "pipeline/job.h"
#include "pipeline/prepare.h"

namespace corvane::i18n {
class Translator;
}

namespace corvane::pipeline {

void check_copy_space(const MultiJob& job, const PreparedJob& prep,
                      const i18n::Translator& translator);

}  // namespace corvane::pipeline
