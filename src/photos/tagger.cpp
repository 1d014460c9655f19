#include "photos/tagger.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include <fmt/format.h>

#include "core/error.h"
#include "core/gps_time.h"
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

std::optional<long> _photo_number(const fs::path& photo) {
  // Letters, an underscore or dash, an optional 14-digit date and separator, then 3 to 6 digits,
  // then nothing or a separator and letters: DJI_0050, DJI_20260607045947_0050_D, IMG-1234.
  const std::string stem = photo.stem().string();
  std::size_t i = 0;
  while (i < stem.size() && std::isalpha(static_cast<unsigned char>(stem[i]))) ++i;
  if (i == 0 || i >= stem.size() || (stem[i] != '_' && stem[i] != '-')) return std::nullopt;
  ++i;
  const auto digits_at = [&](std::size_t from) {
    std::size_t j = from;
    while (j < stem.size() && std::isdigit(static_cast<unsigned char>(stem[j]))) ++j;
    return j - from;
  };
  std::size_t len = digits_at(i);
  if (len == 14 && i + 14 < stem.size() && (stem[i + 14] == '_' || stem[i + 14] == '-')) {
    i += 15;
    len = digits_at(i);
  }
  if (len < 3 || len > 6) return std::nullopt;
  std::size_t j = i + len;
  if (j < stem.size()) {
    if (stem[j] != '_' && stem[j] != '-') return std::nullopt;
    for (++j; j < stem.size(); ++j)
      if (!std::isalpha(static_cast<unsigned char>(stem[j]))) return std::nullopt;
  }
  return std::stol(stem.substr(i, len));
}

PhotoFacts _photo_facts(const fs::path& photo) {
  PhotoFacts f;
  f.path = photo;
  const auto exif = read_capture_facts(photo);
  if (exif.time) f.time = std::chrono::duration<double>(exif.time->time_since_epoch()).count();
  f.number = _photo_number(photo);
  f.position = exif.position;
  return f;
}

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// One hypothesis of the camera clock offset and the pairing it gives.
struct Pairing {
  double offset = 0.0;                                     // camera clock minus GPS time, s
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (photo rank, event rank)
  std::vector<double> residuals;                           // per pair, s
  double spread = 0.0;                                     // robust spread of the residuals, s
  std::size_t tight = 0;                                   // pairs within the common window
};

