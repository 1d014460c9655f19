#include "pipeline/prepare.h"

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/log.h"
#include "core/output_checks.h"
#include "core/output_rules.h"
#include "core/text.h"
#include "ingest/raw_convert.h"
#include "mark/mrk.h"
#include "pipeline/integrity_stage.h"
#include "rinex/text_reader.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;

namespace {

auto prepare_log() {
  return core::logger("pipeline.prepare");
}

std::vector<fs::path> job_inputs(const MultiJob& job) {
  std::vector<fs::path> inputs(job.nav_files.begin(), job.nav_files.end());
  if (job.antex_path) inputs.push_back(*job.antex_path);
  for (const auto& f : job.flights) {
    for (const auto& p : {f.rover_obs, f.base_obs})
      if (p) inputs.push_back(*p);
    for (const auto* list : {&f.mrk_files, &f.photos, &f.raw_rover})
      inputs.insert(inputs.end(), list->begin(), list->end());
    for (const auto& set : f.lidar_sets)
      for (const auto& [ext, path] : set.files) inputs.push_back(path);
  }
  return inputs;
}

}  // namespace

std::size_t PreparedJob::solvable() const {
  std::size_t n = 0;
  for (const auto& f : flights) n += f.solve ? 1 : 0;
  return n;
}

void _check_output_not_source(const MultiJob& job) {
  const fs::path culled_root = core::culled_folder(job.output_dir);
  for (const auto& f : job.flights) {
    const fs::path target =
        core::resolved_path(job.separate_by_flight ? job.output_dir / f.name : job.output_dir);
    const fs::path culled =
        core::resolved_path(job.separate_by_flight ? culled_root / f.name : culled_root);
    std::vector<fs::path> sources;
    if (f.rover_obs) sources.push_back(f.rover_obs->parent_path());
    if (f.base_obs) sources.push_back(f.base_obs->parent_path());
    for (const auto& p : f.photos) sources.push_back(p.parent_path());
    for (const auto& p : f.mrk_files) sources.push_back(p.parent_path());
    for (const auto& l : f.lidar_sets) sources.push_back(l.folder);
    for (const auto& src : sources) {
      const fs::path c = core::resolved_path(src);
      if (c == target || c == culled)
        throw corvane::Error(fmt::format(
            "output folder {} is the source folder of flight {}: choose another output folder",
            c.string(), f.name));
    }
  }
}

std::size_t _sweep_stale_temporaries(const MultiJob& job, fs::file_time_type job_start) {
  const fs::path culled_root = core::culled_folder(job.output_dir);
  std::vector<fs::path> folders = {job.output_dir, job.output_dir / "_rtcm_cache", culled_root};
  for (const auto& f : job.flights) {
    folders.push_back(job.output_dir / f.name);
    folders.push_back(culled_root / f.name);
  }
  std::size_t removed = 0;
  for (const auto& d : folders) removed += core::remove_stale_temporaries(d, job_start);
  if (removed > 0)
    prepare_log()->warn("removed {} stale temporary file(s) left by an interrupted job in {}",
                        removed, job.output_dir.string());
  return removed;
}

PreparedJob prepare_job(MultiJob& job, Progress& progress) {
  const auto job_start = fs::file_time_type::clock::now();
  PreparedJob prep;
  for (const auto& f : job.flights)
    if (!f.lidar_sets.empty()) job.separate_by_flight = true;
  _check_output_not_source(job);
  // An output folder that cannot be written fails the job now, not after the solve.
  core::check_output_folder(job.output_dir);
  // One folder, one run: results of an earlier job send this one to a fresh sibling folder.
  const fs::path chosen = job.output_dir;
  job.output_dir = core::claim_output_dir(chosen);
  if (job.output_dir != chosen)
    prepare_log()->warn("{} holds an earlier job's results: this job writes into {}",
                        chosen.string(), job.output_dir.string());
  _sweep_stale_temporaries(job, job_start);
  // Whatever folders were chosen, no writer of this job may replace one of its inputs.
  prep.input_guard = std::make_unique<core::InputGuard>(job_inputs(job));

  // Navigation: every file once; each file's own data is kept for the flights' own navigation.
  const std::size_t nfiles = job.nav_files.size();
  progress.tick(0.0, Stage::Nav, {{"done", 0}, {"total", nfiles}});
  std::vector<std::optional<rinex::NavData>> each;
  prep.nav = rinex::read_nav_files(
      job.nav_files,
      [&](std::size_t i, std::size_t n) {
        progress.tick(0.0, Stage::Nav, {{"done", i}, {"total", n}});
      },
      &each);
  for (const auto& w : prep.nav.warnings) prepare_log()->warn("{}", w);
  if (prep.nav.satellite_count() == 0) throw corvane::Error("no usable navigation data");
  progress.mark(Stage::Nav);

  // Triggers: every file once, kept as text; the week of lines without one is known only after
  // solving, so they are parsed where they are used.
  prep.flights.resize(job.flights.size());
  for (std::size_t i = 0; i < job.flights.size(); ++i) {
    prep.flights[i].index = i;
    for (const auto& m : job.flights[i].mrk_files)
      // A trigger file re-saved by an editor may be UTF-16: read it as the same text.
      prep.flights[i].mrk_texts.emplace_back(m, core::utf16_as_utf8(rinex::read_all(m)));
  }

  // Raw rover conversion into the job's cache folder.
  bool converted = false;
  for (std::size_t i = 0; i < job.flights.size(); ++i) {
    FlightSpec& spec = job.flights[i];
    if (spec.raw_rover.empty()) continue;
    converted = true;
    const auto& texts = prep.flights[i].mrk_texts;
    std::vector<mark::TriggerEvent> first;
    std::string first_name;
    if (!texts.empty()) {
      first_name = texts.front().first.filename().string();
      first = mark::parse_mrk(texts.front().second, std::nullopt, first_name);
    }
    auto [rover, err] =
        ingest::convert_raw_rover_logs(spec.raw_rover, first_name, first, spec.name,
                                       job.output_dir / "_rtcm_cache", spec.rover_obs.has_value());
    if (err) {
      prepare_log()->warn("{}: {}", spec.name, *err);
    } else if (rover) {
      spec.rover_obs = rover->path;
      spec.rover_antenna = rover->header ? rover->header->antenna_type : std::string();
    }
  }
  if (converted) progress.mark(Stage::Rtcm);

  // Which flights are solved, and their own navigation files (those named like their base or
  // rover file), merged from the data read above.
  for (std::size_t i = 0; i < job.flights.size(); ++i) {
    const FlightSpec& spec = job.flights[i];
    PreparedFlight& pf = prep.flights[i];
    if (!spec.base_obs) continue;
    if (!spec.rover_obs) {
      prepare_log()->warn("{}: skipped: no rover observation file and no convertible raw rover log",
                          spec.name);
      continue;
    }
    pf.solve = true;
    const std::string base_stem = spec.base_obs->stem().string();
    const std::string rover_stem = spec.rover_obs->stem().string();
    for (std::size_t k = 0; k < nfiles; ++k) {
      const std::string stem = job.nav_files[k].stem().string();
      if ((stem == base_stem || stem == rover_stem) && each[k]) pf.own_nav.merge(*each[k]);
    }
  }
  // Before any solve: a flight whose base or rover cannot be right is not solved at all.
  check_before_solving(job, prep);
  return prep;
}

}  // namespace corvane::pipeline
