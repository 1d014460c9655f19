// The processing report: one self-contained HTML file for all flights of a job, in the
// translator's language, with every chart inline and the logo and orthomosaic preview embedded,
// so that it opens and prints without any other file or network access.
//
// Catalogue texts are inserted as they are (some are HTML fragments); every text that comes from
// files or users (project, flight, base, marker, receiver, antenna, geoid and photo names,
// warnings, LiDAR errors) is escaped. Missing inputs shrink the report instead of failing it: a
// flight without diagnostics has no GNSS block, empty charts drop their cards, absent environment
// data gives the catalogue's "unavailable" note, an unreadable preview leaves its section out.
// Writing the file is the only failure: it throws corvane::Error and nothing half-written is left.
// Pure apart from reading the preview and the logo; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crs.h"
#include "photos/skip_reason.h"
#include "ppk/engine_config.h"
#include "report/flight_report.h"

namespace corvane::i18n {
class Translator;
}

namespace corvane::report {

// The maker's website: the report footer and the glossary links of the assessment.
inline constexpr std::string_view kMakerSite = "https://www.talvik.com.tr";
// The program version from the build ("1.2").
inline constexpr std::string_view kProgramVersion = CORVANE_VERSION;
inline constexpr std::string_view REPORT_FILENAME = "Corvane_Report.html";
// Rows of the skipped-photo table; the heading still gives the full number.
inline constexpr std::size_t kMaxSkippedRows = 150;

// What the report needs of the job besides its flights.
struct ReportInputs {
  std::string project_name;
  ppk::EngineConfig engine;              // systems, elevation mask and ratio threshold are shown
  std::optional<std::string> tg20_name;  // geoid model applied, absent: heights ellipsoidal
  // The coordinate system of the position files and the operation PROJ used to reach it (one
  // line), absent: WGS 84 latitude/longitude.
  std::optional<std::string> coordinate_system;
  // That system itself, for the coordinate tables (the bases); null: WGS 84 latitude/longitude.
  std::shared_ptr<const core::CrsTransform> crs;
  // The antenna calibration file applied (its name), absent: no receiver antenna calibrations.
  std::optional<std::string> antenna_calibrations;
  std::size_t tagged_count = 0;
  std::size_t culled_count = 0;
  std::vector<std::pair<std::string, photos::SkipReason>> skipped;  // (photo file name, reason)
  double duration_s = 0.0;                                          // wall-clock time of the job
  std::optional<std::filesystem::path> preview_path;                // orthomosaic preview JPEG
  // Environment record: {"kp": {"available", "mean", "max", "storm", "series": [[time text,
  // Kp, observed], ...]}, "weather": {"available", "wind_mean_ms", "wind_max_ms",
  // "gust_max_ms", "temp_min_c", "temp_max_c", "precip_mm"}}; absent members are missing values.
  std::optional<nlohmann::json> env;
  std::vector<std::string> warnings;  // failures of optional outputs, listed near the top
  // Photos of flights the job could not take in (no base, no position): counted among the photos.
  std::size_t photos_left_out = 0;
  // Something the job was given was not delivered (a missing line, a refused flight): the
  // headline cannot be green and the copies are not called ready.
  bool incomplete = false;
  // Why the installed default antenna table could not be used, when it is there but unreadable.
  std::optional<std::string> antenna_calibrations_problem;
};

// The whole document.
std::string render_report(std::span<const FlightReport> flights, const ReportInputs& in,
                          const i18n::Translator& translator);

// Writes render_report to `out_path` (its folder created) and returns the path. Never replaces
// an existing file: callers pass a name from core::unique_path.
std::filesystem::path build_report(std::span<const FlightReport> flights, const ReportInputs& in,
                                   const i18n::Translator& translator,
                                   const std::filesystem::path& out_path);

// "—" for <= 0 (or not a number); the total is rounded to whole minutes before it is split, so
// 119.7 reads "2 sa 0 dk"; below an hour minutes with one decimal ("12.5 dk"). Units in the
// report's language: "h"/"min" for any language but "tr".
std::string _fmt_dur(double minutes, std::string_view lang = "tr");
// "—" for <= 0; whole seconds as "{m} dk {s} sn" or "{s} sn" ("{m} min {s} s" in English).
std::string _fmt_dur_s(double seconds, std::string_view lang = "tr");

// Distance in km from a receiver on a spherical earth (radius 6371 km) to a satellite seen at
// `elevation_deg`, on the nominal orbit of its system (G 20200, R 19100, E 23200, C 21500,
// J 32000, I 10750, S 35786 km; any other letter 20200 km).
double _slant_range_km(double elevation_deg, char sys);

// The four status counts summed over all flights ("fixed", "float", "single", "none").
std::map<std::string, int> _counts_total(std::span<const FlightReport> flights);

// GNSS block of one flight; empty without diagnostics or without a time axis.
std::string _gnss_section(const FlightReport& flight, bool with_title,
                          const i18n::Translator& translator);
// The environment section; always present.
std::string _env_section(const std::optional<nlohmann::json>& env,
                         const i18n::Translator& translator);
// The LiDAR section; empty when no flight has LiDAR results.
std::string _lidar_section(std::span<const FlightReport> flights,
                           const i18n::Translator& translator);

// Satellites a receiver typically tracks at once above a 10-15 degree mask in open sky, summed
// over the systems given (letters of kSysOrder): G 9, R 7, E 8, C 12, J 2, I 0 (outside its
// region), S 0. Thresholds of the satellite-count notes scale with this, so a GPS-only file is
// not judged against an all-constellation figure.
double _expected_sats(std::span<const char> systems);
// The systems present in the flights' diagnostics, in kSysOrder, limited to `configured` when
// that is not empty; `configured` itself when no flight has diagnostics.
std::string _present_systems(std::span<const FlightReport> flights, std::string_view configured);

// The assessment paragraphs: division elements of class 'note', in Turkish for lang "tr" and in
// English otherwise, from the flights and the status totals.
std::string _interpretations(std::span<const FlightReport> flights,
                             const std::map<std::string, int>& counts,
                             std::string_view lang = "tr");

}  // namespace corvane::report
