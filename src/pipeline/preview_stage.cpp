#include "pipeline/preview_stage.h"

#include <atomic>
#include <chrono>
#include <exception>

#include "core/error.h"
#include "core/log.h"
#include "core/output_rules.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;

report::PreviewFlight _preview_flight(const FlightResult& fr, const FlightSpec* spec) {
  report::PreviewFlight f;
  f.base_ecef = fr.base_ecef;
  // A refused flight's photos are placed nowhere: its positions are not delivered.
  if (!flight_refused(fr)) {
    f.events = fr.events;
    if (spec && spec->name == fr.name) f.photos = spec->photos;
  }
  return f;
}

std::vector<report::PreviewFlight> _preview_flights(const MultiResult& result,
                                                    const MultiJob& job) {
  std::vector<report::PreviewFlight> out;
  out.reserve(result.flights.size());
  for (std::size_t i = 0; i < result.flights.size(); ++i)
    out.push_back(
        _preview_flight(result.flights[i], i < job.flights.size() ? &job.flights[i] : nullptr));
  return out;
}

namespace {

// What the preview says when it wrote nothing, and a failure turned into a warning.
void no_preview_written(const MultiResult& result, std::vector<std::string>& warnings) {
  core::logger("pipeline.preview")
      ->info("ortho preview: no solved photo looks at the ground; none written");
  // Asked for and not there: said where the user looks, not only in the log.
  if (result.tags && !result.tags->tagged.empty())
    warnings.push_back(
        "orthomosaic preview not written: no tagged photo could be read and projected onto the "
        "ground");
}
void preview_failed(const std::exception& e, std::vector<std::string>& warnings) {
  core::logger("pipeline.preview")->warn("ortho preview failed: {}", e.what());
  warnings.push_back(std::string("orthomosaic preview not written: ") + e.what());
}

// The preview under a free name in `dir`.
std::optional<fs::path> build(const std::vector<report::PreviewFlight>& flights,
                              const fs::path& dir, int workers, std::vector<std::string>& warnings,
                              const report::PreviewProgress& relay) {
  const fs::path out = core::unique_path(dir / std::string(report::ORTHO_PREVIEW_FILENAME));
  return report::build_ortho_preview(flights, out, 1800, workers, 85, &warnings, relay);
}

}  // namespace

std::optional<fs::path> preview_stage(const MultiJob& job, MultiResult& result,
                                      const Progress& progress) {
  if (!job.ortho_preview) return std::nullopt;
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
    auto path = build(_preview_flights(result, job), job.output_dir, job.hardware.io_workers,
                      result.warnings, relay);
    if (!path) no_preview_written(result, result.warnings);
    return path;
  } catch (const std::exception& e) {
    preview_failed(e, result.warnings);
  }
  return std::nullopt;
}

// Shared by the object and its build thread.
struct PreviewBuild::State {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<std::size_t> photos_done{0}, photos_total{0};
  // Written by the thread before `done`, read after it.
  std::optional<fs::path> path;
  std::vector<std::string> warnings;
  std::exception_ptr error;
};

PreviewBuild::PreviewBuild(const MultiJob& job)
    : wanted_(job.ortho_preview),
      output_dir_(job.output_dir),
      workers_(job.hardware.io_workers),
      state_(std::make_shared<State>()) {}

PreviewBuild::~PreviewBuild() {
  if (thread_.joinable()) {
    state_->stop = true;
    thread_.join();
  }
}

void PreviewBuild::start(std::vector<report::PreviewFlight> flights) {
  if (!wanted_ || started_) return;
  started_ = true;
  thread_ = std::thread(
      [st = state_, dir = output_dir_, workers = workers_, flights = std::move(flights)] {
        try {
          const report::PreviewProgress relay = [&st](std::size_t done, std::size_t total) {
            st->photos_done = done;
            st->photos_total = total;
            return !st->stop.load();
          };
          st->path = build(flights, dir, workers, st->warnings, relay);
        } catch (...) {
          st->error = std::current_exception();
        }
        st->done = true;
      });
}

std::optional<fs::path> PreviewBuild::finish(MultiResult& result, const Progress& progress) {
  if (!started_) return std::nullopt;
  // The bar stays at the report checkpoint; a stop is heard at least once, as when the preview
  // is made here.
  do {
    try {
      progress.tick(BAR_REPORT, Stage::Report,
                    {{"step", "preview"},
                     {"done", state_->photos_done.load()},
                     {"total", state_->photos_total.load()}});
    } catch (const Cancelled&) {
      state_->stop = true;
      thread_.join();
      throw;
    }
    if (!state_->done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (!state_->done);
  thread_.join();
  State& st = *state_;
  std::vector<std::string> warnings = std::move(st.warnings);
  std::optional<fs::path> path;
  if (st.error) {
    try {
      std::rethrow_exception(st.error);
    } catch (const Cancelled&) {
      // Stopped only through `stop`, which a cancel above sets before it leaves.
    } catch (const std::exception& e) {
      preview_failed(e, warnings);
    }
  } else {
    path = st.path;
    if (!path) no_preview_written(result, warnings);
  }
  for (auto& w : warnings) result.warnings.push_back(std::move(w));
  return path;
}

}  // namespace corvane::pipeline
