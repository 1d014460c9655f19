// Writing a file under a temporary name in its destination folder and renaming it into place, so
// that a crash or a full disk never leaves a half file that looks finished.
//
// The temporary name is one that does not exist yet, so a stray "*.tmp" that happens to be a hard
// link to some input is never truncated. Throws corvane::Error naming the file when writing or
// renaming fails (the temporary file is removed). Safe from any thread for distinct targets.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>

namespace corvane::lidar {

void write_atomically(const std::filesystem::path& target,
                      const std::function<void(std::ostream&)>& fill);

}  // namespace corvane::lidar
