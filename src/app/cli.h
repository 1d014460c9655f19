// Command-line options of the corvane executable and the choice of mode.
//
// parse_command_line never exits the process: it returns what to do and the texts to print, so
// the behaviour (help, usage errors, mode choice) can be tested without starting a process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crs.h"
#include "pipeline/base_position.h"

namespace corvane::app {

inline constexpr const char* APP_NAME = "Corvane";
inline constexpr const char* APP_VERSION = CORVANE_VERSION;
inline constexpr const char* ORG_NAME = "Talvik";

struct CliOptions {
  bool selftest = false;
  std::optional<std::string> process;  // FOLDER
  std::optional<std::string> out;
  bool tg20 = false;
  std::optional<std::string> systems;  // absent: the settings store's (default "GREC")
  std::optional<std::string> antex;    // FILE
  bool kml = false;
  bool no_preview = false;             // no orthomosaic preview, whatever the settings say
  std::optional<std::string> analyze;  // FILE: RINEX quality analysis of one observation file
  std::optional<std::string> geoid;    // "egm96" or a geoid grid FILE for orthometric heights
  std::optional<std::string> lang;     // "tr" or "en": the language of reports and KML texts
  std::optional<std::string> crs;      // "EPSG:CODE": the coordinate system of the position files

  // ---- base position given by the user ----
  std::optional<std::string> base_llh;        // "LAT,LON,H"
  std::optional<std::string> base_xyz;        // "X,Y,Z"
  std::optional<std::string> antenna_height;  // "H", with base_llh or base_xyz
  std::optional<std::string> bases;           // FILE: a table of several bases
  // Go on with a base position far from the base file's own single-point average.
  bool accept_base_position = false;
  // Filled from the texts above when they are valid: the one base's position, the table's rows.
  std::optional<pipeline::UserBasePosition> user_base;
  std::optional<pipeline::BaseTable> base_table;
  // Opened from `crs` when PROJ knows it.
  std::shared_ptr<const core::CrsTransform> crs_transform;
};

enum class Mode { Help, UsageError, SelfTest, Analyze, Process, Desktop };

struct ParsedCommandLine {
  Mode mode = Mode::Desktop;
  CliOptions options;
  std::string text;  // help text (Help) or usage line plus error (UsageError)
};

// `language` ("tr" or anything else for English) chooses the help text's language. Option values
// are checked here: --systems letters, base positions, the --bases table (read from its file).
ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const std::string& language = "en");

// The usage block, "usage: corvane [-h] [--selftest] ...", wrapped to fit a terminal.
std::string usage_line();

// "tr" when the settings file stored by the desktop application asks for Turkish, else "en"
// (also without a settings file: the command line speaks English unless told otherwise).
std::string help_language_from_settings();

// The language of a headless job's outputs (report, KML, RINEX analysis): --lang, else the
// settings' language, else "tr".
std::string output_language(const CliOptions& options);

// Upper-cased constellation letters when `text` holds only G, R, E, C, J (any case) without
// repeats; absent otherwise.
std::optional<std::string> normalize_systems(std::string_view text);

}  // namespace corvane::app
