// Quality analysis of one RINEX observation file: is it good enough for RTK or PPK, and why.
//
// analyze_rinex streams the file once (memory stays flat apart from a few numbers per epoch) and
// measures epochs, interval, gaps and completeness, satellites per epoch, signal strength, cycle
// slips (the receiver's loss-of-lock flags), a code-minus-carrier multipath indicator and, with
// navigation data, DOP from a code solution every 30 s and sky samples every 15 s. It then scores
// the metrics into the two verdicts "uygun", "riskli" and "uygun değil" with reasons, each held in
// Turkish and English so that the report and the console speak the reader's language.
// build_rinex_report writes the self-contained HTML report of the result in its translator's
// language. Units: minutes for durations, seconds for intervals and gaps, dB-Hz, metres for
// multipath. A metric that cannot be computed stays absent and is left out of the scores; nothing
// is ever 0/0. An observation file that cannot be opened or has no observation types throws
// corvane::Error; unreadable navigation files only add a warning. Pure functions over their
// inputs; safe to run on several files at once.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/gps_time.h"
#include "report/diagnostics.h"
#include "rinex/observation.h"

namespace corvane::i18n {
class Translator;
}

namespace corvane::report {

// Verdicts, best first.
inline constexpr std::string_view SUITABLE = "uygun";
inline constexpr std::string_view RISKY = "riskli";
inline constexpr std::string_view UNSUITABLE = "uygun değil";

// A sentence of the analysis in both languages, taken from the catalogue with the values filled in
// when the analysis runs; whoever shows it picks the reader's language.
struct QualityText {
  std::string tr;
  std::string en;
  // The Turkish text for "tr", the English one for any other language.
  const std::string& in(std::string_view language) const { return language == "tr" ? tr : en; }
};

// The verdict word ("uygun", "riskli", "uygun değil") in `language`.
std::string verdict_text(std::string_view verdict, std::string_view language);

inline constexpr double RTK_SATS_GOOD = 8, RTK_SATS_RISK = 5;
inline constexpr double PPK_SATS_GOOD = 20, PPK_SATS_RISK = 10;
inline constexpr double PPK_SATS_EXCELLENT = 35;
inline constexpr double PDOP_GOOD = 4.0, PDOP_RISK = 6.0;
inline constexpr double SNR_GOOD = 40.0, SNR_RISK = 35.0;
inline constexpr double SLIP_OBS_GOOD = 500.0, SLIP_OBS_RISK = 200.0;
inline constexpr double SLIPS_PER_MIN_QUIET = 0.5;  // up to 30 slips an hour is never "high"
inline constexpr double COMPLETE_GOOD = 95.0, COMPLETE_RISK = 90.0;
inline constexpr double PPK_DURATION_GOOD = 15.0, PPK_DURATION_RISK = 5.0;
inline constexpr double MP_GOOD = 0.5, MP_RISK = 1.0;
inline constexpr double kMpOutlierM = 5.0;
inline constexpr int KP_STORM_THRESHOLD = 5;
inline constexpr double kDopSampleIntervalS = 30.0;
inline constexpr double kSkySampleIntervalS = 15.0;
inline constexpr std::size_t kMaxDtSamples = 500;
inline constexpr std::size_t kMaxChartPoints = 2500;

struct RinexQuality {
  std::filesystem::path obs_path;
  std::vector<std::filesystem::path> nav_paths;
  std::string marker_name, receiver_type, antenna_type;
  std::vector<char> systems_present;
  std::optional<core::GPSTime> time_first, time_last;
  double duration_min = 0.0;
  std::optional<double> interval_s;
  int n_epochs = 0;
  std::optional<int> expected_epochs;
  std::optional<double> completeness_pct;
  int gap_count = 0;
  double max_gap_s = 0.0;
  double mean_sats = 0.0;
  double p05_sats = 0.0;
  int min_sats = 0;
  int distinct_sats = 0;
  std::map<char, double> sats_by_sys_mean;
  bool snr_available = false;
  std::optional<double> snr_mean, snr_min, snr_median;
  bool nav_available = false;
  std::optional<double> pdop_mean, pdop_max, hdop_mean, vdop_mean;
  int dop_samples = 0;
  int total_slips = 0;
  double slips_per_min = 0.0;
  std::optional<double> obs_per_slip;
  std::optional<double> multipath_rms;
  int mp_samples = 0;
  std::string rtk_verdict = std::string(RISKY);
  double rtk_score = 0.5;
  std::vector<QualityText> rtk_reasons;
  std::string ppk_verdict = std::string(RISKY);
  double ppk_score = 0.5;
  std::vector<QualityText> ppk_reasons;
  std::vector<QualityText> warnings;
  Diagnostics diagnostics;
  std::vector<double> dop_t, pdop_series, hdop_series, vdop_series;
};

// Progress of an analysis: epochs read so far; answers false to stop (the analysis then throws
// corvane::Cancelled).
using AnalysisProgress = std::function<bool(int epochs)>;

RinexQuality analyze_rinex(const std::filesystem::path& obs_path,
                           const std::vector<std::filesystem::path>& nav_paths = {},
                           std::string_view systems = "GREC", double elevation_mask_deg = 10.0,
                           const AnalysisProgress& progress = {});

// Writes the report to `out_path` (parent folders created, written atomically, an existing file
// is never replaced); returns the path written.
std::filesystem::path build_rinex_report(const RinexQuality& q,
                                         const std::filesystem::path& out_path,
                                         const i18n::Translator& translator,
                                         std::string_view title = {});

// The report path for an observation file: `dir` (the file's own folder when empty) / stem +
// "_RINEX_Analizi.html", made unique so that no earlier report is overwritten.
std::filesystem::path rinex_report_path(const std::filesystem::path& obs_path,
                                        const std::filesystem::path& dir = {});

// Navigation files beside an observation file: names ending in ".nav" or ".rnx" (any case) or
// in a four-character extension whose last letter is n, p, g, l, e or h, that the scanner
// classifies as navigation files; the observation file itself is never one. Sorted by path.
std::vector<std::filesystem::path> rinex_nav_candidates(const std::filesystem::path& obs_path);

// ---- pieces, reachable by tests ----------------------------------------------------------------

// Score 2 (good), 1 (risky) or 0 (poor) of a metric against its (good, risky) pair; absent for an
// absent value.
std::optional<int> _bucket(std::optional<double> value, double good, double risky,
                           bool higher_is_better);
// Σ weight × score / Σ weight × 2 over the scored metrics; 0.5 when none has a score.
double _combine(std::span<const std::pair<std::optional<int>, double>> scored);
// Code minus carrier on the lowest band of the two lowest bands that have both code and phase
// (m); absent when it cannot be formed.
std::optional<double> _try_multipath(char sys, std::span<const rinex::CodedObs> obs, int glo_fcn);
// Scores both verdicts and writes their reasons (step 12 of the analysis).
void _score(RinexQuality& q);

}  // namespace corvane::report
