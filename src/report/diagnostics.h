// GNSS diagnostics of one flight: the per-epoch satellite counts, signal strengths, dilutions of
// precision and solution figures on the solution's time axis, and the per-satellite records
// (epochs, slips, mean strength, sky samples) that the report's charts draw.
//
// Everything is computed from data already in memory (the rover epochs the solver used, its
// solved epochs and the navigation data); no file is read and the filter never runs again.
// Totals and means use every epoch. The per-epoch series and the sky samples are kept at every
// stride-th solution epoch, stride = max(1, epochs / 500), so a long 10 Hz flight gives about 500
// to 1000 points per series instead of hundreds of thousands. Strengths in dB-Hz, angles in
// degrees, times in minutes since the first solution epoch, heights in metres, sigma_h in cm.
// Bad values never throw: a satellite without a state simply gets no sky sample. The record holds
// no references, so it can be copied to another thread or process; collect_diagnostics shares
// nothing and may run on several flights at once.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/frames.h"
#include "core/gps_time.h"
#include "ppk/solution_epoch.h"
#include "rinex/nav.h"
#include "rinex/observation.h"

namespace corvane::report {

// Display names and the order of every per-system listing, chart layer and legend.
inline constexpr std::array<std::pair<char, std::string_view>, 7> kSysNames = {{
    {'G', "GPS"},
    {'R', "GLONASS"},
    {'E', "Galileo"},
    {'C', "BeiDou"},
    {'J', "QZSS"},
    {'I', "NavIC"},
    {'S', "SBAS"},
}};
inline constexpr std::array<char, 7> kSysOrder = {'G', 'R', 'E', 'C', 'J', 'I', 'S'};
inline constexpr int kSkyMaxSamples = 500;
// Elevation bins of the strength-by-elevation summary (10 degrees each) and azimuth sectors
// (30 degrees each) of the sky-coverage summary.
inline constexpr int kElevBins = 9;
inline constexpr int kAzSectors = 12;

// Position of a system letter in kSysOrder; 7 for any other letter.
int _sys_index(char sys);
// "GPS", "GLONASS", ...; the letter itself for an unknown system.
std::string _sys_name(char sys);

// One sky sample of a satellite.
struct SkySample {
  double el = 0.0;   // elevation, degrees, > 0
  double az = 0.0;   // azimuth, degrees in [0, 360)
  double snr = 0.0;  // signal strength, dB-Hz (0 when none)
};

struct SatStat {
  std::string sat;       // "G05"
  int epochs = 0;        // rover epochs that observed it
  int slips = 0;         // epochs with a loss-of-lock flag on any of its observables
  double snr_sum = 0.0;  // sum of its per-epoch strengths above 0
  int snr_n = 0;
  double el_max = 0.0;  // highest sampled elevation, degrees (0 when none)
  std::vector<SkySample> samples;
  // (minutes since the first solution epoch, dB-Hz) at the sampled epochs where it had a
  // strength, whether or not its sky position could be computed.
  std::vector<std::array<double, 2>> snr_track;

