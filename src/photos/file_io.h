// File helpers of the photo module: whole-file reads and deliverables written under a temporary
// name in their destination folder, renamed into place only when complete.
//
// Errors throw corvane::Error naming the file; a failed write removes its temporary file. Safe to
// call from several threads at once on different destinations.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::photos {

// The whole file as bytes.
std::string _read_all(const std::filesystem::path& path);

// Writes `bytes` to a temporary file beside `dst`, then renames it to `dst`.
void _write_atomic(const std::filesystem::path& dst, std::string_view bytes);

// Copies `src` to `dst` through a temporary file beside `dst`, with permission bits and
// modification time.
void _copy_atomic(const std::filesystem::path& src, const std::filesystem::path& dst);

// Copies permission bits and modification time; failures are ignored.
void _copy_file_attributes(const std::filesystem::path& src, const std::filesystem::path& dst);

// Whether both paths name one existing file.
bool _same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Sets up the EXIF/XMP library once per process (silenced library log, thread-safe XMP parser).
void _exiv2_setup();

}  // namespace corvane::photos
