#include "ui/desktop.h"

#include <iostream>

namespace corvane::ui {

int run_desktop(int, char**) {
  // The main window is not part of this build yet: say so instead of opening an empty window.
  std::cerr << "the desktop window is not available yet in this build; use --process FOLDER or "
               "--selftest\n";
  return 1;
}

}  // namespace corvane::ui
