#include "pipeline/finish.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/geoid.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "core/platform.h"
#include "i18n/translator.h"
#include "lidar/geotag.h"
#include "mark/mrk.h"
#include "photos/position_files.h"
#include "photos/quality.h"
#include "photos/tagger.h"
#include "pipeline/integrity_stage.h"
#include "pipeline/metrics.h"
#include "pipeline/track_files.h"
#include "ppk/accuracy.h"
#include "ppk/events.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;

namespace {

auto finish_log() {
  return core::logger("pipeline.finish");
}

// Untagged photos named in a failure line; the report and the summary list all of them.
constexpr std::size_t kNamedPhotos = 20;

// A reason in the catalogue's English words for console lines ("unsolved trigger").
std::string reason_words(photos::SkipReason reason) {
  static const i18n::Translator english("en");
  return english.tr(photos::skip_reason_key(reason));
}

// Up to kNamedPhotos names joined, with how many more there are.
std::string named_list(const std::vector<std::string>& names) {
  const std::size_t shown = std::min(names.size(), kNamedPhotos);
  std::string list = fmt::format("{}", fmt::join(names.begin(), names.begin() + shown, ", "));
  if (names.size() > shown) list += fmt::format(" and {} more", names.size() - shown);
  return list;
}

// The flight's triggers from the texts read at preparation, ordered by continuous GPS time; lines
// without a week take the week of the flight's first solution. Triggers up to
// PLAUSIBLE_TRIGGER_MARGIN_S outside the flight's observations stay (unsolved), so that photos
// and triggers keep their count; text that merely looks like a trigger line, with a time far off,
// and a line repeated (same number, same instant) are left out and counted in `skipped`.
std::vector<mark::TriggerEvent> triggers_of(const PreparedFlight& pf, int week,
                                            const std::vector<ppk::SolutionEpoch>& track,
                                            std::size_t& skipped) {
  std::optional<std::pair<core::GPSTime, core::GPSTime>> span;
  if (!track.empty()) span = std::make_pair(track.front().time, track.back().time);
  std::vector<mark::TriggerEvent> triggers;
  skipped = 0;
  for (const auto& [path, text] : pf.mrk_texts) {
    std::size_t unparsable = 0, implausible = 0;
    auto evs =
        mark::plausible_triggers(mark::parse_mrk(text, week, path.filename().string(), &unparsable),
                                 span, &implausible, mark::PLAUSIBLE_TRIGGER_MARGIN_S);
    skipped += unparsable + implausible;
    triggers.insert(triggers.end(), evs.begin(), evs.end());
  }
  std::stable_sort(
      triggers.begin(), triggers.end(),
      [](const mark::TriggerEvent& a, const mark::TriggerEvent& b) { return a.time < b.time; });
  const auto repeated = std::unique(triggers.begin(), triggers.end(),
                                    [](const mark::TriggerEvent& a, const mark::TriggerEvent& b) {
                                      return a.seq == b.seq && std::fabs(b.time - a.time) < 1e-3;
                                    });
  skipped += static_cast<std::size_t>(triggers.end() - repeated);
  triggers.erase(repeated, triggers.end());
  return triggers;
}

// What the solve gives plus what the job knows about the base.
FlightResult flight_result(const FlightSpec& spec, std::size_t index, SolvedFlight& so,
                           const core::GeoidModel* geoid, const rinex::AntexTable* antex) {
  FlightResult fr;
  fr.name = spec.name;
  fr.color = FLIGHT_COLORS[index % FLIGHT_COLORS.size()];
  fr.solutions = std::move(so.solutions);
  fr.counts = so.counts;
  fr.logging_min = so.logging_min;
  fr.diagnostics = std::move(so.diagnostics);
  fr.base_ecef = so.antenna_ecef;
  if (geoid) {
    const auto g = core::ecef_to_geodetic(so.antenna_ecef);
    fr.base_ortho = geoid->orthometric(g.lat_deg(), g.lon_deg(), g.height);
  }
  fr.base_marker_name =
      spec.base_marker_name.empty() ? so.header_fields["marker_name"] : spec.base_marker_name;
  fr.base_receiver = spec.base_receiver;
  fr.base_antenna = spec.base_antenna;
  fr.base_file = spec.base_obs->filename().string();
  fr.base_antenna_height = spec.base_antenna_hen[0];
  fr.base_source = spec.base_source;
  if (spec.base_mark_ecef)
    fr.base_mark_height = core::ecef_to_geodetic(*spec.base_mark_ecef).height;
  if (antex) {
    fr.base_antenna_calibrated = !spec.base_antenna.empty() && antex->lookup(spec.base_antenna);
    fr.rover_antenna_calibrated = !spec.rover_antenna.empty() && antex->lookup(spec.rover_antenna);
  }
  fr.photos_total = spec.photos.size();
  double pdop_sum = 0.0;
  int pdop_n = 0;
  for (const auto& s : fr.solutions)
    if (s.pdop > 0) {
      pdop_sum += s.pdop;
      ++pdop_n;
    }
  fr.mean_pdop = pdop_n ? pdop_sum / pdop_n : 0.0;
  return fr;
}

// Screening (the first part of the slice when on), then the geotagged copies.
class PhotoStage {
 public:
  PhotoStage(const MultiJob& job, Progress& progress, MultiResult& result)
      : job_(job),
        progress_(progress),
        result_(result),
        culled_root_(core::culled_folder(job.output_dir)) {
    result_.tags = photos::TagResult{};
    result_.tags->output_dir = job.output_dir;
  }

