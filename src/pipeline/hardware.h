// Hardware detection: one description of the machine and the pool sizes derived from it.
//
// detect() probes once per process (and again when forced) and publishes an immutable snapshot
// atomically: concurrent readers always see a complete snapshot; two concurrent first probes give
// equal snapshots. Nothing here blocks longer than the 2 s time-out of a sysctl query (macOS).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::pipeline {

struct HardwareInfo {
  std::string system;   // "Linux", "Darwin", "Windows", ...
  std::string machine;  // "x86_64", "arm64", ...
  bool is_apple_silicon = false;
  int cpu_count = 4;  // logical processors, 4 when unknown
  int physical_cores = 2;
  double total_mem_gb = 0.0;  // GiB, 0 when unknown
  std::string device;         // "cuda", "mps", "cpu" or the CPU fallback label

  bool is_mac() const { return system == "Darwin"; }
  bool is_windows() const { return system == "Windows"; }
  bool has_gpu() const { return device == "mps" || device == "cuda"; }

  // Threads for I/O-bound work: max(4, min(16, cpu_count + 2)).
  int io_workers() const;
  // Threads for CPU-bound work: max(1, cpu_count).
  int compute_workers() const;
  // Accelerated image batch: 8 on "mps", 32 on "cuda", 16 otherwise.
  int gpu_batch() const;
};

// What the probe reads from the machine; tests replace any of it.
struct ProbeSources {
  std::string system;
  std::string machine;
  std::optional<int> logical_cpus;
  // sysctl -n KEY as an integer (macOS only), absent on any failure.
  std::function<std::optional<long long>(const std::string& key)> sysctl;
  // Total physical memory from GlobalMemoryStatusEx (Windows only), absent when the call fails.
  std::function<std::optional<unsigned long long>()> windows_total_memory;
  std::filesystem::path meminfo_path = "/proc/meminfo";
  std::function<std::string()> device_label;
};

// The sources of this machine.
ProbeSources machine_sources();

// Builds a HardwareInfo from the given sources and logs the INFO summary line.
HardwareInfo probe(const ProbeSources& sources);

// The cached snapshot; probed on first use and whenever force is true.
HardwareInfo detect(bool force = false);

int io_workers();
int gpu_batch();

// "sysctl -n KEY" with a 2 s time-out, error output discarded, read as a trimmed integer.
std::optional<long long> sysctl_int(const std::string& key);

}  // namespace corvane::pipeline
