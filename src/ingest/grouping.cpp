/*
 * Sorts scanned files into flights, base stations and navigation files by the folder they lie in.
 * group_flights merges the lists of its input folders, decides which folders are flight folders,
 * and then assigns each file by its direct parent: an observation file there is a rover candidate,
 * one deeper inside a flight folder is left out, and one elsewhere is a base. It also sets each
 * flight's time span, which pair_flight_to_base compares with the bases, so grouping has to come
 * before pairing.
 */
#include "ingest/grouping.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "core/log.h"
#include "mark/mrk.h"

namespace corvane::ingest {

namespace fs = std::filesystem;

namespace {

// True when `folder` is a proper ancestor of `p`'s folder (p lies in a subfolder of it).
bool nested_in(const fs::path& p, const fs::path& folder) {
  fs::path parent = p.parent_path();
  if (parent == folder) return false;
  // Compares paths as text only: seen from /a/f1, /a/f1/sub gives "sub" and counts, while /a/f2
  // gives "../f2" and does not. The folder itself is ruled out above, since its relative path
  // would be ".".
  auto rel = parent.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// The first problem found becomes the reason; nullopt means the file can serve as a rover.
std::optional<std::string> _rover_unusable(const ScannedFile& f) {
  const bool no_header = !f.header || f.header->version <= 0.0 || !f.header->is_observation();
  // An empty, UTF-16 or binary file is named as such rather than by the parser's complaint.
  if (f.note.rfind("error: ", 0) == 0 || no_header)
    if (auto why = _rinex_text_problem(f.path)) return "unreadable: " + *why;
  if (f.note.rfind("error: ", 0) == 0) return "unreadable: " + f.note.substr(7);
  if (no_header) return std::string("no readable RINEX header");
  if (!f.has_epoch) return std::string("no epochs");
  return std::nullopt;
}

// The path is not part of the key, so copies of one base file in different folders match. Without
// a header, both times and a readable size there is no key, and group_flights then keeps the file
// without looking for a duplicate.
std::optional<BaseKey> _base_dedup_key(const ScannedFile& f) {
  if (!f.header || !f.time_first || !f.time_last) return std::nullopt;
  std::error_code ec;
  auto size = fs::file_size(f.path, ec);
  if (ec) return std::nullopt;
  std::string marker = f.header->marker_name;
  std::transform(marker.begin(), marker.end(), marker.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return BaseKey{marker, f.time_first->total_seconds(), f.time_last->total_seconds(), size};
}

std::optional<double> _overlap_seconds(const std::optional<core::GPSTime>& a0,
                                       const std::optional<core::GPSTime>& a1,
                                       const std::optional<core::GPSTime>& b0,
                                       const std::optional<core::GPSTime>& b1) {
  if (!a0 || !a1 || !b0 || !b1) return std::nullopt;
  // A negative result is the gap between the spans: 100-200 and 150-300 give 200 - 150 = 50, while
  // 100-200 and 250-300 give 200 - 250 = -50.
  const double end = std::min(a1->total_seconds(), b1->total_seconds());
  const double start = std::max(a0->total_seconds(), b0->total_seconds());
  return end - start;
}

std::optional<ScannedFile> pair_flight_to_base(Flight& flight,
                                               const std::vector<ScannedFile>& bases) {
  std::optional<ScannedFile> best;
  double best_overlap = 0.0;
  for (const auto& b : bases) {
    auto ov = _overlap_seconds(flight.time_first, flight.time_last, b.time_first, b.time_last);
    // Spans that merely touch do not pair, and on equal overlap the earlier base stays.
    if (ov && *ov > 0.0 && (!best || *ov > best_overlap)) {
      best = b;
      best_overlap = *ov;
    }
  }
  // Also clears an earlier pairing when no base overlaps.
  flight.base = best;
  return best;
}

Grouping group_flights(const std::vector<FlightFolder>& folders) {
  std::vector<ScannedFile> obs, nav;
  std::vector<fs::path> photos, mrks, raws, lidar_files;
  for (const auto& f : folders) {
    obs.insert(obs.end(), f.obs_files.begin(), f.obs_files.end());
    nav.insert(nav.end(), f.nav_files.begin(), f.nav_files.end());
    photos.insert(photos.end(), f.photos.begin(), f.photos.end());
    mrks.insert(mrks.end(), f.mrk_files.begin(), f.mrk_files.end());
    raws.insert(raws.end(), f.raw_rover_files.begin(), f.raw_rover_files.end());
    lidar_files.insert(lidar_files.end(), f.lidar_files.begin(), f.lidar_files.end());
  }

  // Flight folders: those with an MRK file, and those with both a photo and an observation file.
  std::vector<fs::path> flight_dirs;
  auto add_dir = [&](const fs::path& d) {
    if (std::find(flight_dirs.begin(), flight_dirs.end(), d) == flight_dirs.end())
      flight_dirs.push_back(d);
  };
  for (const auto& m : mrks) add_dir(m.parent_path());
  {
    std::set<fs::path> photo_dirs;
    for (const auto& p : photos) photo_dirs.insert(p.parent_path());
    for (const auto& o : obs)
      if (photo_dirs.count(o.path.parent_path())) add_dir(o.path.parent_path());
  }
  std::map<fs::path, Flight> by_dir;
  for (const auto& d : flight_dirs) {
    Flight fl;
    fl.name = d.filename().string();
    fl.root = d;
    by_dir.emplace(d, std::move(fl));
  }
  auto in_flight_dir = [&](const fs::path& p) -> Flight* {
    auto it = by_dir.find(p.parent_path());
    return it == by_dir.end() ? nullptr : &it->second;
  };
  auto nested_in_flight = [&](const fs::path& p) {
    return std::any_of(flight_dirs.begin(), flight_dirs.end(),
                       [&](const fs::path& d) { return nested_in(p, d); });
  };

  for (const auto& p : photos)
    if (auto* fl = in_flight_dir(p)) fl->photos.push_back(p);
  for (const auto& m : mrks)
    if (auto* fl = in_flight_dir(m)) fl->mrk_files.push_back(m);

  auto log = core::logger("ingest.grouping");
  Grouping g;
  std::vector<BaseKey> seen_keys;
  for (const auto& o : obs) {
    if (auto* fl = in_flight_dir(o.path)) {
      // A stray empty or broken file sorted before the real rover must not disable the flight.
      std::string why;
      // The first usable file becomes the rover; the others are reported as ignored and never
      // become bases.
      if (auto bad = _rover_unusable(o))
        why = *bad;
      else if (fl->rover)
        why = "the rover is " + fl->rover->name();
      else
        fl->rover = o;
      if (!why.empty()) {
        g.ignored.push_back(fl->name + "/" + o.name() + ": ignored (" + why + ")");
        log->info("{}", g.ignored.back());
      }
      continue;
    }
    if (nested_in_flight(o.path)) continue;
    if (auto key = _base_dedup_key(o)) {
      if (std::find(seen_keys.begin(), seen_keys.end(), *key) != seen_keys.end()) continue;
      seen_keys.push_back(*key);
    }
    g.bases.push_back(o);
  }
  for (const auto& r : raws)
    if (auto* fl = in_flight_dir(r)) fl->raw_rover.push_back(r);
  // Files directly in a flight folder are listed twice, with the flight and in the common list;
  // those in its subfolders are dropped.
  for (const auto& n : nav) {
    if (auto* fl = in_flight_dir(n.path)) {
      fl->nav_files.push_back(n.path);
      g.nav_files.push_back(n);
    } else if (!nested_in_flight(n.path)) {
      g.nav_files.push_back(n);
    }
  }

  std::set<fs::path> lidar_dirs;
  for (const auto& l : lidar_files) lidar_dirs.insert(l.parent_path());

  for (auto& [dir, fl] : by_dir) {
    // A folder that qualified by photos and an observation file drops out here when no such file
    // was usable and it has no MRK.
    if (fl.mrk_files.empty() && !fl.rover) continue;
    if (lidar_dirs.count(dir)) fl.lidar_sets = lidar::find_sets(dir);
    if (fl.rover) {
      fl.time_first = fl.rover->time_first;
      fl.time_last = fl.rover->time_last;
    } else {
      // Without a rover the span runs from the earliest to the latest trigger over the flight's
      // MRK files; a file that fails to read is logged and the others still count.
      for (const auto& m : fl.mrk_files) {
        try {
          // Stray lines far from the file's other triggers must not stretch the flight's span.
          for (const auto& ev : mark::plausible_triggers(mark::read_mrk(m, 0), std::nullopt)) {
            if (!fl.time_first || ev.time < *fl.time_first) fl.time_first = ev.time;
            if (!fl.time_last || ev.time > *fl.time_last) fl.time_last = ev.time;
          }
        } catch (const std::exception& e) {
          log->debug("{}: {}", m.string(), e.what());
        }
      }
    }
    g.flights.push_back(std::move(fl));
  }
  // The map yields flights in path order, and a stable sort keeps that order among equal names.
  std::stable_sort(g.flights.begin(), g.flights.end(),
                   [](const Flight& a, const Flight& b) { return a.name < b.name; });
  return g;
}

}  // namespace corvane::ingest