// The upper middle value; `v` not empty.
double median_of(std::vector<double> v) {
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Robust standard deviation (scaled median absolute deviation); 0 below two values.
double spread_of(const std::vector<double>& r) {
  if (r.size() < 2) return 0.0;
  const double m = median_of(r);
  std::vector<double> dev(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) dev[i] = std::fabs(r[i] - m);
  return 1.4826 * median_of(std::move(dev));
}

// Index of the value of `sorted` nearest to x, the earlier one on equal distance; `sorted` not
// empty.
std::size_t nearest_index(const std::vector<double>& sorted, double x) {
  const auto k =
      static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
  if (k == sorted.size()) return k - 1;
  if (k > 0 && x - sorted[k - 1] <= sorted[k] - x) return k - 1;
  return k;
}

// Photo (times x, ascending) and event (times g, ascending) are paired when each is the other's
// nearest among those still free, strictly within `window` after removing the offset. Repeated
// while pairs are added: a burst or a duplicate finds its own partner once the closer one is
// taken, and an extra photo never pushes a neighbour off its trigger.
Pairing pair_at(const std::vector<double>& x, const std::vector<double>& g, double offset,
                double window) {
  Pairing p;
  p.offset = offset;
  std::vector<std::size_t> free_p(x.size()), free_e(g.size());
  std::iota(free_p.begin(), free_p.end(), std::size_t{0});
  std::iota(free_e.begin(), free_e.end(), std::size_t{0});
  std::vector<std::size_t> event_of(x.size(), kNone);
  std::vector<double> pt, et;
  std::vector<std::size_t> near_p;
  std::vector<char> used_p, used_e;
  for (int round = 0; round < 64 && !free_p.empty() && !free_e.empty(); ++round) {
    pt.resize(free_p.size());
    for (std::size_t k = 0; k < free_p.size(); ++k) pt[k] = x[free_p[k]] - offset;
    et.resize(free_e.size());
    for (std::size_t l = 0; l < free_e.size(); ++l) et[l] = g[free_e[l]];
    near_p.resize(free_e.size());
    for (std::size_t l = 0; l < free_e.size(); ++l) near_p[l] = nearest_index(pt, et[l]);
    used_p.assign(free_p.size(), 0);
    used_e.assign(free_e.size(), 0);
    bool added = false;
    for (std::size_t k = 0; k < free_p.size(); ++k) {
      const std::size_t l = nearest_index(et, pt[k]);
      if (near_p[l] != k || !(std::fabs(pt[k] - et[l]) < window)) continue;
      event_of[free_p[k]] = free_e[l];
      used_p[k] = used_e[l] = 1;
      added = true;
    }
    if (!added) break;
    std::size_t w = 0;
    for (std::size_t k = 0; k < free_p.size(); ++k)
      if (!used_p[k]) free_p[w++] = free_p[k];
    free_p.resize(w);
    w = 0;
    for (std::size_t l = 0; l < free_e.size(); ++l)
      if (!used_e[l]) free_e[w++] = free_e[l];
    free_e.resize(w);
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (event_of[i] == kNone) continue;
    p.pairs.emplace_back(i, event_of[i]);
    p.residuals.push_back(x[i] - offset - g[event_of[i]]);
  }
  p.spread = spread_of(p.residuals);
  return p;
}

// Candidate offsets: the differences between each photo and the events near its place in the
// sequence, and the centres of their densest clusters. The neighbourhood is wide enough for
// the difference in counts, so a flight with extra or missing photos still holds its true pairs.
std::vector<double> candidate_offsets(const std::vector<double>& x, const std::vector<double>& g) {
  const std::size_t m = x.size(), n = g.size();
  const std::size_t reach = std::min<std::size_t>((m > n ? m - n : n - m) + 3, 64);
  std::vector<double> c;
  c.reserve(m * (2 * reach + 1));
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t at = m > 1 ? (i * (n - 1) + (m - 1) / 2) / (m - 1) : (n - 1) / 2;
    const std::size_t lo = at > reach ? at - reach : 0, hi = std::min(n - 1, at + reach);
    for (std::size_t j = lo; j <= hi; ++j) c.push_back(x[i] - g[j]);
  }
  std::sort(c.begin(), c.end());
  constexpr double kWidth = 0.5;  // s: a cluster of differences; the pairing refines it
  constexpr std::size_t kKeep = 12;
  std::vector<std::pair<std::size_t, std::size_t>> windows;  // (count, first)
  windows.reserve(c.size());
  for (std::size_t s = 0, e = 0; s < c.size(); ++s) {
    while (e < c.size() && c[e] < c[s] + kWidth) ++e;
    windows.emplace_back(e - s, s);
  }
  std::sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<double> centres;
  for (const auto& [count, first] : windows) {
    const double centre = c[first + count / 2];
    if (std::all_of(centres.begin(), centres.end(),
                    [&](double o) { return std::fabs(o - centre) > kWidth; }))
      centres.push_back(centre);
    if (centres.size() == kKeep) break;
  }
  return centres;
}

double event_utc_seconds(const ppk::EventSolution& e) {
  const auto t = core::GPSTime::from_week_tow(e.week, e.time_tow).to_utc_datetime();
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double ground_distance_m(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRadius = 6371008.8;
  constexpr double kRad = 3.14159265358979323846 / 180.0;
  const double dlat = (lat2 - lat1) * kRad;
  const double dlon = (lon2 - lon1) * kRad * std::cos(0.5 * (lat1 + lat2) * kRad);
  return kRadius * std::hypot(dlat, dlon);
}

// Pairs whose photo number disagrees with the trigger number although the numbers of the flight
// run in step: the difference photo number - trigger number holds over runs of pairs (it changes
// where the camera restarts its count or a photo has no trigger); a pair alone with its own
// difference is wrong. Indices into `pairs`; empty when the numbers do not run in step.
std::vector<std::size_t> sequence_mismatches(
    const std::vector<std::pair<std::optional<long>, int>>& numbers) {
  std::vector<std::size_t> numbered;
  for (std::size_t k = 0; k < numbers.size(); ++k)
    if (numbers[k].first) numbered.push_back(k);
  std::vector<std::size_t> out;
  if (numbered.size() < 3) return out;
  const auto delta = [&](std::size_t k) { return *numbers[k].first - numbers[k].second; };
  std::vector<std::size_t> lonely;
  std::size_t in_runs = 0;
  for (std::size_t a = 0; a < numbered.size();) {
    std::size_t b = a + 1;
    while (b < numbered.size() && delta(numbered[b]) == delta(numbered[a])) ++b;
    if (b - a >= 2)
      in_runs += b - a;
    else
      lonely.push_back(numbered[a]);
    a = b;
  }
  if (in_runs * 5 < numbered.size() * 4) return out;
  return lonely;
}

}  // namespace

