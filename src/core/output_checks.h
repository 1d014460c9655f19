// Checks on the output side made before a job writes its deliverables, so that a job that cannot
// deliver says so at once instead of running to the end and failing file by file.
//
// check_output_folder creates the folder (with its parents) and writes and removes one small
// hidden probe file in it; it throws corvane::Error "cannot use output folder <folder>: <reason>"
// (the system's reason, or "not a folder") and leaves nothing behind but the created folders.
// Sizes are bytes. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvane::core {

void check_output_folder(const std::filesystem::path& folder);

// Bytes that copies of `files` need: their summed sizes plus a 5 % margin for the added tags and
// the file system's own overhead. Files whose size cannot be read count as empty.
std::uint64_t copies_need_bytes(const std::vector<std::filesystem::path>& files);

// Whether `free` bytes are short of `need` (unknown free space is never short).
bool space_is_short(std::optional<std::uint64_t> free, std::uint64_t need);

}  // namespace corvane::core
