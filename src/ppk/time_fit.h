// Whether an observation file's time stamps fit the satellites: its pseudoranges are solved as
// single-point positions at the stamped times and at times shifted by whole and tenth seconds; the
// shift whose solutions fit best is the stamps' error. A receiver clock error of milliseconds is
// absorbed by the solution's clock; a stamp error of a second moves every satellite by kilometres
// and no position fits, and 18 s is UTC written as GPS time. The stamps are blamed only when a
// shift fits epochs of at least six satellites and fits clearly (three times) better than they do.
//
// Times in seconds (offset_s > 0: the true time is later than the stamp), residuals in metres.
// fit_time_offset never throws: epochs that fit at no shift (too few satellites, navigation data
// that do not cover them) give an absent result.
// Pure function over const inputs: safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/frames.h"
#include "rinex/nav.h"
#include "rinex/observation.h"

namespace corvane::ppk {

// The largest stamp error searched for, s (UTC and GPS time differ by 18 s since 2017).
inline constexpr double TIME_FIT_MAX_OFFSET_S = 60.0;
// A median single-point residual (a-posteriori σ of unit weight) at most this large fits, m.
inline constexpr double TIME_FIT_GOOD_SIGMA_M = 10.0;

struct TimeFit {
  double offset_s = 0.0;         // true time = stamp + offset_s, to 0.1 s
  int epochs = 0;                // epochs tried
  int solved_at_stamps = 0;      // epochs with a valid single-point solution at their stamps
  double sigma_at_stamps = 0.0;  // median residual at the stamps, m (infinite: none converged)
  double sigma_at_offset = 0.0;  // median residual at the best shift, m
  // Whether the stamps as written fit: most epochs solve with a small residual, and no shift
  // fits clearly better.
  bool stamps_fit = true;
};

// `epochs` are a few epochs of one file (a dozen spread over minutes is plenty); `seed` an
// approximate position (a header's) or absent.
std::optional<TimeFit> fit_time_offset(std::span<const rinex::EpochObs> epochs,
                                       const rinex::NavData& nav, std::string_view systems,
                                       const std::optional<core::Vec3>& seed = std::nullopt);

}  // namespace corvane::ppk
