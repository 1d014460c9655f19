// Logging: one named spdlog logger per module, configured in one place.
//
// Headless modes (batch, self-test, worker children) log warnings and errors only, as the bare
// message text on standard error. The desktop mode logs from INFO up with the line format
// "2024-05-01 12:00:00,123 INFO    ppk.engine: message".
// Thread-safety: logger() and the configure functions may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace corvane::core {

// The logger of a module (for example "ppk.engine", "rinex.obs"); created on first use with the
// current configuration.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// Warnings and errors only, bare message text on standard error. This is also the state before any
// configure call.
void configure_headless_logging();

// INFO and up with the desktop line format, on standard error.
void configure_desktop_logging();

}  // namespace corvane::core
