// The track stage: a flight's merged track and its positioned triggers as text files
// ("<flight>_track.txt", "<flight>_triggers.txt") in the folder of its photo copies, each under a
// free name and written atomically. An optional output: a failure is logged as a warning and the
// job goes on. Runs on the pipeline's thread.
#pragma once

#include <filesystem>
#include <string>

#include "photos/tagger.h"
#include "pipeline/job.h"

namespace corvane::pipeline {

// `tags`: the flight's tagging result (photo names of the triggers), or null without photos.
void write_track_files(const FlightResult& flight, const photos::TagResult* tags,
                       const std::filesystem::path& out_dir, const std::string& name);

}  // namespace corvane::pipeline
