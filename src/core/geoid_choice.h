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

struct GeoidChoice {
  std::shared_ptr<const GeoidModel> model;  // null: ellipsoidal heights
  std::string error;                        // not empty: a usage error, nothing loaded
};

// `geoid_arg`: the value of --geoid ("egm96", any case, or a file path).
GeoidChoice choose_height_geoid(bool tg20, const std::optional<std::string>& geoid_arg);

}  // namespace corvane::core
