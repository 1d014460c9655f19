// Satellite position and clock from broadcast navigation records: Keplerian
// orbits (GPS, Galileo, BeiDou with its geostationary case, QZSS, NavIC),
// GLONASS state vectors integrated with RK4, SBAS state vectors propagated in
// the Earth-fixed frame, and the transmit-time iteration with the
// Earth-rotation correction.
//
// Positions are ECEF (WGS-84, PZ-90 taken as identical) in metres; times are
// GPS time; the clock offset is in seconds, relativistic term included, group
// delay not included, positive when the satellite clock is ahead (a pseudorange
// is corrected by adding CLIGHT * offset). No record for a satellite gives an
// absent state; nothing throws and nothing is allocated per call. The functions
// only read the navigation data: safe from any number of threads at once.
#pragma once

#include <optional>

#include "core/frames.h"
#include "core/gps_time.h"
#include "rinex/nav.h"

namespace corvane::ppk {

struct SatState {
  core::Vec3 pos = core::Vec3::Zero();  // m, ECEF
  double clock = 0.0;                   // s
};

// -2 sqrt(GM_GPS) / c^2 in s/sqrt(m): the relativistic clock term factor of
// every Keplerian system.
extern const double kFRel;

// True for BeiDou geostationary satellites (C01-C05, C59 and up).
bool is_beidou_geo(rinex::SatId sat);

// Keplerian orbit and clock at GPS time t.
SatState kepler_position(const rinex::KeplerEphemeris& eph, const core::GPSTime& t);
// GLONASS state vector integrated from toc to t (RK4, 60 s steps, broadcast
// lunisolar acceleration held constant).
SatState glonass_position(const rinex::GlonassEphemeris& eph, const core::GPSTime& t);
// SBAS state vector propagated with constant acceleration.
SatState sbas_position(const rinex::GlonassEphemeris& eph, const core::GPSTime& t);

// State of a satellite at t from the record the navigation data selects for it;
// absent when none.
std::optional<SatState> satellite_state(const rinex::NavData& nav, rinex::SatId sat,
                                        const core::GPSTime& t);

// State at the transmit time of a signal received at t_rx with the given
// pseudorange (m), the position rotated into the Earth-fixed frame of the
// reception instant. Absent without a record.
//
// The rotation angle is the Earth rate times the geometric travel time. With a
// receiver position (ECEF, m) that time is iterated from the geometric range;
// without one (or with one nearer the Earth's centre than 1000 km) it is taken
// from the pseudorange corrected by the satellite clock, which still contains
// the receiver clock offset (about 0.4 m of position error per millisecond).
std::optional<SatState> transmit_state(const rinex::NavData& nav, rinex::SatId sat,
                                       const core::GPSTime& t_rx, double pseudorange,
                                       const core::Vec3* receiver = nullptr);

// The two halves of transmit_state, for callers that place one signal against several receiver
// positions (an iterated code solution): the state at the transmit time, still in the Earth-fixed
// frame of that instant (it depends on the pseudorange alone), and its rotation into the frame of
// reception (it depends on the receiver position). transmit_state is the second applied to the
// first, with the same results to the last bit.
std::optional<SatState> transmit_state_unrotated(const rinex::NavData& nav, rinex::SatId sat,
                                                 const core::GPSTime& t_rx, double pseudorange);
SatState rotate_to_reception(SatState st, rinex::SatId sat, double pseudorange,
                             const core::Vec3* receiver = nullptr);

// The steps (seconds, signed) that glonass_position takes to cover dt; returns
// how many were written (at most `max`).
int _glonass_steps(double dt, double* steps, int max);

}  // namespace corvane::ppk
