/*
 * Pairs each trigger of a solved flight with the name of its photo copy, then writes the track and
 * trigger texts one by one, turning a failed write into a returned line. A flight without
 * solutions gets neither file and no line.
 */
#include "pipeline/track_files.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "ppk/track_text.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;

std::vector<std::string> write_track_files(const FlightResult& fr, const photos::TagResult* tags,
                                           const fs::path& out_dir, const std::string& name,
                                           const std::string& geoid,
                                           const core::CrsTransform* crs) {
  std::vector<std::string> missing;
  if (fr.solutions.empty()) return missing;
  std::vector<ppk::NamedTrigger> named;
  named.reserve(fr.events.size());
  for (const auto& e : fr.events) named.push_back({&e, {}});
  // The first photo found names the trigger, tagged ones before culled ones. Number, week and time
  // must all agree: times 5e-7 s apart match, 1e-5 s apart do not.
  if (tags)
    for (const auto* list : {&tags->tagged, &tags->culled})
      for (const auto& [copy, ev] : *list)
        for (auto& nt : named)
          if (nt.photo.empty() && nt.event->seq == ev.seq && nt.event->week == ev.week &&
              std::abs(nt.event->time_tow - ev.time_tow) < 1e-6) {
            nt.photo = copy.filename().string();
            break;
          }
  // A folder that cannot be made does not throw here; the writes are still tried and catch their
  // own errors.
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  // The text is built inside the try, so a formatting error is reported like a disk error.
  const auto write = [&](const std::string& file, const auto& make) {
    try {
      core::write_file_atomic(core::unique_path(out_dir / file), make());
    } catch (const std::exception& e) {
      core::logger("pipeline.track")->warn("{}: {} not written: {}", name, file, e.what());
      missing.push_back(fmt::format("{}: {} not written: {}", name, file, e.what()));
    }
  };
  write(name + "_track.txt", [&] { return ppk::track_text(fr.solutions, name); });
  if (!named.empty())
    write(name + "_triggers.txt", [&] { return ppk::triggers_text(named, name, geoid, crs); });
  return missing;
}

}  // namespace corvane::pipeline