  double mean_snr() const { return snr_n > 0 ? snr_sum / snr_n : 0.0; }
  char system() const { return sat.empty() ? '\0' : sat[0]; }
};

// Signal strength of one system's band over the whole flight, from the "S" observables.
struct BandSnr {
  char sys = '\0';
  char band = '\0';  // RINEX 3 band digit ('1', '2', '5', ...)
  double sum = 0.0;
  int n = 0;
  double min = 0.0, max = 0.0;
  double mean() const { return n > 0 ? sum / n : 0.0; }
};

// Sky samples of one 10-degree elevation bin [lo, lo + 10).
struct ElevationBin {
  double lo_deg = 0.0;
  int samples = 0;
  double snr_sum = 0.0;
  int snr_n = 0;
  double mean_snr() const { return snr_n > 0 ? snr_sum / snr_n : 0.0; }
};

// What the diagnostics need of one solved epoch. The status is the solution's text ("fixed",
// "float", "single", "none").
struct SolutionSample {
  core::GPSTime time;
  core::Vec3 position = core::Vec3::Zero();  // ECEF, m
  std::string_view status = "none";
  double pdop = 0.0, hdop = 0.0, vdop = 0.0, ratio = 0.0;
  core::Vec3 std_enu = core::Vec3::Zero();  // m
};

struct Diagnostics {
  // Per-epoch series (one entry per kept solution epoch, in solution order).
  std::vector<double> t_rel;          // minutes since the first solution epoch
  std::optional<double> start_utc_s;  // that epoch as UTC seconds since 1970, when known
  std::vector<int> nsat_total;
  std::map<char, std::vector<int>> nsat_by_sys;  // one list for each letter of kSysOrder
  std::vector<double> snr_mean, snr_min;
  std::vector<double> pdop, hdop, vdop, ratio;
  std::vector<double> sigma_h;  // cm
  std::vector<double> agl;      // m above the base's ellipsoidal height
  std::vector<std::string> status;
  std::vector<double> slip_t;  // t_rel of every satellite-epoch with a slip
  std::map<std::string, SatStat> sats;
  double duration_min = 0.0;
  std::vector<char> used_systems;
  int total_slips = 0;
  double mean_snr_overall = 0.0;
  std::optional<double> completeness_pct;
  int gap_count = 0;
  double max_gap_s = 0.0;
  std::optional<double> interval_s;
  // Summaries over the whole flight.
  int series_stride = 1;                               // solution epochs per series entry
  std::vector<BandSnr> snr_by_band;                    // by system order, then band digit
  std::array<ElevationBin, kElevBins> by_elevation{};  // from the sky samples
  std::array<int, kAzSectors> az_sectors{};  // sky samples per 30-degree sector from north

  bool empty() const { return t_rel.empty(); }
  // Satellites with at least one epoch, by system order then PRN.
  std::vector<const SatStat*> sat_list() const;
};

// Signal strength of one satellite in one epoch, dB-Hz: the largest "S" observable when above 0,
// else 6 x the largest strength digit (1..9) of any observable, else 0.
double _snr_of(std::span<const rinex::CodedObs> obs);

// The samples of a solved track, in its order; `status_text` gives an epoch's status text. Texts
// other than "fixed", "float" and "single" become "none".
using StatusTextFn = std::function<std::string_view(const ppk::SolutionEpoch&)>;
std::vector<SolutionSample> solution_samples(std::span<const ppk::SolutionEpoch> solutions,
                                             const StatusTextFn& status_text);

Diagnostics collect_diagnostics(std::span<const rinex::EpochObs> rover_epochs,
                                std::span<const SolutionSample> solutions,
                                const rinex::NavData& nav, const core::Vec3& base_ecef,
                                std::string_view systems = "GREC");
// The same from the rover epochs' times and a function giving epoch k (asked in increasing k),
// for a recording walked from its file rather than held in memory.
using RoverEpochAt = std::function<const rinex::EpochObs*(std::size_t k)>;
Diagnostics collect_diagnostics(std::span<const core::GPSTime> rover_times,
                                const RoverEpochAt& rover_epoch,
                                std::span<const SolutionSample> solutions,
                                const rinex::NavData& nav, const core::Vec3& base_ecef,
                                std::string_view systems = "GREC");

// Fills interval_s, gap_count, max_gap_s and completeness_pct from the rover epoch times (fewer
// than three epochs, or no positive step, leave them at their defaults).
void _completeness(Diagnostics& d, std::span<const rinex::EpochObs> rover_epochs);
// The same from bare epoch times (continuous seconds), for callers that stream a file.
void _completeness(Diagnostics& d, std::span<const double> times);

// The wire and report form; diagnostics_from_json reads what to_json wrote.
nlohmann::json to_json(const Diagnostics& d);
Diagnostics diagnostics_from_json(const nlohmann::json& j);

}  // namespace corvane::report
