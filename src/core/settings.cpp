/*
 * Turns the user's preferences into JSON and back, and works out the folder they are kept in. One
 * list of fields drives both directions: to_json reads an object through it, and from_json fills a
 * default-built one, so whatever a file lacks or mistypes stays at its default. Loading checks the
 * file step by step before from_json sees it, and from_json also moves an old ratio threshold on.
 * Nothing is cached, so the folder is worked out again on each load or save without a path.
 */
#include "core/settings.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/log.h"

namespace corvane::core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Kept as a key inside extra, so the mark travels with the saved settings and needs no field of
// its own.
constexpr const char* kRatioMark = "ratio_migrated_v13";

// Field accessors in file order, so that reading and writing cannot drift apart.
template <typename S, typename F>
void for_each_field(S& s, F&& f) {
  // S is deduced as const for writing and as non-const for reading, so one list serves both. The
  // strings are the keys in stored files: after a rename, the old value counts as missing and the
  // default comes back.
  f("language", s.language);
  f("theme", s.theme);
  f("ortho_preview", s.ortho_preview);
  f("kml", s.kml);
  f("separate_by_flight", s.separate_by_flight);
  f("apply_tg20", s.apply_tg20);
  f("last_flight_folder", s.last_flight_folder);
  f("quality_filter", s.quality_filter);
  f("blur_floor", s.blur_floor);
  f("systems", s.systems);
  f("elevation_mask_deg", s.elevation_mask_deg);
  f("ratio_threshold", s.ratio_threshold);
  f("ratio_dynamic", s.ratio_dynamic);
  f("antex_path", s.antex_path);
  f("onboarding_done", s.onboarding_done);
  f("telemetry_server", s.telemetry_server);
  f("telemetry_enabled", s.telemetry_enabled);
  f("environment_data", s.environment_data);
  f("update_server", s.update_server);
  f("auto_update", s.auto_update);
  f("skyrell_url", s.skyrell_url);
  f("coord_view", s.coord_view);
  f("output_crs", s.output_crs);
  f("geoid", s.geoid);
  f("extra", s.extra);
}

// Takes the stored value when it has the field's type; otherwise the field keeps its default.
bool take(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool take(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool take(const json& v, double& out) {
  // Whole numbers count as numbers too, so a stored 25 is taken as 25.0.
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  // JSON has no form for infinity or NaN and dump writes them as null, so such a value would be
  // lost at the next save.
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}
bool take(const json& v, json& out) {
  // Refusing other types keeps extra an object, which the lookup and insertion of the ratio mark
  // in from_json rely on. The stored object replaces the default whole.
  if (!v.is_object()) return false;
  out = v;
  return true;
}

}  // namespace

json AppSettings::to_json() const {
  json j = json::object();
  for_each_field(*this, [&](const char* name, const auto& value) { j[name] = value; });
  return j;
}

AppSettings AppSettings::from_json(const json& j) {
  AppSettings s;
  if (!j.is_object()) return s;
  for_each_field(s, [&](const char* name, auto& field) {
    auto it = j.find(name);
    // A missing key keeps the default silently; only a wrong type is logged.
    if (it == j.end()) return;
    if (!take(*it, field))
      core::logger("app.settings")->debug("settings: {} has the wrong type, default kept", name);
  });
  // Older versions stored the ratio threshold 3.0; it moves to 1.5 once.
  const auto mark = s.extra.find(kRatioMark);
  const bool migrated = mark != s.extra.end() && mark->is_boolean() && mark->get<bool>();
  // A stored 3.0 without the mark becomes 1.5 and sets the mark. Once that is saved, a 3.0 chosen
  // later finds the mark and stays.
  if (!migrated && std::fabs(s.ratio_threshold - 3.0) < 1e-9) {
    s.ratio_threshold = 1.5;
    s.extra[kRatioMark] = true;
  }
  return s;
}

AppSettings AppSettings::load(const fs::path& file) {
  // A file that is there but cannot be understood: defaults, with sharing off.
  AppSettings closed;
  closed.telemetry_enabled = false;
  std::error_code ec;
  // A file that is merely absent leaves ec clear and gives plain defaults; ec is set when the
  // check itself failed, for instance on a folder that may not be read.
  if (!fs::exists(file, ec)) return ec ? closed : AppSettings{};
  if (!fs::is_regular_file(file, ec)) return closed;
  std::ifstream in(file, std::ios::binary);
  if (!in) return closed;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return closed;
  const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // This test must come before from_json, which answers a non-object with plain defaults: a file
  // holding [] would otherwise load with sharing on. An empty file is discarded by the parser and
  // ends here too.
  if (j.is_discarded() || !j.is_object()) return closed;
  return from_json(j);
}

AppSettings AppSettings::load() {
  try {
    return load(config_dir() / SETTINGS_FILE_NAME);
  } catch (const std::exception& e) {
    core::logger("app.settings")->debug("settings folder unavailable: {}", e.what());
    return {};
  }
}

void AppSettings::save(const fs::path& file) const {
  // Text that is not valid UTF-8 (a path from an odd file system) is written with U+FFFD
  // rather than losing the whole file.
  core::write_file_atomic(file, to_json().dump(2, ' ', false, json::error_handler_t::replace),
                          core::Existing::Replace);
}

void AppSettings::save() const {
  save(config_dir() / SETTINGS_FILE_NAME);
}

fs::path config_dir_for(core::platform::SystemKind system, const ConfigEnvironment& env) {
  using core::platform::SystemKind;
  switch (system) {
    case SystemKind::Windows:
      return (env.appdata ? *env.appdata : env.home / "AppData" / "Roaming") / "Talvik" / "Corvane";
    case SystemKind::MacOS:
      return env.home / "Library" / "Application Support" / "Talvik" / "Corvane";
    case SystemKind::Other:
    // Sharing the last branch with default means a value outside the enum still yields a path.
    default:
      return (env.xdg_config_home ? *env.xdg_config_home : env.home / ".config") / "Talvik" /
             "Corvane";
  }
}

fs::path config_dir() {
  namespace platform = core::platform;
  ConfigEnvironment env{platform::env_path("APPDATA"), platform::env_path("XDG_CONFIG_HOME"),
                        platform::home_dir()};
  const fs::path dir = config_dir_for(platform::system_kind(), env);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A folder that already exists is no error, although create_directories then returns false, so
  // ec is what gets tested.
  if (ec)
    throw Error(
        fmt::format("cannot create the settings folder {}: {}", dir.string(), ec.message()));
  return dir;
}

}  // namespace corvane::core
