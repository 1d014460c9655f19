/*
 * Turns one flight's inputs into a merged track. solve_track settles the navigation data first,
 * because the GLONASS channels come from it, then derives the base window from the rover's
 * earliest and latest times and gathers the base epochs inside it, from the reader or from memory.
 * The engine gets these for both passes, whose results are merged and counted by status. The base
 * span and the navigation pointer refer to locals or to the caller's data, so both must stay alive
 * until the passes have run.
 */
#include "ppk/track.h"

#include <algorithm>
#include <memory>

#include "ppk/passes.h"

namespace corvane::ppk {

std::pair<core::GPSTime, core::GPSTime> base_window(const core::GPSTime& first,
                                                    const core::GPSTime& last,
                                                    double base_interval) {
  // The 60 s floor rules up to a 30 s interval: 1 s data is widened by 60 s at both ends, 45 s
  // data by 90 s.
  const double bridge = std::max(2.0 * base_interval, 60.0);
  return {first.add_seconds(-bridge), last.add_seconds(bridge)};
}

std::optional<std::pair<core::GPSTime, core::GPSTime>> rover_span(
    std::span<const rinex::EpochObs> rover) {
  if (rover.empty()) return std::nullopt;
  // Searches all epochs instead of taking front and back, so a recording that is out of order
  // still gives its true limits.
  auto [first, last] = std::minmax_element(
      rover.begin(), rover.end(),
      [](const rinex::EpochObs& a, const rinex::EpochObs& b) { return a.time < b.time; });
  return std::make_pair(first->time, last->time);
}

std::optional<std::pair<core::GPSTime, core::GPSTime>> rover_span(
    std::span<const core::GPSTime> times) {
  if (times.empty()) return std::nullopt;
  auto [first, last] = std::minmax_element(times.begin(), times.end());
  return std::make_pair(*first, *last);
}

std::span<const rinex::EpochObs> base_in_window(std::span<const rinex::EpochObs> base,
                                                const core::GPSTime& from, const core::GPSTime& to,
                                                std::vector<rinex::EpochObs>& copy) {
  const auto by_time = [](const rinex::EpochObs& a, const rinex::EpochObs& b) {
    return a.time < b.time;
  };
  const auto inside = [&](const rinex::EpochObs& e) {
    return e.time - from >= -1e-4 && e.time - to <= 1e-4;
  };
  if (std::is_sorted(base.begin(), base.end(), by_time)) {
    // Two binary searches work because the epochs are sorted: from lo onwards the lower limit
    // holds already, so inside turns false once, at the upper limit.
    const auto lo = std::partition_point(
        base.begin(), base.end(), [&](const rinex::EpochObs& e) { return e.time - from < -1e-4; });
    const auto hi = std::partition_point(lo, base.end(), inside);
    return base.subspan(static_cast<std::size_t>(lo - base.begin()),
                        static_cast<std::size_t>(hi - lo));
  }
  copy.clear();
  for (const auto& e : base)
    if (inside(e)) copy.push_back(e);
  std::stable_sort(copy.begin(), copy.end(), by_time);
  return copy;
}

Track solve_track(const TrackInputs& in, const EngineConfig& config,
                  const EngineProgress& progress) {
  const rinex::NavData* nav = in.nav;
  rinex::NavData merged;
  if (in.own_nav && in.own_nav->satellite_count() > 0) {
    // The merge goes into a copy because in.nav is const and may be shared with other tracks;
    // merged is declared outside this block so that nav stays valid after it.
    merged = *in.nav;
    merged.merge(*in.own_nav);
    nav = &merged;
  }

  const rinex::RinexHeader& bh = in.base_header ? *in.base_header : in.base->header();
  GlonassChannelMap channels = nav->glonass_fcn_map();
  // Channels in the base header replace those from the navigation data for the same satellite.
  for (const auto& [sat, fcn] : bh.glonass_fcn) channels[sat] = fcn;

  const double base_interval = bh.interval.value_or(1.0);
  std::vector<rinex::EpochObs> base_read;
  std::span<const rinex::EpochObs> base;
  const auto span = in.rover_index ? rover_span(in.rover_index->times()) : rover_span(in.rover);
  if (span) {
    const auto [from, to] = base_window(span->first, span->second, base_interval);
    if (in.base_header) {
      base = base_in_window(in.base_epochs, from, to, base_read);
    } else {
      // The window must be set before the first next, which then hands out the epochs one by one.
      in.base->epochs(from, to);
      rinex::EpochObs e;
      while (in.base->next(e)) base_read.push_back(e);
      std::stable_sort(
          base_read.begin(), base_read.end(),
          [](const rinex::EpochObs& a, const rinex::EpochObs& b) { return a.time < b.time; });
      base = base_read;
    }
  }

  PPKEngine engine(*nav, in.base_position, config, channels, in.antex, in.rover_antenna,
                   in.base_antenna);
  std::pair<std::vector<SolutionEpoch>, std::vector<SolutionEpoch>> passes;
  if (in.rover_index) {
    const rinex::ObsEpochIndex& index = *in.rover_index;
    const FeedMaker feeds = [&index](bool backward) -> EpochFeed {
      // A new walk per call gives a pass its own starting point and direction. The feed holds it
      // by shared pointer, so copies of the feed advance the same walk.
      auto walk = std::make_shared<rinex::ObsEpochWalk>(index, backward);
      return [walk] { return walk->next(); };
    };
    passes = engine._run_forward_backward(feeds, index.size(), base, base_interval, index.size(),
                                          progress);
  } else {
    passes = engine._run_forward_backward(in.rover, base, base_interval, in.rover.size(), progress);
  }
  Track track;
  track.solutions = _merge_passes(passes.first, passes.second, in.base_position);
  for (const auto& s : track.solutions) ++track.counts[s.status];
  return track;
}

}  // namespace corvane::ppk