  // Screens and tags one flight's photos; returns that flight's tagging result. Once the output
  // disk was found full, later flights get no copies and say so.
  std::optional<photos::TagResult> run(const FlightSpec& spec, const FlightResult& fr,
                                       const Slice& slice, const std::string& ortho_datum) {
    if (out_of_room_) {
      result_.failures.push_back(fmt::format("{}: {} photo copies not made: {}", spec.name,
                                             spec.photos.size(), *out_of_room_));
      return std::nullopt;
    }
    const auto workers = static_cast<std::size_t>(job_.hardware.io_workers);
    std::optional<std::vector<photos::PhotoQuality>> quality;
    if (job_.quality_filter) {
      quality = photos::screen_photos(
          spec.photos, job_.blur_floor, 0.25,
          [&](std::size_t done, std::size_t total) {
            progress_.tick(slice.at(SLICE_SCREEN_SHARE * share(done, total)), Stage::Screen,
                           {{"flight", spec.name}, {"done", done}, {"total", total}});
            return true;
          },
          workers);
      result_.quality.insert(result_.quality.end(), quality->begin(), quality->end());
    } else {
      // Without screening the cheap file checks still run: an empty, cut or foreign file must not
      // take a trigger from a real photo.
      quality = photos::check_photo_files(spec.photos, workers);
    }
    const double h = job_.quality_filter ? SLICE_SCREEN_SHARE : 0.0;
    const bool per_flight = job_.separate_by_flight;
    photos::TagResult tr;
    try {
      tr = photos::tag_photos(
          spec.photos, fr.events, per_flight ? job_.output_dir / spec.name : job_.output_dir,
          quality ? &*quality : nullptr,
          [&](std::size_t done, std::size_t total) {
            progress_.tick(slice.at(h + (1.0 - h) * share(done, total)), Stage::Tag,
                           {{"flight", spec.name}, {"done", done}, {"total", total}});
            return true;
          },
          per_flight ? nullptr : &shared_names_, per_flight ? std::string() : spec.name,
          per_flight ? culled_root_ / spec.name : culled_root_, workers, ortho_datum);
    } catch (photos::TaggingCancelled& stopped) {
      // A stopped job still reports the copies that exist.
      merge(stopped.partial, ortho_datum);
      throw;
    }
    std::map<photos::SkipReason, int> skipped_by_reason;
    for (const auto& sk : tr.skipped) ++skipped_by_reason[sk.second];
    for (const auto& [reason, count] : skipped_by_reason)
      // The console and the report name them under the reason's words.
      finish_log()->info("{}: {} photo(s) not tagged: {}", spec.name, count,
                         photos::skip_reason_code(reason));
    merge(tr, ortho_datum);
    // Pairs that failed a cross-check are named: each is a photo the user must look at.
    for (const auto reason :
         {photos::SkipReason::SequenceMismatch, photos::SkipReason::FarFromTrigger,
          photos::SkipReason::DateMismatch}) {
      std::vector<std::string> names;
      for (const auto& [photo, why] : tr.skipped)
        if (why == reason) names.push_back(photo.filename().string());
      if (names.empty()) continue;
      result_.warnings.push_back(
          fmt::format("{}: {} photo(s) not tagged, pairing in doubt ({}): {}", spec.name,
                      names.size(), photos::skip_reason_code(reason), named_list(names)));
    }
    if (tr.undecided) {
      // Never a guess: the flight gets no copies, and the job says why and does not pass.
      result_.warnings.push_back(
          fmt::format("{}: photos not tagged: cannot pair photos with triggers beyond doubt: {}",
                      spec.name, *tr.undecided));
      finish_log()->info("{}", result_.warnings.back());
      result_.failures.push_back(fmt::format(
          "{}: {} photo copies not made: photos and triggers could not be paired beyond doubt",
          spec.name, spec.photos.size()));
    }
    const auto failed = skipped_by_reason.find(photos::SkipReason::TagFailed);
    if (failed != skipped_by_reason.end()) {
      result_.failures.push_back(
          fmt::format("{}: {} of {} photo copies missing{}", spec.name, failed->second,
                      failed->second + static_cast<int>(tr.tagged.size() + tr.culled.size()),
                      tr.stopped ? ": " + *tr.stopped : std::string(" (tagging failed)")));
    }
    // Photos of a solved flight without a copy (other than failed copies, counted above): the
    // job delivered less than it was given and must not look complete.
    std::size_t untagged = 0;
    std::string names;
    for (const auto& [path, reason] : tr.skipped) {
      if (reason == photos::SkipReason::TagFailed) continue;
      if (++untagged <= kNamedPhotos)
        names += (names.empty() ? "" : ", ") + path.filename().string();
    }
    // Triggers without a photo: the camera's part of the flight is incomplete, whatever the
    // photos that are there.
    if (!tr.triggers_without_photo.empty()) {
      std::vector<std::string> triggers;
      for (const auto& ev : tr.triggers_without_photo)
        triggers.push_back(fmt::format("#{} at {:.3f} s", ev.seq, ev.time_tow));
      result_.failures.push_back(fmt::format(
          "{}: {} camera trigger(s) without a photo (the camera did not save one, or its photo "
          "could not be used): {}",
          spec.name, triggers.size(), named_list(triggers)));
      finish_log()->info("{}", result_.failures.back());
    }
    if (untagged > 0) {
      std::string why;
      for (const auto& [reason, count] : skipped_by_reason)
        if (reason != photos::SkipReason::TagFailed)
          why += fmt::format("{}{} {}", why.empty() ? "" : ", ", count, reason_words(reason));
      result_.failures.push_back(fmt::format(
          "{}: {} of {} photos not tagged ({}): {}{}", spec.name, untagged, spec.photos.size(), why,
          names,
          untagged > kNamedPhotos ? fmt::format(" and {} more", untagged - kNamedPhotos) : ""));
    }
    if (tr.stopped) out_of_room_ = tr.stopped;
    progress_.mark(Stage::Tag);
    return tr;
  }

