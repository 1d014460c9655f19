// Atomic file writes for every deliverable: the bytes go to a hidden temporary name in the
// destination folder, are flushed to the storage device, and the file is renamed into place only
// when complete. A crash or a full disk never leaves a half file under the final name.
//
// An existing destination is never replaced unless Existing::Replace is passed: deliverables pick
// their name through unique_path first; even with Replace, a file that the running job reads
// (core/input_guard.h) is refused. Failures remove the temporary file and throw
// corvane::Error naming the destination; an exception thrown by a caller's fill callback (for
// example corvane::Cancelled) also removes it and propagates unchanged. Safe to call from several
// threads for different destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>

#include "core/platform.h"

namespace corvane::core {

enum class Existing { Refuse, Replace };

// Synced: data and folder entry are flushed to the storage device before the call returns.
// Deferred: left to the system's write-back, for copies that can be made again from sources that
// are never touched; a crash of the program still leaves no half file under the final name, but
// a power cut may lose or truncate the latest copies.
enum class Durability { Synced, Deferred };

// Writes `bytes` to `dest`; returns `dest`.
std::filesystem::path write_file_atomic(const std::filesystem::path& dest, std::string_view bytes,
                                        Existing existing = Existing::Refuse,
                                        Durability durability = Durability::Synced);

// Lets `fill` stream the content into `dest` (a binary stream imbued with the classic locale, so
// numbers written with << use a point and no grouping); returns `dest`.
std::filesystem::path write_file_atomic(const std::filesystem::path& dest,
                                        const std::function<void(std::ostream&)>& fill,
                                        Existing existing = Existing::Refuse);

// Copies the file `src` to `dest` through a temporary name; `src` is only read.
std::filesystem::path copy_file_atomic(const std::filesystem::path& src,
                                       const std::filesystem::path& dest,
                                       Existing existing = Existing::Refuse,
                                       Durability durability = Durability::Synced);

// Writes `head`, then the bytes of the open file `tail` from `tail_offset` to its end (copied
// inside the kernel where the system allows, never through this process's memory as a whole).
// Throws corvane::Error when `tail` is shorter than `tail_offset` or cannot be read.
std::filesystem::path write_file_atomic(const std::filesystem::path& dest, std::string_view head,
                                        const platform::ReadOnlyFile& tail,
                                        std::uint64_t tail_offset,
                                        Existing existing = Existing::Refuse,
                                        Durability durability = Durability::Synced);

// Temporary names are "." + the destination's file name + ".corvane-" + 14 lower-case hex digits +
// ".part". True when `file_name` (a bare name, no folder) has exactly that form.
bool is_temporary_name(std::string_view file_name);

// Removes the temporary files in `folder` (not its subfolders) that carry this program's temporary
// name and were last written before `before`: they are left by a job that was killed before it
// could clean up. Other files, however similar their names, are never touched. A missing folder
// counts as empty; a file that cannot be removed is logged and passed over. Returns the number
// removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::filesystem::file_time_type before);

}  // namespace corvane::core
