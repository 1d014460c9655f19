// Command-line options of the corvane executable and the choice of mode.
//
// parse_command_line never exits the process: it returns what to do and the texts to print, so
// the behaviour (help, usage errors, mode choice) can be tested without starting a process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::app {

inline constexpr const char* APP_NAME = "Corvane";
inline constexpr const char* APP_VERSION = "1.2";
inline constexpr const char* ORG_NAME = "Talvik";

struct CliOptions {
  bool selftest = false;
  std::optional<std::string> process;  // FOLDER
  std::optional<std::string> out;
  bool tg20 = false;
  std::optional<std::string> systems;  // absent: the settings store's (default "GREC")
  std::optional<std::string> antex;    // FILE
  bool kml = false;
  std::optional<std::string> analyze;  // FILE: RINEX quality analysis of one observation file
  std::optional<std::string> geoid;    // "egm96" or a geoid grid FILE for orthometric heights
};

enum class Mode { Help, UsageError, SelfTest, Analyze, Process, Desktop };

struct ParsedCommandLine {
  Mode mode = Mode::Desktop;
  CliOptions options;
  std::string text;  // help text (Help) or usage line plus error (UsageError)
};

ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// The one-line usage text, "usage: corvane [-h] [--selftest] ...".
std::string usage_line();

}  // namespace corvane::app
