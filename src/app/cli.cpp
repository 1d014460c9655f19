#include "app/cli.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace corvane::app {

namespace {

void build_app(CLI::App& app, CliOptions& o) {
  app.name("corvane");
  app.description(
      fmt::format("{} {}: GNSS post-processing for survey drones", APP_NAME, APP_VERSION));
  app.set_help_flag("-h,--help", "show this help message and exit");
  app.add_flag("--selftest", o.selftest);
  app.add_option("--process", o.process)->option_text("FOLDER");
  app.add_option("--out", o.out)->option_text("OUT");
  app.add_flag("--tg20", o.tg20, "apply TG20 orthometric reduction");
  app.add_option("--systems", o.systems)->option_text("SYSTEMS");
  app.add_option("--antex", o.antex,
                 "ANTEX (.atx) file for antenna PCO/PCV correction (optional, any brand)")
      ->option_text("FILE");
  app.add_flag("--kml", o.kml, "KML kapsama alanı üret (yavaş; varsayılan kapalı)");
  app.add_option("--analyze", o.analyze,
                 "RINEX kalite analizi: FILE için RTK/PPK uygunluk kararını yazdır ve "
                 "<ad>_RINEX_Analizi.html raporunu --out klasörüne (yoksa dosyanın yanına) yaz")
      ->option_text("FILE");
  app.add_option("--geoid", o.geoid,
                 "orthometric heights on this geoid: egm96 (worldwide, from the system's PROJ "
                 "data) or a grid FILE (.gtx, .npz, Surfer .grd, lat/lon/N text)")
      ->option_text("GEOID");
  // Options are given once; a repeated value flag keeps the last one as most tools do.
  app.allow_extras(false);
}

}  // namespace

std::string usage_line() {
  return "usage: corvane [-h] [--selftest] [--process FOLDER] [--out OUT] [--tg20] "
         "[--systems SYSTEMS] [--antex FILE] [--kml] [--geoid GEOID]";
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  ParsedCommandLine result;
  CLI::App app;
  build_app(app, result.options);
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    result.mode = Mode::Help;
    result.text = usage_line() + "\n\n" + app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    result.mode = Mode::UsageError;
    result.text = usage_line() + "\ncorvane: error: " + e.what() + "\n";
    return result;
  }
  if (result.options.selftest)
    result.mode = Mode::SelfTest;
  else if (result.options.analyze)
    result.mode = Mode::Analyze;
  else if (result.options.process)
    result.mode = Mode::Process;
  else
    result.mode = Mode::Desktop;
  return result;
}

}  // namespace corvane::app
