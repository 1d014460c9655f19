#include "photos/tagger.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numeric>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "core/platform.h"
#include "photos/exif_io.h"
#include "photos/photo_pool.h"

namespace corvane::photos {

namespace fs = std::filesystem;

ppk::StatusCounts TagResult::status_counts() const {
  ppk::StatusCounts counts;
  for (const auto& [copy, ev] : tagged) ++counts[ev.status];
  return counts;
}

std::optional<double> _capture_seconds(const fs::path& photo) {
  // The camera clock has no time zone; it is taken as a plain continuous count (no daylight-saving
  // jumps), since only differences between photos and the fitted offset matter.
  const auto t = read_capture_time(photo);
  if (!t) return std::nullopt;
  return std::chrono::duration<double>(t->time_since_epoch()).count();
}

MatchResult match_photos_to_events(const std::vector<fs::path>& photos,
                                   const std::vector<ppk::EventSolution>& events,
                                   double tolerance) {
  MatchResult out;
  // Events in continuous GPS time, so that a week rollover keeps their order.
  std::vector<ppk::EventSolution> ev = events;
  std::stable_sort(ev.begin(), ev.end(),
                   [](const auto& a, const auto& b) { return a.gps_seconds() < b.gps_seconds(); });

  struct Photo {
    fs::path path;
    std::optional<double> t;
  };
  std::vector<Photo> ph;
  ph.reserve(photos.size());
  for (const auto& p : photos) ph.push_back({p, _capture_seconds(p)});

  if (ph.size() == ev.size()) {
    std::stable_sort(ph.begin(), ph.end(), [](const Photo& a, const Photo& b) {
      if (a.t.has_value() != b.t.has_value()) return a.t.has_value();
      if (a.t && *a.t != *b.t) return *a.t < *b.t;
      return a.path.filename() < b.path.filename();
    });
    for (std::size_t i = 0; i < ph.size(); ++i) out.matched.emplace_back(ph[i].path, ev[i]);
    return out;
  }

  std::vector<Photo> timed;
  for (const auto& p : ph) {
    if (p.t)
      timed.push_back(p);
    else
      out.skipped.emplace_back(p.path, "photo_no_exif_time");
  }
  if (timed.empty() || ev.empty()) {
    for (const auto& p : timed) out.skipped.emplace_back(p.path, "photo_unmatched");
    return out;
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const Photo& a, const Photo& b) { return *a.t < *b.t; });
  const std::size_t n = std::min(timed.size(), ev.size());
  std::vector<double> diffs(n);
  for (std::size_t i = 0; i < n; ++i) diffs[i] = *timed[i].t - ev[i].gps_seconds();
  std::sort(diffs.begin(), diffs.end());
  const double offset = diffs[n / 2];

  std::vector<char> taken(ev.size(), 0);
  for (const auto& p : timed) {
    const double target = *p.t - offset;
    std::optional<std::size_t> best;
    double best_d = 0;
    for (std::size_t j = 0; j < ev.size(); ++j) {
      if (taken[j]) continue;
      const double d = std::fabs(ev[j].gps_seconds() - target);
      if (d < tolerance && (!best || d < best_d)) {
        best = j;
        best_d = d;
      }
    }
    if (best) {
      taken[*best] = 1;
      out.matched.emplace_back(p.path, ev[*best]);
    } else {
      out.skipped.emplace_back(p.path, "photo_unmatched");
    }
  }
  return out;
}

namespace {

struct Job {
  fs::path source, dest;
  ppk::EventSolution event;
  bool culled = false;
};

}  // namespace

