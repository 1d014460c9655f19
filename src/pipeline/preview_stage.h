// The orthomosaic preview stage: a draft mosaic of every solved photo of the job, written under a
// free name ("Corvane_Orto_Onizleme.jpg", then "_2", ...) in the output folder for the report to
// embed.
//
// preview_stage runs on the pipeline's thread after every flight is finished and before the
// report; PreviewBuild makes the same preview on a thread of its own while the copies are written.
// The photos are read on a pool of `job.hardware.io_workers` threads. Optional output: any failure
// is logged and becomes a warning on the result, and the report simply has no preview. A stop
// answered by the progress callback leaves as corvane::Cancelled.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "pipeline/job.h"
#include "pipeline/progress.h"
#include "report/ortho_preview.h"

namespace corvane::pipeline {

// One preview flight per flight result (events and base), with the photos of the job's flight of
// the same position.
std::vector<report::PreviewFlight> _preview_flights(const MultiResult& result, const MultiJob& job);

// The preview flight of one flight result and its job flight (null when there is none).
report::PreviewFlight _preview_flight(const FlightResult& flight, const FlightSpec* spec);

// The preview's path, or absent when it is switched off, has nothing to show or failed.
std::optional<std::filesystem::path> preview_stage(const MultiJob& job, MultiResult& result,
                                                   const Progress& progress);

// The same preview built on a thread of its own, started as soon as every flight's triggers are
// positioned, so that it is made while the copies are written. The thread reads only its own copy
// of the flights and of the job's output folder and pool size; it never calls the progress
// callback. Not copyable; a build still running when the object goes is stopped and waited for.
class PreviewBuild {
 public:
  explicit PreviewBuild(const MultiJob& job);
  PreviewBuild(const PreviewBuild&) = delete;
  PreviewBuild& operator=(const PreviewBuild&) = delete;
  ~PreviewBuild();

  // Starts the build over `flights` (their triggers final); nothing when the preview is off or a
  // build was started already.
  void start(std::vector<report::PreviewFlight> flights);
  bool started() const { return started_; }
  // Waits for the build, ticking `progress` on this thread meanwhile (a stop answered there stops
  // the build and leaves as corvane::Cancelled), and gives what preview_stage gives: the path or
  // absent, the build's warnings added to the result's. Absent when it was never started.
  std::optional<std::filesystem::path> finish(MultiResult& result, const Progress& progress);

 private:
  struct State;
  bool wanted_ = false;
  bool started_ = false;
  std::filesystem::path output_dir_;
  int workers_ = 1;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace corvane::pipeline
