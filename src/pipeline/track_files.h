// The track stage: a flight's merged track and its positioned triggers as text files
// ("<flight>_track.txt", "<flight>_triggers.txt") in the folder of its photo copies, each under a
// free name and written atomically. Each file is written on its own: one that cannot be written is
// returned as a line naming it and the reason (the job lists it as missing), the other is still
// written. Runs on the pipeline's thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/crs.h"
#include "photos/tagger.h"
#include "pipeline/job.h"

namespace corvane::pipeline {

// `tags`: the flight's tagging result (photo names of the triggers), or null without photos.
// `geoid`: the name of the geoid of the triggers' orthometric heights, empty when ellipsoidal.
std::vector<std::string> write_track_files(const FlightResult& flight,
                                           const photos::TagResult* tags,
                                           const std::filesystem::path& out_dir,
                                           const std::string& name, const std::string& geoid = {},
                                           const core::CrsTransform* crs = nullptr);

}  // namespace corvane::pipeline
