// Single point positioning: the receiver position of one epoch from its
// pseudoranges alone, by iterated weighted least squares with one receiver
// clock per constellation, elevation weighting, Saastamoinen troposphere and
// (GPS only) Klobuchar ionosphere, and the dilutions of precision.
//
// Positions ECEF in metres, clocks in metres of range, angles in radians.
// solve_spp never throws: too few satellites, a singular system, no convergence
// or a large residual give valid == false. Pure functions over const inputs:
// safe from any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/frames.h"
#include "core/gps_time.h"
#include "rinex/nav.h"
#include "rinex/observation.h"

namespace corvane::ppk {

struct SppSolution {
  core::GPSTime time;
  core::Vec3 position = core::Vec3::Zero();  // zeros when not solved
  std::map<char, double> clock;              // receiver clock per system letter, m
  int nsats = 0;
  std::vector<rinex::SatId> used;  // in the epoch's order
  double sigma = 0.0;              // a-posteriori standard deviation of unit weight, m
  // East, North, Up standard deviations of `position`, m: the weighted least-squares covariance
  // scaled by the unit-weight sigma, never below SPP_RANGE_SIGMA_FLOOR (zeros when not valid).
  core::Vec3 std_enu = core::Vec3::Zero();
  bool valid = false;
  double pdop = 0.0;
  double hdop = 0.0;
  double vdop = 0.0;
};

// Preferred pseudorange codes of one system, best first.
struct CodePreference {
  char sys;  // '\0': every letter without an entry of its own
  std::span<const rinex::ObsCode> codes;
};
extern const std::array<CodePreference, 8> kCodePref;

// The preference list of a system letter.
std::span<const rinex::ObsCode> _code_pref(char sys);

// The pseudorange code to use for one satellite: the first preferred code the
// observations hold, else the first code (in the observations' order) beginning
// with 'C' or 'P'; absent otherwise.
std::optional<rinex::ObsCode> select_code(char sys, std::span<const rinex::CodedObs> obs);

// Factor that brings the broadcast L1 ionospheric delay to the frequency of a code's band.
double _iono_scale(char sys, rinex::ObsCode code);
// Group delay (s) to subtract from the broadcast clock for a single-frequency code: GPS/QZSS
// TGD on L1 (scaled on L2); Galileo BGD on E1 (E5b/E1 for an I/NAV record, E5a/E1 for F/NAV),
// scaled on E5a and E5b; BeiDou TGD1 on B1I, TGD2 on B2I; 0 else.
double _group_delay(const rinex::NavData& nav, rinex::SatId sat, const core::GPSTime& t,
                    rinex::ObsCode code);

inline constexpr double SPP_DEFAULT_MASK = 10.0 * core::DEG2RAD;
// Smallest unit-weight (zenith pseudorange) sigma, m, behind SppSolution::std_enu: the residuals
// of one epoch cannot show the broadcast orbit, clock and ionosphere errors common to it, and a
// few satellites fit almost any position, so the fit alone claims far too much.
inline constexpr double SPP_RANGE_SIGMA_FLOOR = 2.0;

SppSolution solve_spp(const rinex::EpochObs& epoch, const rinex::NavData& nav,
                      const std::optional<core::Vec3>& initial = std::nullopt,
                      double elevation_mask = SPP_DEFAULT_MASK, std::string_view systems = "GREC");

}  // namespace corvane::ppk
