// A hard synthetic drone flight with exact truth, built in memory for judging the kinematic
// engine: GPS and Galileo (triple frequency), a rover flying a survey pattern several kilometres
// from the base, satellites rising and setting, differential ionosphere, time-correlated code and
// phase multipath on both receivers, random cycle slips and short signal losses in the turns, and
// different tracking attributes at base and rover.
//
// Positions ECEF (WGS-84) in metres, times GPS time, observations as a receiver writes them: code
// in metres, phase in cycles, signal strength in dB-Hz (with the 1-9 digit in `snr`). The truth is
// the rover antenna position at each rover epoch's time tag. Both functions are pure: the result
// depends only on the options (deterministic for a given seed), nothing throws for odd options
// (they are clamped), and they are safe to run on several threads at once.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frames.h"
#include "core/gps_time.h"
#include "rinex/nav.h"
#include "rinex/observation.h"

namespace corvane::selftest {

struct HardFlightOptions {
  double duration = 1200.0;        // s, recording length of both receivers
  double rover_interval = 1.0;     // s between rover epochs (the base logs every second)
  double baseline_m = 7000.0;      // horizontal distance of the flight area centre from the base
  double iono_zenith_m = 2.0;      // L1 ionosphere at zenith common to both receivers (m)
  double iono_diff_m = 0.04;       // scale of the rover-minus-base L1 ionosphere at zenith (m)
  double multipath_sigma = 0.7;    // m, code multipath (Gauss-Markov, 30-120 s correlation)
  double phase_multipath = 0.004;  // m, phase multipath with the same correlation
  double code_noise = 0.3;         // m, white code noise at zenith
  double phase_noise = 0.003;      // m, white phase noise at zenith
  int cycle_slips = 6;             // random integer slips of rover phases (loss-of-lock bit set)
  bool dropouts = true;            // 1-3 satellites lost for a few seconds in some turns
  bool galileo = true;             // Galileo besides GPS
  unsigned seed = 1;
};

struct HardFlight {
  rinex::NavData nav;  // broadcast records of every satellite, valid over the whole recording
  core::Vec3 base_pos = core::Vec3::Zero();
  std::vector<rinex::EpochObs> rover, base;                 // time-ordered; base every 1 s
  std::vector<std::pair<core::GPSTime, core::Vec3>> truth;  // rover antenna at each rover epoch
};

HardFlight make_hard_flight(const HardFlightOptions& options = {});

// The base as a receiver logging every `interval` seconds would write it: only epochs whose
// seconds of week lie on the interval grid are kept, and a phase that lost lock (or was not
// tracked) at any dropped epoch since the last kept one carries loss-of-lock bit 0. A zero or
// negative interval returns the input unchanged.
std::vector<rinex::EpochObs> thin_base(std::span<const rinex::EpochObs> base, double interval);

// The rover as a receiver passing under trees would log it: in the epochs from `from` up to (not
// including) `to`, every second satellite (in identifier order) of the systems named in `systems`
// that the first such epoch holds is missing; where one comes back, its phases carry loss-of-lock
// bit 0. Epochs outside the span are copied unchanged; an empty span changes nothing.
std::vector<rinex::EpochObs> shade_satellites(std::span<const rinex::EpochObs> rover,
                                              const core::GPSTime& from, const core::GPSTime& to,
                                              std::string_view systems);

}  // namespace corvane::selftest