  // Adds one flight's tagging result to the job's.
  void merge(const photos::TagResult& tr, const std::string& ortho_datum) {
    auto& all = *result_.tags;
    all.tagged.insert(all.tagged.end(), tr.tagged.begin(), tr.tagged.end());
    all.culled.insert(all.culled.end(), tr.culled.begin(), tr.culled.end());
    all.skipped.insert(all.skipped.end(), tr.skipped.begin(), tr.skipped.end());
    all.sources.insert(tr.sources.begin(), tr.sources.end());
    all.warnings.insert(all.warnings.end(), tr.warnings.begin(), tr.warnings.end());
    result_.warnings.insert(result_.warnings.end(), tr.warnings.begin(), tr.warnings.end());
    for (const auto* list : {&tr.tagged, &tr.culled})
      for (const auto& [copy, ev] : *list)
        positions_[copy.parent_path()].push_back(
            photos::position_row(copy, ev, ortho_datum, job_.crs.get()));
  }

  const core::CrsInfo* crs_info() const { return job_.crs ? &job_.crs->info() : nullptr; }

  // The position files of every folder that received copies, written once all flights are in
  // (flights share a folder in flat mode).
  void write_positions() {
    // An import file that cannot be written is a deliverable missing, not a remark.
    std::vector<std::string> not_written;
    // Every flight in one list. Tools match these names against the images they were given,
    // usually gathered in one folder: bare file names, unless two flights share a name, then
    // paths relative to the output folder.
    std::vector<photos::PositionRow> all;
    std::vector<std::string> relative;
    for (const auto& [folder, rows] : positions_) {
      auto w = photos::write_position_files(folder, rows, &not_written, crs_info());
      result_.warnings.insert(result_.warnings.end(), w.begin(), w.end());
      std::error_code ec;
      const fs::path rel = fs::relative(folder, job_.output_dir, ec);
      for (const auto& row : rows) {
        all.push_back(row);
        relative.push_back(!ec && !rel.empty() && rel != "." ? (rel / row.photo).generic_string()
                                                             : row.photo);
      }
    }
    std::set<std::string> names;
    for (const auto& row : all) names.insert(row.photo);
    if (names.size() != all.size())
      for (std::size_t i = 0; i < all.size(); ++i) all[i].photo = relative[i];
    // The output folder's own geo.txt already lists every photo when all copies share it.
    const bool flat = positions_.size() == 1 && positions_.begin()->first == job_.output_dir;
    auto w = photos::write_job_position_files(job_.output_dir, all,
                                              !flat && !positions_.contains(job_.output_dir),
                                              &not_written, crs_info());
    result_.warnings.insert(result_.warnings.end(), w.begin(), w.end());
    result_.failures.insert(result_.failures.end(), not_written.begin(), not_written.end());
  }

