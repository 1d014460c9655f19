/*
 * Takes one job from start to end on the calling thread, with every step adding to a single
 * MultiResult. The prepared job feeds the solve, the solved flights feed the finish step, and the
 * report comes after those because it shows their outcome; the job record and the KML follow when
 * asked for. Progress wraps the caller's callback, whose false answer to a tick becomes a
 * Cancelled exception, caught in one place and turned into a result marked cancelled. Other errors
 * reach the caller, except a failed report, which is only listed among the failures.
 */
#include "pipeline/run.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "pipeline/finish.h"
#include "pipeline/kml_stage.h"
#include "pipeline/output_space.h"
#include "pipeline/prepare.h"
#include "pipeline/preview_stage.h"
#include "pipeline/progress.h"
#include "pipeline/record_stage.h"
#include "pipeline/report_stage.h"
#include "pipeline/solve.h"
#include "rinex/antex.h"

namespace corvane::pipeline {

std::size_t MultiResult::total_events() const {
  std::size_t n = 0;
  for (const auto& f : flights) n += f.events.size();
  return n;
}

// A false answer throws, so a stop unwinds through the stages without each passing it back. The
// fraction is held within 0 to 1: 1.02 goes out as 1.0.
void Progress::tick(double fraction, Stage stage, nlohmann::json info) const {
  if (!fn_) return;
  info["stage"] = std::string(stage_name(stage));
  if (!fn_(std::clamp(fraction, 0.0, 1.0), info)) throw corvane::Cancelled();
}

// Drops the callback's answer, so a stop given here has no effect; only tick cancels.
void Progress::report(double fraction, Stage stage, nlohmann::json info) const {
  if (!fn_) return;
  info["stage"] = std::string(stage_name(stage));
  fn_(std::clamp(fraction, 0.0, 1.0), info);
}

// Work between two marks is charged to the later one, so a stage must be marked right after it
// ends.
void Progress::mark(Stage stage) {
  const double t = now();
  core::logger("pipeline")
      ->info("stage {:<8} {:7.1f} s  (total {:7.1f} s)", stage_name(stage), t - mark_, t - start_);
  mark_ = t;
}

std::optional<Stage> stage_of(const nlohmann::json& info) {
  // The key is checked first because reading a missing key of a const object is undefined in this
  // library.
  if (!info.is_object() || !info.contains("stage") || !info["stage"].is_string()) return {};
  return stage_from_name(info["stage"].get<std::string>());
}

std::optional<ppk::StatusCounts> counts_of(const nlohmann::json& info) {
  if (!info.is_object() || !info.contains("counts") || !info["counts"].is_object()) return {};
  const auto& c = info["counts"];
  ppk::StatusCounts counts;
  // A missing or non-numeric status keeps its starting value, so an empty "counts" object still
  // gives counts rather than nothing.
  for (const auto s : ppk::ALL_STATUSES)
    if (const auto it = c.find(std::string(ppk::status_name(s))); it != c.end() && it->is_number())
      counts[s] = it->get<int>();
  return counts;
}

MultiResult run_pipeline(MultiJob& job, const i18n::Translator& translator,
                         const ProgressFn& progress_fn) {
  MultiResult result;
  result.failures = job.left_out;
  result.photos_left_out = job.left_out_photos;
  // A default calibration table that is installed but cannot be read must not pass for one that
  // is not installed: the job runs without calibrations and says why.
  if (!job.antex && !job.antex_path)
    if (auto why = rinex::bundled_antex_problem()) {
      result.antex_problem = fmt::format("{}: {}", rinex::bundled_antex_path().string(), *why);
      result.failures.push_back(
          fmt::format("the installed antenna calibration table is unusable ({}); receiver antenna "
                      "calibrations were not applied",
                      *result.antex_problem));
      core::logger("pipeline")->info("{}", result.failures.back());
    }
  Progress progress(progress_fn);
  // Copied before prepare_job, which may change job.output_dir, so that the change can be detected
  // afterwards.
  const auto chosen = job.output_dir;
  result.output_dir = job.output_dir;
  try {
    const PreparedJob prep = prepare_job(job, progress);
    result.output_dir = job.output_dir;
    result.output_dir_changed = job.output_dir != chosen;
    check_copy_space(job, prep, translator);
    auto solved = solve_flights(job, prep, progress);
    // Must exist before finish_flights, which is handed its address, and last until finish() gives
    // the preview's path to the report.
    PreviewBuild preview(job);
    finish_flights(job, prep, solved, progress, result, &preview);
    // The flight window's environment first: the report shows it.
    if (job.environment_data) {
      progress.report(BAR_FINISH_END, Stage::Report, {{"step", "env"}});
      env_stage(job, result);
    }
    progress.tick(BAR_REPORT, Stage::Report);
    ReportExtras extras;
    if (result.env) extras.env = env::to_report_json(*result.env);
    extras.preview_path = preview.finish(result, progress);
    // The line moves on from the preview's last photo while the report is written.
    progress.tick(BAR_REPORT, Stage::Report, {{"step", "html"}});
    try {
      report_stage(job, result, translator, progress.elapsed(), extras);
    } catch (const std::exception& e) {
      // Everything else was delivered; the job ends incomplete rather than failing outright.
      core::logger("pipeline")->error("report not written: {}", e.what());
      result.failures.push_back(std::string("report not written: ") + e.what());
    }
    progress.mark(Stage::Report);
    if (job.job_record) {
      progress.report(BAR_REPORT, Stage::Telemetry, {{"step", "record"}});
      record_stage(job, result);
    }
    if (job.environment_data || job.job_record) progress.mark(Stage::Telemetry);
    if (job.kml) {
      kml_stage(job, result, translator, progress);
      progress.mark(Stage::Kml);
    }
    // A stop answered even here marks the result cancelled, though the outputs are already
    // written.
    progress.tick(1.0, Stage::Done);
  } catch (const corvane::Cancelled&) {
    result.cancelled = true;
  }
  // Reached after a cancel too; what the result had gathered by then is kept.
  result.duration_s = progress.elapsed();
  return result;
}

}  // namespace corvane::pipeline
