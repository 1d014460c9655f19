// Which geoid turns the triggers' ellipsoidal heights into orthometric ones in a headless job:
// `--tg20` (the bundled TG20 grid, required then), `--geoid egm96` (the worldwide EGM96 model from
// the system's PROJ data, "egm96_15.gtx"), or `--geoid FILE` (any grid GeoidModel::load reads).
// A choice that cannot be met is a usage error: its text names the missing file and the
// alternative. Loads files; call once per job, from one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/geoid.h"

namespace corvane::core {

// The EGM96 grid file name of Debian's proj-data package (15 arc-minute spacing).
inline constexpr const char* EGM96_GRID = "egm96_15.gtx";

// Folders searched for EGM96_GRID, in order: $PROJ_DATA, $PROJ_LIB, the program's data folder,
// then the system's PROJ data folders.
std::vector<std::filesystem::path> egm96_search_folders();

// The one vertical datum of a job's heights, read by every stage that writes or shows a height
// (triggers, base, photo copies, position files, report, KML, job record): ellipsoidal heights on
// WGS 84 when no geoid is set, else orthometric heights H = h - N on `geoid`.
struct VerticalDatum {
  std::shared_ptr<const GeoidModel> geoid;  // null: ellipsoidal heights

  bool ellipsoidal() const { return !geoid; }
  // The geoid's name ("TG20", "EGM96", a grid file's stem); absent when ellipsoidal.
  std::optional<std::string> geoid_name() const;
  // What the heights are, for files and the console: the geoid's name, or ELLIPSOID_HEIGHTS.
  std::string label() const;
};

// The label of ellipsoidal heights; the frame every output names is WGS 84.
inline constexpr const char* ELLIPSOID_HEIGHTS = "ellipsoid WGS84";
inline constexpr const char* FRAME_NAME = "WGS 84";

struct GeoidChoice {
  std::shared_ptr<const GeoidModel> model;  // null: ellipsoidal heights
  std::string error;                        // not empty: a usage error, nothing loaded
};

// `geoid_arg`: the value of --geoid ("egm96", any case, or a file path).
GeoidChoice choose_height_geoid(bool tg20, const std::optional<std::string>& geoid_arg);

// The geoid the settings choose (`geoid` and the older `apply_tg20` of AppSettings): "tg20",
// "egm96" (any case) or a grid file; empty means TG20 when `apply_tg20`, else ellipsoidal heights.
GeoidChoice choose_settings_geoid(const std::string& geoid, bool apply_tg20);

}  // namespace corvane::core