TagResult tag_photos(const std::vector<fs::path>& photos,
                     const std::vector<ppk::EventSolution>& events, const fs::path& output_dir,
                     const std::vector<PhotoQuality>* quality, const PhotoProgress& progress,
                     std::set<std::string>* used_names, const std::string& name_prefix,
                     const std::optional<fs::path>& culled_dir, std::size_t io_workers,
                     const std::string& ortho_datum) {
  auto log = core::logger("photos.tagger");
  TagResult result;
  result.output_dir = output_dir;
  const fs::path culled_folder = culled_dir.value_or(core::culled_folder(output_dir));

  // Screening failures: blurred photos are still tagged (into the culled folder); every other
  // failure leaves the photo out before matching, so it cannot shift the others' pairing.
  std::map<fs::path, std::string> culled_reason;
  std::set<fs::path> unrecoverable;
  if (quality) {
    for (const auto& q : *quality) {
      if (q.ok) continue;
      const std::string reason = q.reasons.empty() ? "photo_bad" : q.reasons.front();
      culled_reason[q.path] = reason;
      if (reason != "photo_blurred" && unrecoverable.insert(q.path).second)
        result.skipped.emplace_back(q.path, reason);
    }
  }
  std::vector<fs::path> remaining;
  for (const auto& p : photos)
    if (!unrecoverable.count(p)) remaining.push_back(p);

  MatchResult match = match_photos_to_events(remaining, events, 2.0);
  result.skipped.insert(result.skipped.end(), match.skipped.begin(), match.skipped.end());

  std::vector<Job> jobs;
  std::set<fs::path> reserved;
  for (auto& [photo, event] : match.matched) {
    if (event.status == ppk::NONE) {
      result.skipped.emplace_back(photo, "event_unsolved");
      continue;
    }
    const bool culled = culled_reason.count(photo) > 0;
    std::string name = photo.stem().string() + std::string(SUFFIX) + photo.extension().string();
    if (used_names && !culled) {
      if (used_names->count(name) && !name_prefix.empty()) name = name_prefix + "_" + name;
      used_names->insert(name);
    }
    const fs::path dest =
        core::unique_path((culled ? culled_folder : output_dir) / name, &reserved);
    jobs.push_back({photo, dest, event, culled});
  }

  if (!jobs.empty()) {
    const bool all_culled =
        std::all_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.culled; });
    std::error_code ec;
    fs::create_directories(all_culled ? culled_folder : output_dir, ec);
  }

  // A copy that fails is a skipped photo, not the end of the job. Each worker writes only its
  // own warning slot.
  std::vector<std::string> warnings(jobs.size());
  // A copy that fails is a skipped photo, not the end of the job; but once the output has no room
  // left, no further copy is tried (each would fail the same way, after reading its source).
  std::atomic<bool> no_room{false};
  std::mutex no_room_mutex;
  // Each worker marks its own slot once its copy is whole: a stopped job still knows its copies.
  std::vector<char> written(jobs.size(), 0);
  const auto collect = [&] {
    std::vector<PhotoReason> failed;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const Job& j = jobs[i];
      if (written[i]) {
        (j.culled ? result.culled : result.tagged).emplace_back(j.dest, j.event);
        result.sources[j.dest] = j.source;
        if (!warnings[i].empty()) result.warnings.push_back(warnings[i]);
      } else {
        failed.emplace_back(j.source, "tag_failed");
      }
    }
    return failed;
  };
  try {
    map_photos(jobs.size(), io_workers, progress, [&](std::size_t i) -> char {
      const Job& j = jobs[i];
      if (no_room.load()) return 0;
      try {
        write_geotag(j.source, j.dest, j.event.lat, j.event.lon, j.event.height_ell,
                     j.event.height_ortho, std::string(ppk::status_name(j.event.status)),
                     j.event.sigma_h, j.event.sigma_v, j.event.sigma_e, j.event.sigma_n,
                     ortho_datum, &warnings[i]);
        written[i] = 1;
        return 1;
      } catch (const Error& e) {
        log->warn("tagging failed for {}: {}", j.source.filename().string(), e.what());
        if (core::platform::is_out_of_space(e.code())) {
          std::lock_guard lock(no_room_mutex);
          if (!result.stopped) result.stopped = e.code().message();
          no_room.store(true);
        }
        return 0;
      } catch (const std::exception& e) {
        log->warn("tagging failed for {}: {}", j.source.filename().string(), e.what());
        return 0;
      }
    });
  } catch (const Cancelled&) {
    // The photos not reached are not failures: the job was stopped.
    collect();
    throw TaggingCancelled(std::move(result));
  }
  const std::vector<PhotoReason> failed = collect();
  result.skipped.insert(result.skipped.end(), failed.begin(), failed.end());
  return result;
}

}  // namespace corvane::photos
