// Entry of the corvane executable: worker-child check, standard streams, options, mode.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/modes.h"
#include "core/log.h"
#include "core/platform.h"
#include "pipeline/solve.h"
#include "pipeline/worker.h"

int main(int argc, char** argv) {
  // 1. A worker child becomes its worker at once: no options, no window.
  corvane::pipeline::register_pipeline_workers();
  if (auto status = corvane::pipeline::run_worker_child_if_requested()) return *status;

  // 2. A windowed build may start without standard streams; later writes must stay harmless.
  corvane::core::platform::bind_missing_std_streams();

  // 3. Options and mode.
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed =
      corvane::app::parse_command_line(args, corvane::app::help_language_from_settings());
  switch (parsed.mode) {
    case corvane::app::Mode::Help:
      std::cout << parsed.text;
      return 0;
    case corvane::app::Mode::UsageError:
      std::cerr << parsed.text;
      return 2;
    case corvane::app::Mode::Desktop: {
#ifdef CORVANE_HAVE_DESKTOP_MODULE
      // The window lives in its own module, so that no other mode loads Qt.
      std::string why;
      if (const auto status =
              corvane::core::platform::run_module("corvane_desktop", "corvane_desktop_main", argc,
                                                  argv, CORVANE_MODULE_DIR_FROM_BIN, why))
        return *status;
      std::cerr << "the desktop window could not be loaded (" << why
                << "); use --process FOLDER or --selftest\n";
#else
      std::cerr << "this build has no desktop window; use --process FOLDER or --selftest\n";
#endif
      return 1;
    }
    default:
      break;
  }
  corvane::core::configure_headless_logging();
  try {
    if (parsed.mode == corvane::app::Mode::SelfTest)
      return corvane::app::run_selftest_mode(parsed.options);
    if (parsed.mode == corvane::app::Mode::Analyze)
      return corvane::app::run_analyze_mode(parsed.options);
    return corvane::app::run_process_mode(parsed.options);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
