// The desktop window as a loadable module: the only way into Qt, so that the corvane executable
// (batch runs, self-test and every worker process it starts as itself) never loads it.
#include "ui/desktop.h"

#if defined(_WIN32)
#define CORVANE_MODULE_EXPORT __declspec(dllexport)
#else
#define CORVANE_MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" CORVANE_MODULE_EXPORT int corvane_desktop_main(int argc, char** argv) {
  return corvane::ui::run_desktop(argc, argv);
}
