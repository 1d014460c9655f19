#include "app/modes.h"

#include "core/error.h"

namespace corvane::app {

// The self-test and batch flows need the processing pipeline; until it is part of this build they
// fail clearly instead of pretending to succeed.
int run_selftest_mode(const CliOptions&) {
  throw corvane::Error("--selftest is not available yet in this build");
}

int run_process_mode(const CliOptions&) {
  throw corvane::Error("--process is not available yet in this build");
}

}  // namespace corvane::app
