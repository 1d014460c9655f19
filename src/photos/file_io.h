// File helpers of the photo module: whole-file reads, copied file attributes, and the one-time
// set-up of the EXIF/XMP library. Errors throw corvane::Error naming the file. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::photos {

// The whole file as bytes.
std::string _read_all(const std::filesystem::path& path);

// Copies permission bits and the access and modification times; failures are ignored.
void _copy_file_attributes(const std::filesystem::path& src, const std::filesystem::path& dst);

// Whether both paths name one existing file.
bool _same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Sets up the EXIF/XMP library once per process (silenced library log, thread-safe XMP parser).
void _exiv2_setup();

}  // namespace corvane::photos
