// Part of the platform layer (implemented in platform.cpp): what the program's console is.
#pragma once

namespace corvane::core::platform {

// True when standard output is an interactive terminal (not a file or a pipe). On Windows the
// console is also switched to understand the cursor escapes of a multi-line progress display.
bool stdout_is_terminal();

}  // namespace corvane::core::platform