  // Copies are written without a flush each (much faster); one flush per file system here makes
  // them durable before the job reports them done.
  void flush() {
    const auto& tags = *result_.tags;
    if (tags.tagged.empty() && tags.culled.empty()) return;
    for (const fs::path& dir : {job_.output_dir, culled_root_}) {
      std::error_code ec;
      if (fs::exists(dir, ec) && !core::platform::flush_file_system(dir))
        finish_log()->warn("cannot flush the copies in {} to storage", dir.string());
    }
  }

 private:
  static double share(std::size_t done, std::size_t total) {
    return static_cast<double>(done) / static_cast<double>(std::max<std::size_t>(total, 1));
  }
  const MultiJob& job_;
  Progress& progress_;
  MultiResult& result_;
  fs::path culled_root_;
  std::set<std::string> shared_names_;  // output names of every flight in the shared folder
  std::map<fs::path, std::vector<photos::PositionRow>> positions_;  // per folder, in copy order
  std::optional<std::string> out_of_room_;  // why copies stopped (the output disk is full)
};

// Counts the flight's copies and names those not at survey accuracy (a single-point position
// where the base does not cover their time, or a float whose own sigma is above the limit): they
// are delivered with honest figures, but the job cannot vouch for them.
void note_photo_accuracy(const std::string& flight, const photos::TagResult& tags, FlightResult& fr,
                         MultiResult& result) {
  fr.photos_tagged = tags.tagged.size() + tags.culled.size();
  fr.photos_coarse = 0;
  std::vector<std::string> names;
  std::size_t single = 0;
  for (const auto* list : {&tags.tagged, &tags.culled})
    for (const auto& [copy, ev] : *list)
      if (!ppk::at_survey_accuracy(ev)) {
        ++fr.photos_coarse;
        single += ev.status != ppk::FIXED && ev.status != ppk::FLOAT;
        names.push_back(copy.filename().string());
      }
  if (fr.photos_coarse == 0) return;
  result.below_survey_accuracy.push_back(
      fmt::format("{}: {} of {} tagged photos not at survey accuracy ({} single-point, {} fixed or "
                  "float with a 3-D sigma above {:.0f} m; their tags carry their own sigmas): {}",
                  flight, fr.photos_coarse, fr.photos_tagged, single, fr.photos_coarse - single,
                  ppk::SURVEY_SIGMA_3D_M, named_list(names)));
  finish_log()->info("{}", result.below_survey_accuracy.back());
}

void lidar_stage(const FlightSpec& spec, const fs::path& out_dir, FlightResult& fr) {
  const auto track = lidar::solution_arrays(fr.solutions);
  fr.lidar = lidar::geotag_lidar_sets(spec.lidar_sets, spec.name, track, out_dir);
}

}  // namespace

