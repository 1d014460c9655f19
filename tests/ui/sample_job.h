// The sample survey (three flights, one base, photos) as a processing job, and checks for what a
// job may leave behind.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/atomic_file.h"
#include "pipeline/job.h"
#include "selftest/sample_survey.h"

namespace corvane::test {

inline pipeline::MultiJob sample_job(const selftest::SampleSurvey& s,
                                     const std::filesystem::path& out) {
  pipeline::MultiJob job;
  for (const auto& f : s.flights) {
    pipeline::FlightSpec spec;
    spec.name = f.name;
    spec.rover_obs = f.rover_obs;
    spec.base_obs = s.base_obs;
    spec.base_marker_ecef = s.scenario.base_pos;
    spec.mrk_files = {f.mrk};
    spec.photos = f.photos;
    job.flights.push_back(spec);
  }
  job.nav_files = {s.nav};
  job.output_dir = out;
  job.project_name = "Sample";
  job.engine.systems = "G";
  job.ortho_preview = false;
  job.hardware.cpu_count = 2;
  job.hardware.io_workers = 2;
  return job;
}

// Processes whose parent is this process (Linux /proc).
inline std::vector<long> child_processes() {
  std::vector<long> out;
  const long self = static_cast<long>(::getpid());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command may hold spaces, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    std::istringstream rest(line.substr(close + 1));
    rest >> state >> ppid;
    if (ppid == self && state != 'Z') out.push_back(std::stol(name));
    if (ppid == self && state == 'Z') out.push_back(-std::stol(name));  // unreaped
  }
  return out;
}

// Files under `root` with this program's temporary names (half-written deliverables).
inline std::vector<std::filesystem::path> half_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
    if (core::is_temporary_name(e.path().filename().string())) out.push_back(e.path());
  return out;
}

// Photo copies written under `root`.
inline std::size_t jpeg_count(const std::filesystem::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
    auto ext = e.path().extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e.is_regular_file() && ext == ".jpg") ++n;
  }
  return n;
}

}  // namespace corvane::test
