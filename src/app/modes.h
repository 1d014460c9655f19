// The headless modes of the executable. Each returns the process exit status; an error that
// escapes is reported by the entry with status 1.
#pragma once

#include "app/cli.h"

namespace corvane::app {

// --selftest: 0 passed, 1 failed.
int run_selftest_mode(const CliOptions& options);
// --process FOLDER: 0 finished, 2 no flight found.
int run_process_mode(const CliOptions& options);

}  // namespace corvane::app
