#include "ppk/track.h"

#include <algorithm>

#include "ppk/passes.h"

namespace corvane::ppk {

std::pair<core::GPSTime, core::GPSTime> base_window(const core::GPSTime& first,
                                                    const core::GPSTime& last,
                                                    double base_interval) {
  const double bridge = std::max(2.0 * base_interval, 60.0);
  return {first.add_seconds(-bridge), last.add_seconds(bridge)};
}

std::optional<std::pair<core::GPSTime, core::GPSTime>> rover_span(
    std::span<const rinex::EpochObs> rover) {
  if (rover.empty()) return std::nullopt;
  auto [first, last] = std::minmax_element(
      rover.begin(), rover.end(),
      [](const rinex::EpochObs& a, const rinex::EpochObs& b) { return a.time < b.time; });
  return std::make_pair(first->time, last->time);
}

Track solve_track(const TrackInputs& in, const EngineConfig& config,
                  const EngineProgress& progress) {
  const rinex::NavData* nav = in.nav;
  rinex::NavData merged;
  if (in.own_nav && in.own_nav->satellite_count() > 0) {
    merged = *in.nav;
    merged.merge(*in.own_nav);
    nav = &merged;
  }

  const rinex::RinexHeader& bh = in.base_header ? *in.base_header : in.base->header();
  GlonassChannelMap channels = nav->glonass_fcn_map();
  for (const auto& [sat, fcn] : bh.glonass_fcn) channels[sat] = fcn;

  const double base_interval = bh.interval.value_or(1.0);
  std::vector<rinex::EpochObs> base;
  if (const auto span = rover_span(in.rover)) {
    const auto [from, to] = base_window(span->first, span->second, base_interval);
    if (in.base_header) {
      // The reader's window rule: 0.1 ms either side.
      for (const auto& e : in.base_epochs)
        if (e.time - from >= -1e-4 && e.time - to <= 1e-4) base.push_back(e);
    } else {
      in.base->epochs(from, to);
      rinex::EpochObs e;
      while (in.base->next(e)) base.push_back(e);
    }
    std::stable_sort(
        base.begin(), base.end(),
        [](const rinex::EpochObs& a, const rinex::EpochObs& b) { return a.time < b.time; });
  }

  PPKEngine engine(*nav, in.base_position, config, channels, in.antex, in.rover_antenna,
                   in.base_antenna);
  auto [fwd, bwd] =
      engine._run_forward_backward(in.rover, base, base_interval, in.rover.size(), progress);
  Track track;
  track.solutions = _merge_passes(fwd, bwd, in.base_position);
  for (const auto& s : track.solutions) ++track.counts[s.status];
  return track;
}

}  // namespace corvane::ppk
