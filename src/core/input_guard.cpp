/*
 * Keeps a process-wide count of input files in one map under one mutex. A guard adds its resolved
 * paths when built and takes them off when destroyed; is_job_input looks up a path resolved the
 * same way, and refuse_job_input turns a hit into an exception.
 */
#include "core/input_guard.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/error.h"
#include "core/output_rules.h"

namespace corvane::core {

namespace fs = std::filesystem;

namespace {

std::mutex& guard_mutex() {
  static std::mutex m;
  return m;
}

// Canonical path -> number of live guards holding it.
std::map<fs::path, int>& registry() {
  static std::map<fs::path, int> r;
  return r;
}

}  // namespace

InputGuard::InputGuard(const std::vector<fs::path>& inputs) {
  registered_.reserve(inputs.size());
  for (const auto& p : inputs) registered_.push_back(resolved_path(p));
  std::lock_guard lock(guard_mutex());
  for (const auto& c : registered_) ++registry()[c];
}

InputGuard::~InputGuard() {
  std::lock_guard lock(guard_mutex());
  auto& r = registry();
  // Uses the paths resolved at construction, so a link changed since then cannot unbalance the
  // counts.
  for (const auto& c : registered_) {
    auto it = r.find(c);
    if (it != r.end() && --it->second <= 0) r.erase(it);
  }
}

bool is_job_input(const fs::path& path) {
  {
    std::lock_guard lock(guard_mutex());
    // Without live guards the file system is not touched; resolving happens outside the lock.
    if (registry().empty()) return false;
  }
  const fs::path c = resolved_path(path);
  std::lock_guard lock(guard_mutex());
  return registry().count(c) > 0;
}

void refuse_job_input(const fs::path& path) {
  if (is_job_input(path))
    throw corvane::Error(
        fmt::format("refusing to replace {}: it is an input of this job", path.string()));
}

}  // namespace corvane::core
