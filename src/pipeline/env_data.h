// Environment of a flight (planetary Kp index, hourly weather) and the job record ("karne").
//
// After a job the pipeline fetches, best effort, the Kp series of NOAA SWPC and the hourly weather
// archive of Open-Meteo for the flight window, for the report's environment section, and writes a
// small parametric record of the job: no raw data, no position. The flight centre is used only
// for the weather query, rounded to 0.01° (about 1 km), and is never stored or logged. Records are
// always appended to a local monthly pool first; they are uploaded only when a server address is
// configured and sharing is on (an explicit "off" wins over every address). Only https:// is used.
// Network failures never throw: the part concerned is simply not available.
// Thread-safety: pure functions, except the pool (appends under a file lock) and the network calls.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gps_time.h"
#include "core/http.h"
#include "core/settings.h"
#include "ppk/events_types.h"
#include "ppk/solution_epoch.h"

namespace corvane::pipeline::env {

inline constexpr double KP_STORM = 5.0;
inline constexpr double NETWORK_TIMEOUT_S = 10.0;
inline constexpr double UPLOAD_TIMEOUT_S = 8.0;
inline constexpr double KP_INTERVAL_S = 3 * 3600.0;  // each Kp value covers three hours
inline constexpr const char* DEFAULT_KP_URL =
    "https://services.swpc.noaa.gov/products/noaa-planetary-k-index-forecast.json";
inline constexpr const char* DEFAULT_WEATHER_URL = "https://archive-api.open-meteo.com/v1/archive";
// No analysis server is run for this program: nothing is uploaded until a user sets one.
inline constexpr const char* DEFAULT_SERVER = "";
inline constexpr const char* UPLOAD_PATH = "/api/v1/gelisim/yukle";
inline constexpr const char* NO_SERVER_REASON =
    "sunucu adresi tanımlı değil — kayıt yerelde hazır, gönderim yapılmadı";

struct KpRow {
  std::string time;  // the product's time tag as written
  double kp = 0.0;
  bool observed = false;
};

struct KpWindow {
  bool available = false;
  std::optional<double> mean, max;
  bool storm = false;  // some Kp >= KP_STORM
  int n = 0;
  std::vector<KpRow> series;  // the rows overlapping the window, in the product's order
};

struct WeatherWindow {
  bool available = false;
  std::optional<double> wind_mean_ms, wind_max_ms, gust_max_ms;
  std::optional<double> temp_min_c, temp_max_c;
  std::optional<double> precip_mm;  // summed over the window
};

struct EnvData {
  double lat = 0.0, lon = 0.0;  // degrees; only for the query, never written anywhere
  std::optional<core::DateTime> start_utc, end_utc;
  KpWindow kp;
  WeatherWindow weather;
  bool fetched = false;
  bool any_available() const { return kp.available || weather.available; }
};

// Where the data come from and how they are fetched (tests point these at a loopback server).
struct Sources {
  std::string kp_url = DEFAULT_KP_URL;
  std::string weather_url = DEFAULT_WEATHER_URL;
  core::http::Options http;  // time-out NETWORK_TIMEOUT_S unless set otherwise
  Sources() {
    http.timeout_s = NETWORK_TIMEOUT_S;
    http.user_agent = "Corvane/telemetri";
  }
};

// The environment as the report reads it: {"kp": {available, mean, max, storm, n, series: [[time,
// kp, observed], ...]}, "weather": {available, wind_mean_ms, ...}}; no centre, no window.
nlohmann::json to_report_json(const EnvData& env);

// Mean latitude and longitude of the events whose status is not none; absent when there is none.
std::optional<std::pair<double, double>> center_lat_lon(std::span<const ppk::EventSolution> events);

// Earliest and latest UTC instant of the solutions (absent when empty); a window of zero length
// is widened to one second.
std::optional<std::pair<core::DateTime, core::DateTime>> flight_window_utc(
    std::span<const ppk::SolutionEpoch> solutions);
// The union of two windows.
std::pair<core::DateTime, core::DateTime> window_union(
    const std::pair<core::DateTime, core::DateTime>& a,
    const std::pair<core::DateTime, core::DateTime>& b);

// A time tag "YYYY-MM-DD[T ]hh:mm[:ss...]" read as a UTC instant; absent when it does not read.
std::optional<core::DateTime> parse_utc_tag(std::string_view tag);

// Rows of the Kp product (a list of objects with "time_tag", "kp", "observed"); rows that do not
// read are skipped, anything but a list gives none.
std::vector<KpRow> parse_kp_series(const nlohmann::json& answer);
// The rows whose three-hour interval overlaps [start, end] (tag <= end and tag + 3 h > start).
KpWindow kp_window(const std::vector<KpRow>& series, core::DateTime start, core::DateTime end);

// The weather query for a window: centre rounded to 2 decimals, UTC dates and UTC rows.
std::string weather_url(const std::string& base, double lat, double lon, core::DateTime start,
                        core::DateTime end);
// The hours of an Open-Meteo answer (UTC rows) from the window start's hour to its end's hour.
WeatherWindow weather_window(const nlohmann::json& answer, core::DateTime start,
                             core::DateTime end);

std::vector<KpRow> fetch_kp_series(const Sources& sources);
WeatherWindow fetch_weather(const Sources& sources, double lat, double lon, core::DateTime start,
                            core::DateTime end);
// Both sources for the window; `fetched` is set.
EnvData collect_env(double lat, double lon, core::DateTime start, core::DateTime end,
                    const Sources& sources = {});

// Range from a receiver on a sphere of 6371 km to a satellite at its system's orbit height.
double slant_range_km(double elevation_deg, char system);
// (elevation in degrees, system letter) samples -> the "uydu_geometri" object (empty without).
nlohmann::ordered_json geometry_summary(std::span<const std::pair<double, char>> samples);

// Rounds to `decimals` places, halves to even.
double round_half_even(double x, int decimals);

struct KarneInputs {
  std::string date;  // UTC date of the job's first solution, "YYYY-MM-DD", or empty
  std::string version;
  nlohmann::ordered_json ucus = nlohmann::ordered_json::object();
  nlohmann::ordered_json gnss = nlohmann::ordered_json::object();
  nlohmann::ordered_json uydu_geometri = nlohmann::ordered_json::object();
  EnvData env;
  bool tg20 = false;
  nlohmann::ordered_json donanim = nlohmann::ordered_json::object();
};
// The record, keys in their fixed order.
nlohmann::ordered_json build_karne(const KarneInputs& in);

// One line of JSON with ", " and ": " separators and non-ASCII text as is.
std::string record_line(const nlohmann::ordered_json& j);

// The pool folder, "gelisim" in the configuration folder.
std::filesystem::path pool_dir();
// Appends the record to this month's pool file in `dir` (local clock), writing the two comment
// lines first when the file is new; concurrent writers are serialised by a file lock, so no line
// is lost or interleaved. Returns the file's path; throws corvane::Error when it cannot write.
std::filesystem::path save_pool(const nlohmann::ordered_json& record,
                                const std::filesystem::path& dir);

// The upload address. Off (empty) when TALVIK_TELEMETRI is "0" or the settings switch sharing
// off (an unreadable settings file loads with sharing off); otherwise TALVIK_SUNUCU when set,
// else the settings' server, else DEFAULT_SERVER.
std::string server_address_for(const core::AppSettings& settings,
                               const std::optional<std::string>& sunucu_env,
                               const std::optional<std::string>& telemetri_env);
std::string server_address();

// POSTs {"surum": 1, "kayit": record} to `sunucu` (or server_address()). Status object:
// {"tamam": true/false, "kod": status} or {"tamam": false, "neden": reason}.
nlohmann::ordered_json upload(const nlohmann::ordered_json& record,
                              const std::optional<std::string>& sunucu = std::nullopt,
                              double zaman_asimi = UPLOAD_TIMEOUT_S,
                              const core::http::Options& http = {});

}  // namespace corvane::pipeline::env
