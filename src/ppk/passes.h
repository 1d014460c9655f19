// Module-internal parts of the forward/backward run: base epoch interpolation and lookup, and the
// rules that merge the two passes epoch by epoch. Other modules use ppk/track.h; the engine's
// own tests and benchmarks reach these directly.
//
// Pure functions on plain values, safe from any thread.
#pragma once

#include <span>
#include <vector>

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
//
// A fix passed its own pass's checks; the other pass's float can only contradict it when it has
// converged: a float younger than kFreshFloat (its code information is still correlated, so its
// sigma is too small) or whose sigma covers the gap does not, provided the fix is the tighter of
// the two (a fix from too weak a geometry is not worth its integers). Two floats are two
// independent estimates of one position and combine by their covariances; two fixes that disagree
// cannot both be right and nothing here tells which one is, so the epoch is their combined float.
// So is a fix that a converged float contradicts.

inline constexpr double kFixAgreeTol = 0.15;  // m, two fixes closer than this agree
inline constexpr double kArbiterTol = 0.5;    // m, a fix this close to a float always stands
// A fix further from the other pass's float stands while the gap is within this many of the
// float's 3-D standard deviations ...
inline constexpr double kFixFloatSigmas = 4.0;
// ... or while that float is younger than this (s since its filter restarted).
inline constexpr double kFreshFloat = kCodeCorrTime;

// A pass's fix that holds only briefly is not yet a promise: a run of consecutive fixed epochs
// shorter than kMinFixRunS (or of fewer than kMinFixRunEpochs) counts as its float shadow
// unless the other pass's fix agrees at that epoch. Wrong integer sets that pass the ratio test
// rarely survive the next epochs' phases.
inline constexpr double kMinFixRunS = 10.0;
inline constexpr int kMinFixRunEpochs = 3;

// A fix whose 3-D sigma is at most this (m) is a centimetre fix; one above must be clearly tighter
// than the other pass's float to stand against it.
inline constexpr double kCentimetreFix = 0.05;

// `s` as the float its filter had (its float shadow with its own sigmas).
SolutionEpoch _as_float(const SolutionEpoch& s);

// The merged result of one epoch from its forward (f) and backward (b) results, for a base at
// `base_position` (ECEF, m).
SolutionEpoch _pick_better(const SolutionEpoch& f, const SolutionEpoch& b,
                           const core::Vec3& base_position);

// The float solutions of both passes' epochs (a fix's float shadow) combined by their covariances
// (East, North, Up variances; the axes' correlations are not kept). Errors the float sigmas hold
// beyond the filter's own covariance (_float_unmodelled_cov) are common to both passes and do
// not shrink; where the two disagree by more than their sigmas allow, the combined sigma grows
// by the disagreement (the chi-square of the gap over its three degrees of freedom).
SolutionEpoch _combine_floats(const SolutionEpoch& f, const SolutionEpoch& b,
                              const core::Vec3& base_position);

// Two agreeing fixes of the same epoch (forward f, backward b) as one: positions weighted by their
// East, North, Up variances (what the fixed position still takes from each pass's float states,
// such as a long baseline's ionosphere, differs between the passes), each sigma the smaller of
// the two; every other field from the pass with the smaller sigmas.
SolutionEpoch _combine_fixes(const SolutionEpoch& f, const SolutionEpoch& b);

// The merged track of a forward and a backward pass over the same rover epochs (both in forward
// time order; the shorter length is used).
std::vector<SolutionEpoch> _merge_passes(std::span<const SolutionEpoch> forward,
                                         std::span<const SolutionEpoch> backward,
                                         const core::Vec3& base_position);

}  // namespace corvane::ppk
