#include "pipeline/preview_stage.h"

#include "core/error.h"
#include "core/log.h"
#include "core/output_rules.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;

std::vector<report::PreviewFlight> _preview_flights(const MultiResult& result,
                                                    const MultiJob& job) {
  std::vector<report::PreviewFlight> out;
  out.reserve(result.flights.size());
  for (std::size_t i = 0; i < result.flights.size(); ++i) {
    const FlightResult& fr = result.flights[i];
    report::PreviewFlight f;
    f.base_ecef = fr.base_ecef;
    // A refused flight's photos are placed nowhere: its positions are not delivered.
    if (!flight_refused(fr)) {
      f.events = fr.events;
      if (i < job.flights.size() && job.flights[i].name == fr.name)
        f.photos = job.flights[i].photos;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<fs::path> preview_stage(const MultiJob& job, MultiResult& result,
                                      const Progress& progress) {
  if (!job.ortho_preview) return std::nullopt;
  const auto log = core::logger("pipeline.preview");
  // The bar stays at the report checkpoint; each photo is a chance to stop.
  const report::PreviewProgress relay = [&progress](std::size_t done, std::size_t total) {
    try {
      progress.tick(BAR_REPORT, Stage::Report,
                    {{"step", "preview"}, {"done", done}, {"total", total}});
      return true;
    } catch (const Cancelled&) {
      return false;
    }
  };
  try {
    const fs::path out =
        core::unique_path(job.output_dir / std::string(report::ORTHO_PREVIEW_FILENAME));
    auto path = report::build_ortho_preview(_preview_flights(result, job), out, 1800,
                                            job.hardware.io_workers, 85, &result.warnings, relay);
    if (!path) {
      log->info("ortho preview: no solved photo looks at the ground; none written");
      // Asked for and not there: said where the user looks, not only in the log.
      if (result.tags && !result.tags->tagged.empty())
        result.warnings.push_back(
            "orthomosaic preview not written: no tagged photo could be read and projected onto "
            "the ground");
    }
    return path;
  } catch (const std::exception& e) {
    log->warn("ortho preview failed: {}", e.what());
    result.warnings.push_back(std::string("orthomosaic preview not written: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace corvane::pipeline
