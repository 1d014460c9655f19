#include "pipeline/run.h"

#include <algorithm>

#include "core/error.h"
#include "core/log.h"
#include "pipeline/finish.h"
#include "pipeline/output_space.h"
#include "pipeline/prepare.h"
#include "pipeline/progress.h"
#include "pipeline/solve.h"

namespace corvane::pipeline {

std::size_t MultiResult::total_events() const {
  std::size_t n = 0;
  for (const auto& f : flights) n += f.events.size();
  return n;
}

void Progress::tick(double fraction, Stage stage, nlohmann::json info) const {
  if (!fn_) return;
  info["stage"] = std::string(stage_name(stage));
  if (!fn_(std::clamp(fraction, 0.0, 1.0), info)) throw corvane::Cancelled();
}

void Progress::report(double fraction, Stage stage, nlohmann::json info) const {
  if (!fn_) return;
  info["stage"] = std::string(stage_name(stage));
  fn_(std::clamp(fraction, 0.0, 1.0), info);
}

void Progress::mark(Stage stage) {
  const double t = now();
  core::logger("pipeline")
      ->info("stage {:<8} {:7.1f} s  (total {:7.1f} s)", stage_name(stage), t - mark_, t - start_);
  mark_ = t;
}

MultiResult run_pipeline(MultiJob& job, const i18n::Translator& translator,
                         const ProgressFn& progress_fn) {
  (void)translator;  // for the texts of the report and KML stages
  MultiResult result;
  Progress progress(progress_fn);
  try {
    const PreparedJob prep = prepare_job(job, progress);
    check_copy_space(job, prep, translator);
    auto solved = solve_flights(job, prep, progress);
    finish_flights(job, prep, solved, progress, result);
    progress.tick(1.0, Stage::Done);
  } catch (const corvane::Cancelled&) {
    result.cancelled = true;
  }
  result.duration_s = progress.elapsed();
  return result;
}

}  // namespace corvane::pipeline
