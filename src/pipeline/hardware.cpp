/*
 * Describes the machine from a set of replaceable sources and turns that into thread and batch
 * sizes. machine_sources binds the sources to the platform layer, probe reads them into a
 * HardwareInfo with a fallback for an absent count, memory size or device label, and detect keeps
 * the result behind one atomic pointer for the process. The free io_workers and gpu_batch go
 * through detect, so whichever runs first may pay for the whole probe.
 */
#include "pipeline/hardware.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "core/log.h"
#include "core/platform.h"
#include "photos/gpu.h"

namespace corvane::pipeline {

int HardwareInfo::io_workers() const {
  // The floor wins on small machines and the cap on large ones: 1 processor gives 4 threads, 8
  // give 10, 32 give 16.
  return std::max(4, std::min(16, cpu_count + 2));
}
int HardwareInfo::compute_workers() const {
  return std::max(1, cpu_count);
}
int HardwareInfo::gpu_batch() const {
  if (device == "mps") return 8;
  if (device == "cuda") return 32;
  return 16;
}

std::optional<long long> sysctl_int(const std::string& key) {
  auto out = core::platform::run_command({"sysctl", "-n", key}, 2.0);
  if (!out) return std::nullopt;
  std::string s = *out;
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  s = s.substr(b, e - b + 1);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole trimmed text: "12abc" or a value too large for long long counts
  // as absent, never as a partial result.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

ProbeSources machine_sources() {
  ProbeSources src;
  src.system = core::platform::system_name();
  src.machine = core::platform::machine_name();
  src.logical_cpus = core::platform::logical_cpu_count();
  src.sysctl = sysctl_int;
  src.windows_total_memory = []() -> std::optional<unsigned long long> {
    auto b = core::platform::total_memory_bytes();
    if (!b) return std::nullopt;
    return static_cast<unsigned long long>(*b);
  };
  src.device_label = [] { return photos::gpu_backend_label(); };
  return src;
}

HardwareInfo probe(const ProbeSources& src) {
  HardwareInfo hw;
  hw.system = src.system;
  hw.machine = src.machine;
  const bool mac = hw.system == "Darwin";
  hw.is_apple_silicon = mac && hw.machine == "arm64";
  hw.cpu_count = src.logical_cpus.value_or(4);

  if (mac) {
    // Calling an empty std::function throws, so an unset source is tested for first and then acts
    // like a failed query.
    auto phys = src.sysctl ? src.sysctl("hw.physicalcpu") : std::nullopt;
    hw.physical_cores = phys ? static_cast<int>(*phys) : hw.cpu_count;
  } else {
    // No physical count is read here, so two threads per core are assumed: 8 logical give 4, and 1
    // gives 1 instead of 0.
    hw.physical_cores = std::max(1, hw.cpu_count / 2);
  }

  if (mac) {
    auto bytes = src.sysctl ? src.sysctl("hw.memsize") : std::nullopt;
    hw.total_mem_gb = bytes ? static_cast<double>(*bytes) / 1073741824.0 : 0.0;
  } else if (hw.system == "Windows") {
    auto bytes = src.windows_total_memory ? src.windows_total_memory() : std::nullopt;
    hw.total_mem_gb = bytes ? static_cast<double>(*bytes) / 1073741824.0 : 0.0;
  } else {
    auto bytes = core::platform::meminfo_total_bytes(src.meminfo_path);
    hw.total_mem_gb = bytes ? static_cast<double>(*bytes) / 1073741824.0 : 0.0;
  }

  try {
    // A label source that throws costs only the accelerator; the rest of the description is kept.
    hw.device = src.device_label ? src.device_label() : std::string(photos::CPU_FALLBACK_LABEL);
  } catch (const std::exception& e) {
    core::logger("pipeline.hardware")->warn("accelerator probe failed: {}", e.what());
    hw.device = photos::CPU_FALLBACK_LABEL;
  }

  core::logger("pipeline.hardware")
      ->info("hardware: {} {} | {} cores ({} phys) | {:.0f} GB RAM | {}", hw.system, hw.machine,
             hw.cpu_count, hw.physical_cores, hw.total_mem_gb, hw.device);
  return hw;
}

namespace {
std::atomic<std::shared_ptr<const HardwareInfo>>& snapshot() {
  static std::atomic<std::shared_ptr<const HardwareInfo>> s;
  return s;
}
}  // namespace

HardwareInfo detect(bool force) {
  if (!force) {
    if (auto cur = snapshot().load()) return *cur;
  }
  // Probing holds no lock, so two first callers may both probe; each returns its own result and
  // the later store stays.
  auto fresh = std::make_shared<const HardwareInfo>(probe(machine_sources()));
  snapshot().store(fresh);
  return *fresh;
}

int io_workers() {
  return detect().io_workers();
}
int gpu_batch() {
  return detect().gpu_batch();
}

}  // namespace corvane::pipeline
