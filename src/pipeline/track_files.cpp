#include "pipeline/track_files.h"

#include <cmath>
#include <vector>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "ppk/track_text.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;

void write_track_files(const FlightResult& fr, const photos::TagResult* tags,
                       const fs::path& out_dir, const std::string& name) {
  if (fr.solutions.empty()) return;
  std::vector<ppk::NamedTrigger> named;
  named.reserve(fr.events.size());
  for (const auto& e : fr.events) named.push_back({&e, {}});
  if (tags)
    for (const auto* list : {&tags->tagged, &tags->culled})
      for (const auto& [copy, ev] : *list)
        for (auto& nt : named)
          if (nt.photo.empty() && nt.event->seq == ev.seq && nt.event->week == ev.week &&
              std::abs(nt.event->time_tow - ev.time_tow) < 1e-6) {
            nt.photo = copy.filename().string();
            break;
          }
  try {
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    core::write_file_atomic(core::unique_path(out_dir / (name + "_track.txt")),
                            ppk::track_text(fr.solutions, name));
    if (!named.empty())
      core::write_file_atomic(core::unique_path(out_dir / (name + "_triggers.txt")),
                              ppk::triggers_text(named, name));
  } catch (const std::exception& e) {
    core::logger("pipeline.track")->warn("{}: track files not written: {}", name, e.what());
  }
}

}  // namespace corvane::pipeline
