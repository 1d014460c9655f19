// The user's preferences, kept between runs in "settings.json" in the configuration folder. No Qt:
// the headless modes read the job-record server and consent from here too.
//
// load never fails: a missing file gives the defaults; an unreadable or broken file, or a top
// level that is not an object, gives the defaults with sharing switched off (what the user chose
// cannot be known, so nothing is sent); a value of the wrong type gives that field's default;
// unknown keys are dropped. save writes every field in order (2-space indent, UTF-8 as is) to a
// temporary file beside the target and renames it into place, so a crash never leaves a
// half-written file; its errors reach the caller as corvane::Error. Thread-safety: an AppSettings
// is a plain value; load and save touch only their own file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/platform.h"

namespace corvane::core {

inline constexpr const char* SETTINGS_FILE_NAME = "settings.json";

struct AppSettings {
  std::string language = "tr";
  std::string theme = "dark";
  bool ortho_preview = true;
  bool kml = false;
  bool separate_by_flight = true;
  bool apply_tg20 = false;
  std::string last_flight_folder;
  bool quality_filter = false;
  double blur_floor = 25.0;
  std::string systems = "GREC";
  double elevation_mask_deg = 10.0;
  double ratio_threshold = 1.5;
  bool ratio_dynamic = false;
  std::string antex_path;
  bool onboarding_done = false;
  std::string telemetry_server;
  bool telemetry_enabled = true;
  // Fetch the flight's space weather and weather for the report (network, best effort).
  bool environment_data = true;
  // Base address of the update service; none is run for this program, so empty (no check).
  std::string update_server;
  // Off: no update check at start (the manual check in the about box still works).
  bool auto_update = true;
  // The flight-planning product's page offered by the survey; empty hides the link.
  std::string skyrell_url;
  // The base table's coordinate view the user picked ("dms", "deg", "itrf", "xyz"); empty: the
  // view follows the language.
  std::string coord_view;
  // The coordinate system of the position files ("EPSG:CODE" PROJ knows); empty: WGS 84
  // latitude/longitude. --crs overrides it for one run.
  std::string output_crs;
  // The geoid of the heights, as batch mode's --tg20 / --geoid take it: "tg20", "egm96" or a grid
  // file's path; empty: ellipsoidal heights, unless `apply_tg20` (the older switch) is on.
  std::string geoid;
  // Free-form values (migration marks among them), kept in the order they were stored.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();

  // The stored settings from config_dir()/settings.json, or the defaults.
  static AppSettings load();
  static AppSettings load(const std::filesystem::path& file);

  // Writes to config_dir()/settings.json, or to `file`, replacing it.
  void save() const;
  void save(const std::filesystem::path& file) const;

  // The JSON object that save writes (every field, in order).
  nlohmann::ordered_json to_json() const;
  // The settings a parsed file gives (defaults for a non-object or wrong-typed values), with the
  // ratio migration applied.
  static AppSettings from_json(const nlohmann::ordered_json& j);
};

// What the configuration folder rule needs to know about the environment.
struct ConfigEnvironment {
  std::optional<std::filesystem::path> appdata;          // %APPDATA% (Windows)
  std::optional<std::filesystem::path> xdg_config_home;  // $XDG_CONFIG_HOME (other systems)
  std::filesystem::path home;                            // the user's home folder
};

// The configuration folder by the rule of each system (pure; creates nothing):
// Windows: APPDATA (else home/AppData/Roaming), then Talvik/Corvane; macOS: home/Library/
// Application Support/Talvik/Corvane; others: XDG_CONFIG_HOME (else home/.config)/Talvik/Corvane.
std::filesystem::path config_dir_for(core::platform::SystemKind system,
                                     const ConfigEnvironment& env);

// The configuration folder of this system and user, created with its parents on every call
// (corvane::Error when it cannot be created).
std::filesystem::path config_dir();

}  // namespace corvane::core
