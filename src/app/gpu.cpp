/*
 * Answers the accelerator questions from one shared state whose device is never set, so device()
 * is absent, has_gpu() is false and backend_label() gives the CPU label.
 */
#include "app/gpu.h"

#include <mutex>

#include "core/log.h"

namespace corvane::app::gpu {

namespace {

struct AcceleratorState {
  std::optional<std::string> device;  // absent: no tensor library in this build
};

const AcceleratorState& state() {
  // Keeps the log line to one per process, even when threads ask together.
  static std::once_flag once;
  static AcceleratorState s;
  std::call_once(once, [] {
    core::logger("app.gpu")->info("GPU tensor library not installed; image math uses the CPU path");
  });
  return s;
}

}  // namespace

std::optional<std::string> device() {
  return state().device;
}

bool has_gpu() {
  const auto& d = state().device;
  return d && (*d == "cuda" || *d == "mps");
}

std::string backend_label() {
  const auto& d = state().device;
  return d ? *d : std::string(CPU_FALLBACK_LABEL);
}

}  // namespace corvane::app::gpu