MatchResult _match_facts(std::vector<PhotoFacts> photos,
                         const std::vector<ppk::EventSolution>& events, double tolerance) {
  MatchResult out;
  // Events in continuous GPS time, so that a week rollover keeps their order.
  std::vector<ppk::EventSolution> ev = events;
  std::stable_sort(ev.begin(), ev.end(),
                   [](const auto& a, const auto& b) { return a.gps_seconds() < b.gps_seconds(); });
  // Photos by time, those without one last, then by name: a burst keeps the camera's order.
  std::stable_sort(photos.begin(), photos.end(), [](const PhotoFacts& a, const PhotoFacts& b) {
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    if (a.time && *a.time != *b.time) return *a.time < *b.time;
    if (a.path.filename() != b.path.filename()) return a.path.filename() < b.path.filename();
    return a.path < b.path;
  });
  std::size_t m = 0;  // photos with a time, the first m
  while (m < photos.size() && photos[m].time) ++m;
  const std::size_t n = ev.size();

  std::vector<PhotoReason> no_time;
  for (const auto& p : photos)
    if (!p.time) no_time.emplace_back(p.path, SkipReason::NoExifTime);
  const auto unmatched_all = [&] {
    out.skipped = no_time;
    for (std::size_t i = 0; i < m; ++i)
      out.skipped.emplace_back(photos[i].path, SkipReason::Unmatched);
  };
  if (m == 0 && n > 0 && photos.size() == n) {
    // No photo has a time: only photo numbers running in step with every trigger number, one
    // photo per trigger, can pair them.
    bool in_step = true;
    for (std::size_t i = 0; i < n && in_step; ++i)
      in_step = photos[i].number && *photos[i].number - ev[i].seq == *photos[0].number - ev[0].seq;
    if (in_step) {
      for (std::size_t i = 0; i < n; ++i) out.matched.emplace_back(photos[i].path, ev[i]);
      return out;
    }
  }
  if (m == 0 || n == 0) {
    unmatched_all();
    return out;
  }
  std::vector<double> x(m), g(n);
  for (std::size_t i = 0; i < m; ++i) x[i] = *photos[i].time;
  // Triggers on the photos' scale (seconds since 1970), so that the offset reads as the camera
  // clock's time zone and error.
  const double gps_origin =
      std::chrono::duration<double>(core::GPS_EPOCH.time_since_epoch()).count();
  for (std::size_t j = 0; j < n; ++j) g[j] = gps_origin + ev[j].gps_seconds();

  // Every hypothesis paired loosely; the one of them that pairs most photos precisely wins.
  std::vector<Pairing> cands;
  for (const double centre : candidate_offsets(x, g)) {
    Pairing p = pair_at(x, g, centre, tolerance);
    if (p.pairs.empty()) continue;
    Pairing q = pair_at(x, g, centre + median_of(p.residuals), tolerance);
    Pairing& keep = q.pairs.size() >= p.pairs.size() ? q : p;
    if (std::none_of(cands.begin(), cands.end(),
                     [&](const Pairing& c) { return c.pairs == keep.pairs; }))
      cands.push_back(std::move(keep));
  }
  if (photos.size() == n) {
    // Equal counts: the pairing in order is one more hypothesis, judged like the others.
    std::vector<double> d(m);
    for (std::size_t i = 0; i < m; ++i) d[i] = x[i] - g[i];
    Pairing p = pair_at(x, g, median_of(d), tolerance);
    if (!p.pairs.empty() && std::none_of(cands.begin(), cands.end(),
                                         [&](const Pairing& c) { return c.pairs == p.pairs; }))
      cands.push_back(std::move(p));
  }
  if (cands.empty()) {
    unmatched_all();
    return out;
  }
  // The precision of the flight: the tightest of the hypotheses that pair at least half as many
  // photos as the best. A true offset leaves residuals of the clocks' resolution, a shifted one
  // those of the trigger intervals' irregularity.
  std::size_t most = 0;
  for (const auto& c : cands) most = std::max(most, c.pairs.size());
  // Two pairs say nothing of it: then the tolerance is the window.
  double sigma = tolerance;
  for (const auto& c : cands)
    if (c.pairs.size() >= 3 && 2 * c.pairs.size() >= most) sigma = std::min(sigma, c.spread);
  const double score_window = std::clamp(6.0 * sigma, 0.05, tolerance);
  const double pair_window = std::clamp(6.0 * sigma, std::min(0.5, tolerance), tolerance);
  for (auto& c : cands)
    c.tight = static_cast<std::size_t>(
        std::count_if(c.residuals.begin(), c.residuals.end(),
                      [&](double r) { return std::fabs(r) < score_window; }));
  std::stable_sort(cands.begin(), cands.end(), [](const Pairing& a, const Pairing& b) {
    return a.tight != b.tight ? a.tight > b.tight : a.spread < b.spread;
  });

  // Photo numbers equal to trigger numbers, and photos with a number, of one pairing.
  const auto same_numbers = [&](const Pairing& c) {
    std::size_t same = 0, numbered = 0;
    for (const auto& [i, j] : c.pairs) {
      if (!photos[i].number) continue;
      ++numbered;
      if (*photos[i].number == ev[j].seq) ++same;
    }
    return std::make_pair(same, numbered);
  };
  const auto undecided = [&](std::string why) {
    out.undecided = std::move(why);
    out.skipped = no_time;
    for (std::size_t i = 0; i < m; ++i)
      out.skipped.emplace_back(photos[i].path, SkipReason::PairingUndecided);
    return out;
  };

  // Rivals: hypotheses nearly as good as the best. With exactly regular triggers a pairing shifted
  // by one interval loses only a pair at an end; then the photo numbers decide, or a pairing that
  // leaves no photo and no trigger over, or (equal counts) the pairing in order.
  const std::size_t margin = cands[0].tight / 50;
  std::size_t chosen = 0;
  std::vector<std::size_t> group{0};
  for (std::size_t k = 1; k < cands.size(); ++k)
    if (cands[k].tight + margin >= cands[0].tight) group.push_back(k);
  const auto in_order = [&](const Pairing& c) {
    if (photos.size() != n || c.pairs.size() != m) return false;
    for (const auto& [i, j] : c.pairs)
      if (i != j) return false;
    return true;
  };
  if (group.size() > 1) {
    std::optional<std::size_t> by_number;
    std::size_t best_same = 0;
    bool unique = false;
    for (const std::size_t k : group) {
      const auto [same, numbered] = same_numbers(cands[k]);
      if (same == 0 || 2 * same < numbered) continue;
      if (!by_number || same > best_same) {
        by_number = k;
        best_same = same;
        unique = true;
      } else if (same == best_same) {
        unique = false;
      }
    }
    const auto ordered =
        std::find_if(group.begin(), group.end(), [&](std::size_t k) { return in_order(cands[k]); });
    if (by_number && unique)
      chosen = *by_number;
    else if (cands[0].pairs.size() == m && m == n)
      chosen = 0;
    else if (ordered != group.end())
      chosen = *ordered;
    else
      return undecided(fmt::format(
          "clock offsets of {:.3f} s and {:.3f} s pair the photos with the triggers about "
          "equally well ({} and {} pairs), and the photo numbers do not tell them apart",
          cands[0].offset, cands[group[1]].offset, cands[0].tight, cands[group[1]].tight));
  }
  // Time decides, unless the photo numbers clearly pair another way.
  {
    const auto [same, numbered] = same_numbers(cands[chosen]);
    if (numbered >= 3 && 2 * same < numbered) {
      for (std::size_t k = 0; k < cands.size(); ++k) {
        const auto [s2, n2] = same_numbers(cands[k]);
        if (k != chosen && n2 >= 3 && 2 * s2 >= n2 && s2 > same &&
            2 * cands[k].tight >= cands[chosen].tight)
          return undecided(fmt::format(
              "the photo times pair the photos with the triggers at a clock offset of {:.3f} s, "
              "the photo numbers at {:.3f} s",
              cands[chosen].offset, cands[k].offset));
      }
    }
  }
  const double offset = cands[chosen].offset;
  out.clock_offset = offset;

  // Equal counts pair in order only when every timed pair agrees with the offset; photos without
  // a time then take the last triggers. Otherwise each photo its mutual nearest trigger.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (photo, event)
  bool by_order = photos.size() == n;
  for (std::size_t i = 0; by_order && i < m; ++i)
    by_order = std::fabs(x[i] - offset - g[i]) < pair_window;
  if (by_order) {
    for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(i, i);
    out.skipped = {};
  } else {
    pairs = pair_at(x, g, offset, pair_window).pairs;
    out.skipped = no_time;
    std::vector<char> paired(m, 0);
    for (const auto& pr : pairs) paired[pr.first] = 1;
    for (std::size_t i = 0; i < m; ++i)
      if (!paired[i]) out.skipped.emplace_back(photos[i].path, SkipReason::Unmatched);
  }

  // Cross-checks: the photo numbers, the photo's own position and date.
  std::vector<std::pair<std::optional<long>, int>> numbers;
  numbers.reserve(pairs.size());
  for (const auto& [i, j] : pairs) numbers.emplace_back(photos[i].number, ev[j].seq);
  std::vector<char> wrong_number(pairs.size(), 0);
  for (const std::size_t k : sequence_mismatches(numbers)) wrong_number[k] = 1;
  std::vector<PhotoReason> doubtful;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const PhotoFacts& p = photos[pairs[k].first];
    const ppk::EventSolution& e = ev[pairs[k].second];
    std::optional<SkipReason> reason;
    if (wrong_number[k]) {
      reason = SkipReason::SequenceMismatch;
    } else if (p.position && e.status != ppk::NONE &&
               ground_distance_m(p.position->first, p.position->second, e.lat, e.lon) >
                   MAX_EXIF_DISTANCE_M) {
      // A trigger without a solution carries no real position to compare with.
      reason = SkipReason::FarFromTrigger;
    } else if (p.time && std::fabs(*p.time - event_utc_seconds(e)) > MAX_DATE_GAP_S) {
      reason = SkipReason::DateMismatch;
    }
    if (reason)
      doubtful.emplace_back(p.path, *reason);
    else
      out.matched.emplace_back(p.path, e);
  }
  // When most pairs fail their checks the pairing as a whole is in doubt, not those photos.
  if (pairs.size() >= 2 && 2 * doubtful.size() > pairs.size()) {
    out.matched.clear();
    out.clock_offset.reset();
    return undecided(fmt::format(
        "{} of {} photo-trigger pairs disagree with the photo numbers, positions or dates",
        doubtful.size(), pairs.size()));
  }
  out.skipped.insert(out.skipped.end(), doubtful.begin(), doubtful.end());
  return out;
}

