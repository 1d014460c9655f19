// The engine's one entry: a flight's inputs and configuration in, its merged antenna track out.
//
// solve_track owns everything between the read files and the merged track: the base window (only
// the base epochs the rover can use are read), the navigation merge (the flight's own files on top
// of the job's pool), the GLONASS channel map, the forward pass, the backward pass on a fresh
// engine and the epoch-by-epoch merge. The base epochs are used where they lie (a sorted base is
// never copied) and the rover may be walked from its file instead of being held. Positions ECEF on
// WGS-84 in metres. Bad data never throws (it gives single or none epochs); an unreadable base file
// throws corvane::Error. The inputs are only read, so several tracks may be solved concurrently on
// shared navigation data and ANTEX tables, each with its own base reader.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/frames.h"
#include "core/gps_time.h"
#include "ppk/engine.h"
#include "ppk/engine_config.h"
#include "ppk/solution_epoch.h"
#include "rinex/antex.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "rinex/observation.h"

namespace corvane::ppk {

struct TrackInputs {
  std::span<const rinex::EpochObs> rover;  // every rover epoch, in file order
  // Or the rover file's index (used instead of `rover` when set): both passes walk the file, so
  // the recording is never held in memory whatever its length.
  const rinex::ObsEpochIndex* rover_index = nullptr;
  rinex::ObsReader* base = nullptr;  // the base file; only its usable window is read
  // Or the base already read (header and epochs in time order, e.g. once for several flights):
  // used instead of `base` when `base_header` is set; only epochs inside the window are used.
  const rinex::RinexHeader* base_header = nullptr;
  std::span<const rinex::EpochObs> base_epochs;
  const rinex::NavData* nav = nullptr;  // the job's merged navigation data
  // The flight's own navigation files, merged into `nav` when they hold at least one satellite
  // (a GPS-only file of the flight must not drop the constellations the pool holds).
  const rinex::NavData* own_nav = nullptr;
  core::Vec3 base_position = core::Vec3::Zero();  // base antenna position, used exactly
  const rinex::AntexTable* antex = nullptr;
  std::string rover_antenna;  // ANTEX keys
  std::string base_antenna;
};

struct Track {
  std::vector<SolutionEpoch> solutions;  // merged, one per rover epoch, in rover order
  StatusCounts counts;                   // of `solutions`
};

// The base epochs a rover recording from `first` to `last` can use: its span widened by the
// longest bridge between two base epochs, max(2 x base_interval, 60 s).
std::pair<core::GPSTime, core::GPSTime> base_window(const core::GPSTime& first,
                                                    const core::GPSTime& last,
                                                    double base_interval);

// The rover's window [first, last] of a recording (absent when it has no epoch).
std::optional<std::pair<core::GPSTime, core::GPSTime>> rover_span(
    std::span<const rinex::EpochObs> rover);
std::optional<std::pair<core::GPSTime, core::GPSTime>> rover_span(
    std::span<const core::GPSTime> times);

// The base epochs inside [from, to] (0.1 ms either side, the reader's window rule), in time
// order: a part of `base` itself when it is sorted (nothing is copied), else a sorted copy kept
// in `copy`.
std::span<const rinex::EpochObs> base_in_window(std::span<const rinex::EpochObs> base,
                                                const core::GPSTime& from, const core::GPSTime& to,
                                                std::vector<rinex::EpochObs>& copy);

// Progress: (fraction of both passes in [0, 1], the running pass's counts, the epoch just solved);
// a false answer stops the passes early (the returned track is then incomplete).
Track solve_track(const TrackInputs& inputs, const EngineConfig& config,
                  const EngineProgress& progress = {});

}  // namespace corvane::ppk