void finish_flights(const MultiJob& job, const PreparedJob& prep,
                    std::map<std::size_t, SolvedFlight>& solved, Progress& progress,
                    MultiResult& result, PreviewBuild* preview) {
  // One datum for the triggers, the base and every file written from them.
  const core::GeoidModel* height_geoid = job.vertical_datum.geoid.get();
  const std::string ortho_datum = job.vertical_datum.label();
  PhotoStage photo_stage(job, progress, result);
  ppk::StatusCounts job_counts;
  for (std::size_t i = 0; i < job.flights.size(); ++i) {
    const FlightSpec& spec = job.flights[i];
    const Slice slice = finish_slice(i, job.flights.size());
    auto it = solved.find(i);
    if (it == solved.end()) {
      // Not solved: the flight keeps only its name, colour and what its checks found; its photos
      // are left alone.
      FlightResult empty;
      empty.name = spec.name;
      empty.color = FLIGHT_COLORS[i % FLIGHT_COLORS.size()];
      empty.integrity = prep.flights[i].integrity;
      if (spec.base_obs) empty.base_file = spec.base_obs->filename().string();
      empty.base_source = spec.base_source;
      record_findings(spec, empty, result);
      // Its photos still count among the job's: they were given and not delivered (a refused
      // flight has said why already).
      empty.photos_total = spec.photos.size();
      if (!spec.photos.empty() && !flight_refused(empty))
        result.failures.push_back(
            fmt::format("{}: {} photos not processed: the flight was not solved{}", spec.name,
                        spec.photos.size(),
                        spec.rover_obs ? ""
                                       : " (no rover observation file and no convertible "
                                         "raw rover log)"));
      result.flights.push_back(std::move(empty));
      continue;
    }
    FlightResult fr = flight_result(spec, i, it->second, height_geoid, job.antex.get());
    fr.integrity = prep.flights[i].integrity;
    job_counts += fr.counts;
    const int week = fr.solutions.empty() ? 0 : fr.solutions.front().time.week();
    std::size_t skipped_lines = 0;
    const auto triggers = triggers_of(prep.flights[i], week, fr.solutions, skipped_lines);
    fr.events = ppk::solve_events(fr.solutions, triggers, height_geoid);
    _flight_metrics(fr);
    // The last check that can show the whole flight wrong, before any of its outputs is written.
    check_against_aircraft(job, triggers, fr);
    record_findings(spec, fr, result);
    if (preview && i + 1 == job.flights.size()) {
      // Every flight's triggers are final now: the preview is made while the copies are written.
      auto flights = _preview_flights(result, job);
      flights.push_back(_preview_flight(fr, &spec));
      preview->start(std::move(flights));
    }
    if (flight_refused(fr)) {
      result.flights.push_back(std::move(fr));
      progress.tick(slice.hi, Stage::Finish, {{"flight", spec.name}});
      continue;
    }
    if (skipped_lines > 0) {
      result.warnings.push_back(fmt::format(
          "{}: {} trigger file line(s) skipped: not a trigger, repeated, or its time far outside "
          "the flight's observations",
          spec.name, skipped_lines));
      finish_log()->info("{}", result.warnings.back());
    }
    std::optional<photos::TagResult> tags;
    if (!spec.photos.empty()) tags = photo_stage.run(spec, fr, slice, ortho_datum);
    if (tags) note_photo_accuracy(spec.name, *tags, fr, result);
    // Triggers without a single photo leave the camera's part of the flight undelivered (a
    // LiDAR flight's triggers may have no photos).
    if (spec.photos.empty() && spec.lidar_sets.empty() && !fr.events.empty()) {
      std::string line = fmt::format(
          "{}: {} camera triggers but no photos beside the trigger file: no photo copies made",
          spec.name, fr.events.size());
      if (spec.photos_in_subfolders > 0)
        line += fmt::format(
            " ({} photos in its subfolders are not read as the flight's: put them beside the "
            "trigger file)",
            spec.photos_in_subfolders);
      finish_log()->info("{}", line);
      result.failures.push_back(std::move(line));
    }
    for (auto& line :
         write_track_files(fr, tags ? &*tags : nullptr,
                           job.separate_by_flight ? job.output_dir / spec.name : job.output_dir,
                           spec.name, job.vertical_datum.geoid_name().value_or(""), job.crs.get()))
      result.failures.push_back(std::move(line));
    if (!spec.lidar_sets.empty() && !fr.solutions.empty()) {
      progress.tick(slice.hi, Stage::Lidar, {{"flight", spec.name}});
      lidar_stage(spec, job.output_dir / spec.name, fr);
      for (const auto& set : fr.lidar)
        if (set.contains("error"))
          result.failures.push_back(fmt::format("{}: LiDAR set {} not corrected: {}", spec.name,
                                                set.value("stem", std::string()),
                                                set.value("error", std::string())));
    }
    result.flights.push_back(std::move(fr));
    progress.tick(slice.hi, Stage::Finish, {{"flight", spec.name}});
  }
  if (preview) preview->start(_preview_flights(result, job));
  photo_stage.write_positions();
  photo_stage.flush();
  result.counts = job_counts;
  progress.mark(Stage::Finish);
}

}  // namespace corvane::pipeline
