// The free-space check of a job's output disk, made once the inputs are known and before any
// flight is solved: the photo copies of every flight that will be solved must fit.
//
// Throws CopySpaceShort (a corvane::Error) with the catalogue text `val.disk_full` (free and needed
// sizes in GB, 10^9 bytes) when the disk holding the output folder has less free space than the
// copies need (core::copies_need_bytes). Unknown free space passes. Runs on the pipeline's thread.
#pragma once

#include <string>

#include "core/error.h"
#include "pipeline/job.h"
#include "pipeline/prepare.h"

namespace corvane::i18n {
class Translator;
}

namespace corvane::pipeline {

// The refusal, with the sizes (GB, as written in the text) kept so that a console whose lines are
// in another language than the job's can say it in its own.
class CopySpaceShort : public corvane::Error {
 public:
  CopySpaceShort(const std::string& message, std::string free_gb, std::string need_gb)
      : corvane::Error(message), free_gb(std::move(free_gb)), need_gb(std::move(need_gb)) {}
  std::string free_gb, need_gb;

  // The text of `val.disk_full` in `translator`'s language.
  std::string text(const i18n::Translator& translator) const;
};

void check_copy_space(const MultiJob& job, const PreparedJob& prep,
                      const i18n::Translator& translator);

}  // namespace corvane::pipeline
