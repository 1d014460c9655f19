// The report stage: the job's processing report from the finished flights, written under a free
// name ("Corvane_Report.html", then "_2", ...) in the output folder.
//
// Runs on the pipeline's thread after every flight is finished. A report that cannot be written
// fails the job (corvane::Error); the optional pieces it shows (orthomosaic preview, environment
// data) simply shrink the report when they are absent. The warnings collected on the result so
// far are listed in the report.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/job.h"
#include "report/flight_report.h"

namespace corvane::i18n {
class Translator;
}

namespace corvane::pipeline {

// One FlightReport per flight result, in order; `job` gives the full path of each flight's base
// (its flights are in the result's order); the flights' check sentences are taken in `language`.
std::vector<report::FlightReport> _report_flights(const MultiResult& result, const MultiJob& job,
                                                  std::string_view language = "en");

// What the later output stages hand to the report.
struct ReportExtras {
  std::optional<std::filesystem::path> preview_path;  // orthomosaic preview JPEG, when built
  std::optional<nlohmann::json> env;                  // environment record, when fetched
};

// Builds and writes the report; sets and returns result.report_html.
std::filesystem::path report_stage(const MultiJob& job, MultiResult& result,
                                   const i18n::Translator& translator, double duration_s,
                                   const ReportExtras& extras = {});

}  // namespace corvane::pipeline
