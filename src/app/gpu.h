// Accelerator probe for the accelerated image math (blur scoring).
//
// This build carries no GPU tensor library binding, so the probe always reports that the library
// is absent and callers take the CPU path. The probe runs once per process (thread-safe) and logs
// its finding at INFO.
#pragma once

#include <optional>
#include <string>

namespace corvane::app::gpu {

// Label of the plain CPU path when no accelerator library is present.
inline constexpr const char* CPU_FALLBACK_LABEL = "cpu (no GPU library)";

// "cuda", "mps", "cpu", or absent when the tensor library is not installed.
std::optional<std::string> device();
// True only for "cuda" or "mps".
bool has_gpu();
// The device text, or CPU_FALLBACK_LABEL without the library.
std::string backend_label();

}  // namespace corvane::app::gpu
