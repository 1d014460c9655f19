// Desktop start: the Qt application, splash and main window.
#pragma once

namespace corvane::ui {

// Runs the desktop application and returns the exit status of its event loop.
int run_desktop(int argc, char** argv);

}  // namespace corvane::ui
