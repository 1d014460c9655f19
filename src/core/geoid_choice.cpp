/*
 * Turns a job's geoid options into either a loaded model or an error text. The settings entry
 * point maps its values onto the command-line one, so both share the same loading and messages.
 * Load exceptions caught here become error text, and a result with neither model nor error means
 * ellipsoidal heights, so callers must check the error before reading a null model that way.
 */
#include "core/geoid_choice.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "core/platform.h"
#include "core/text.h"

namespace corvane::core {

namespace fs = std::filesystem;

std::vector<fs::path> egm96_search_folders() {
  std::vector<fs::path> folders;
  // A variable set to an empty string is skipped: an empty folder joined with the grid name would
  // give a relative path, looked up in the working directory.
  for (const char* var : {"PROJ_DATA", "PROJ_LIB"})
    if (const char* v = std::getenv(var); v && *v) folders.emplace_back(v);
  folders.push_back(platform::data_dir());
  folders.emplace_back("/usr/share/proj");
  folders.emplace_back("/usr/local/share/proj");
  return folders;
}

std::optional<std::string> VerticalDatum::geoid_name() const {
  if (!geoid) return std::nullopt;
  return geoid->name();
}

std::string VerticalDatum::label() const {
  return geoid ? geoid->name() : std::string(ELLIPSOID_HEIGHTS);
}

GeoidChoice choose_height_geoid(bool tg20, const std::optional<std::string>& geoid_arg) {
  GeoidChoice c;
  if (tg20 && geoid_arg) {
    c.error = "--tg20 and --geoid both choose a geoid; give one of them";
    return c;
  }
  if (tg20) {
    c.model = load_bundled_geoid();
    if (!c.model)
      c.error = fmt::format(
          "--tg20: the TG20 geoid grid {} is missing or unusable; install it there, or use "
          "--geoid egm96 (worldwide EGM96) or --geoid FILE (any geoid grid)",
          bundled_geoid_path().string());
    return c;
  }
  if (!geoid_arg) return c;

  const std::string lower = ascii_lower(*geoid_arg);
  if (lower == "egm96") {
    std::string looked;
    for (const auto& folder : egm96_search_folders()) {
      const fs::path p = folder / EGM96_GRID;
      // With the error code overload, a folder that cannot be examined counts as not found and the
      // search goes on.
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) {
        try {
          const GeoidModel m = GeoidModel::load(p);
          // The datum is the model's, whatever the file is called.
          c.model = std::make_shared<const GeoidModel>(m.lats(), m.lons(), m.grid(), "EGM96");
        } catch (const std::exception& e) {
          c.error = fmt::format("--geoid egm96: {}", e.what());
        }
        // The first file found ends the search even if loading failed, so its error is reported
        // instead of a later folder's grid being used.
        return c;
      }
      looked += (looked.empty() ? "" : ", ") + folder.string();
    }
    c.error = fmt::format(
        "--geoid egm96: {} not found (looked in {}); install Debian's proj-data package or give "
        "--geoid FILE",
        EGM96_GRID, looked);
    return c;
  }
  try {
    c.model = std::make_shared<const GeoidModel>(GeoidModel::load(fs::path(*geoid_arg)));
  } catch (const std::exception& e) {
    c.error = fmt::format("--geoid {}: {}", *geoid_arg, e.what());
  }
  return c;
}

GeoidChoice choose_settings_geoid(const std::string& geoid, bool apply_tg20) {
  const std::string lower = ascii_lower(geoid);
  // "tg20" is caught here because choose_height_geoid would take it for a file path. A named geoid
  // overrides the flag: ("egm96", true) gives EGM96.
  if (lower == "tg20" || (geoid.empty() && apply_tg20)) return choose_height_geoid(true, {});
  if (geoid.empty()) return {};
  return choose_height_geoid(false, geoid);
}

}  // namespace corvane::core
