// The headless modes of the executable. Each returns the process exit status; an error that
// escapes is reported by the entry with status 1 (the text on standard error).
#pragma once

#include <iosfwd>
#include <optional>

#include "app/cli.h"
#include "core/error.h"
#include "core/settings.h"
#include "i18n/translator.h"
#include "pipeline/job.h"

namespace corvane::app {

// --selftest: 0 passed, 1 failed.
int run_selftest_mode(const CliOptions& options);
// --process FOLDER: 0 finished, 1 failed or incomplete (a "missing: " line per deliverable not
// made), 2 no flight found, 128 + signal number after SIGINT/SIGTERM (the job cancelled).
int run_process_mode(const CliOptions& options);

// --analyze FILE: 0 when the analysis ran, whatever its verdict (errors escape to the entry).
int run_analyze_mode(const CliOptions& options);

// The same flows writing to the given streams (tests).
int run_analyze(const CliOptions& options, std::ostream& out);
int run_selftest(std::ostream& out);
// `terminal`: standard output is a terminal (the redrawn progress line) rather than a log.
int run_batch(const CliOptions& options, std::ostream& out, std::ostream& err,
              bool terminal = false);

// A batch option that does not fit the folder (a single base position for a job with several
// bases): the run ends as a usage error, status 2.
class BatchUsageError : public corvane::Error {
 public:
  using corvane::Error::Error;
};

// The job of a batch run on options.process, built by pipeline::build_job as the window builds
// its own: the folder scanned and grouped, every flight paired with its base (its line and its
// base position with the position's source on `out`, a warning on `err` when that position is far
// from the base file's own single-point average; or its skipped line with the reason on `err`,
// under "no flight can be solved:" when no flight is left, and the job then has no flights), the
// calibration table loaded (the "ANTEX:" line), and every choice the user stored in `settings`
// (the settings store when absent) with the command line's on top. The output folder is --out,
// else the folder's default one (beside it when the folder is itself a flight). Absent when the
// folder holds no flight. Throws BatchUsageError when a calibration file cannot be read or holds
// no calibration, when a single base position is given for flights paired with several bases,
// and when the output folder lies inside a flight folder or holds one.
std::optional<pipeline::MultiJob> prepare_batch_job(
    const CliOptions& options, std::ostream& out, std::ostream& err,
    const std::optional<core::AppSettings>& settings = std::nullopt);

// "812 fixed, 40 float, 3 single epochs"
std::string format_counts(const ppk::StatusCounts& counts,
                          const i18n::Translator& words = i18n::Translator("en"));
// The batch progress line ("\r 42.0% [F1] 812 fixed, 40 float, 3 single     "), or empty when the
// information carries no counts.
std::string progress_line(double fraction, const nlohmann::json& info);

}  // namespace corvane::app
