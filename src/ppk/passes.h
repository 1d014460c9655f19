// Module-internal parts of the forward/backward run: base epoch interpolation and lookup, and the
// rules that merge the two passes epoch by epoch. Other modules use ppk/track.h; the engine's
// own tests and benchmarks reach these directly.
//
// Pure functions on plain values, safe from any thread.
#pragma once

#include <span>

#include "ppk/engine.h"

namespace corvane::ppk {

// ---- base epochs ------------------------------------------------------------------------------

// A synthetic base epoch at time t between `prev` and `next`, written to `out`. Code and phase are
// interpolated as observation minus model (geometric range from the base antenna at transmit
// time, Earth rotation included, minus CLIGHT x satellite clock; phase through its wavelength),
// with the model at t added back; other values linearly. A code with the loss-of-lock bit at
// either end is left out; a satellite without a model at any of the three times is left out.
void _interpolate_base(const rinex::EpochObs& prev, const rinex::EpochObs& next,
                       const core::GPSTime& t, const rinex::NavData& nav,
                       const core::Vec3& base_position, const GlonassChannelMap& channels,
                       rinex::EpochObs& out);

// Binary-search base lookup over the time-sorted `base` list (which must outlive the function),
// matching within `tolerance` and bridging brackets up to max(2 x base_interval, 60 s).
BaseLookup _base_lookup_fn(std::span<const rinex::EpochObs> base, double base_interval,
                           double tolerance, const PPKEngine& engine);

// ---- merging of the forward and backward results ----------------------------------------------

inline constexpr double _FIX_AGREE_TOL = 0.15;  // m
inline constexpr double _ARBITER_TOL = 0.5;     // m
// A fix further than _ARBITER_TOL from the other pass's float keeps its status while the gap is
// within this many of the float's own standard deviations (3-D): the float is simply not there
// yet ...
inline constexpr double _FIX_FLOAT_SIGMAS = 4.0;
// ... but never further than a fixed position may lie from its own pass's float.
inline constexpr double _FIX_FLOAT_MAX = 1.0;  // m

// The forward (f) or backward (b) result of one epoch, by the rules that guard against a wrong fix.
SolutionEpoch _pick_better(const SolutionEpoch& f, const SolutionEpoch& b);
const SolutionEpoch& _pick_float(const SolutionEpoch& f, const SolutionEpoch& b);
const SolutionEpoch& _spp_arbitrate(const SolutionEpoch& f, const SolutionEpoch& b);

}  // namespace corvane::ppk
