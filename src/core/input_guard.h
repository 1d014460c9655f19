// The files a running job reads. While a guard is alive, no deliverable writer may replace one of
// them, whatever output folders the user chose: the writers that replace existing files (atomic
// writes with Existing::Replace) ask is_job_input() first and refuse.
//
// Paths are compared in canonical form (links resolved), so another spelling of an input is still
// the input. Guards nest and may live on several threads; lookups are thread-safe.
#pragma once

#include <filesystem>
#include <vector>

namespace corvane::core {

class InputGuard {
 public:
  explicit InputGuard(const std::vector<std::filesystem::path>& inputs);
  ~InputGuard();
  InputGuard(const InputGuard&) = delete;
  InputGuard& operator=(const InputGuard&) = delete;

 private:
  std::vector<std::filesystem::path> registered_;
};

// True when `path` names a file registered by a live guard.
bool is_job_input(const std::filesystem::path& path);

// Throws corvane::Error naming the file when is_job_input(path).
void refuse_job_input(const std::filesystem::path& path);

}  // namespace corvane::core