MatchResult match_photos_to_events(const std::vector<fs::path>& photos,
                                   const std::vector<ppk::EventSolution>& events,
                                   double tolerance) {
  std::vector<PhotoFacts> facts;
  facts.reserve(photos.size());
  for (const auto& p : photos) facts.push_back(_photo_facts(p));
  return _match_facts(std::move(facts), events, tolerance);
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
  std::map<fs::path, SkipReason> culled_reason;
  std::set<fs::path> unrecoverable;
  if (quality) {
    for (const auto& q : *quality) {
      if (q.ok) continue;
      const SkipReason reason = q.reasons.empty() ? SkipReason::Unusable : q.reasons.front();
      culled_reason[q.path] = reason;
      if (reason != SkipReason::Blurred && unrecoverable.insert(q.path).second)
        result.skipped.emplace_back(q.path, reason);
    }
  }
  std::vector<fs::path> remaining;
  for (const auto& p : photos)
    if (!unrecoverable.count(p)) remaining.push_back(p);

  MatchResult match = match_photos_to_events(remaining, events, 2.0);
  result.skipped.insert(result.skipped.end(), match.skipped.begin(), match.skipped.end());
  result.undecided = match.undecided;
  // Triggers no photo was paired with: the camera never saved one, or its photo could not be
  // used. Not when pairing was undecided (then no trigger has a photo, and that is said).
  if (!photos.empty() && !match.undecided) {
    std::vector<char> paired(events.size(), 0);
    for (const auto& [photo, event] : match.matched)
      for (std::size_t k = 0; k < events.size(); ++k)
        if (!paired[k] && events[k].seq == event.seq && events[k].week == event.week &&
            events[k].time_tow == event.time_tow) {
          paired[k] = 1;
          break;
        }
    for (std::size_t k = 0; k < events.size(); ++k)
      if (!paired[k]) result.triggers_without_photo.push_back(events[k]);
  }

  std::vector<Job> jobs;
  std::set<fs::path> reserved;
  for (auto& [photo, event] : match.matched) {
    if (event.status == ppk::NONE) {
      result.skipped.emplace_back(
          photo, event.outside_track ? SkipReason::OutsideTrack : SkipReason::EventUnsolved);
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
        failed.emplace_back(j.source, SkipReason::TagFailed);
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
