// Where results go and how they are named: the common parent of the input folders, the default
// output folder under it, whether a chosen output location is usable, a free file name that never
// overwrites an existing file, and whether an output folder would mix with the inputs.
//
// The path logic works on the path text itself, so Windows paths ("D:/Flights", "E:\\out",
// "\\\\server\\share\\x") are understood on every system; "/" and, on Windows-shaped paths, "\\"
// separate components, and drive letters and components of Windows-shaped paths compare without
// regard to case. Questions to the file system go through FileSystemQueries (the real one, or a
// fake in tests). No rule throws; every outcome is one of the documented values. The functions
// are safe from any thread, except that one `reserved` set must not be used by two threads at once
// (PathReservations is the shared form).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

inline constexpr std::string_view OUTPUT_DIRNAME = "Corvane";

// The usability verdict: usable, or kind "drive" (name: the missing drive such as "E:") or
// "folder" (name: the path exactly as passed in).
struct OutputDirVerdict {
  bool usable = true;
  std::string kind;
  std::string name;
  friend bool operator==(const OutputDirVerdict&, const OutputDirVerdict&) = default;
};

class FileSystemQueries {
 public:
  virtual ~FileSystemQueries() = default;
  // Whether an entry of this name exists (a link counts even when its target is gone).
  virtual bool exists(const std::filesystem::path& p) const = 0;
  virtual bool is_directory(const std::filesystem::path& p) const = 0;
  // Whether this process may create entries in the folder.
  virtual bool can_write_into(const std::filesystem::path& dir) const = 0;
};

// Asks the operating system; writability is tried by creating and removing a probe folder.
const FileSystemQueries& real_file_system();

// No folders: absent. One: that folder. Several: their longest common leading path, component by
// component; the first folder when they share nothing (different drives, absolute and relative).
std::optional<std::filesystem::path> input_root(
    const std::vector<std::filesystem::path>& scan_roots);

// input_root joined with OUTPUT_DIRNAME; absent without input folders.
std::optional<std::filesystem::path> default_output_dir(
    const std::vector<std::filesystem::path>& scan_roots);

// Usable when the drive exists and the nearest existing entry on the way to the root is a
// writable folder (the path itself need not exist). An empty path is not usable ("folder", "").
OutputDirVerdict check_output_dir(const std::filesystem::path& path,
                                  const FileSystemQueries& fsq = real_file_system());

// `path` when it neither exists nor is reserved, else "stem_N.ext" for N = 2, 3, ... in the same
// folder. A given `reserved` set receives the answer, so that files of one run that would get the
// same name do not collide before any of them is written.
std::filesystem::path unique_path(const std::filesystem::path& path,
                                  std::set<std::filesystem::path>* reserved = nullptr,
                                  const FileSystemQueries& fsq = real_file_system());

// A reserved set shared by the workers of one run: claim() is unique_path under a lock, so
// parallel writers never pick the same free name.
class PathReservations {
 public:
  explicit PathReservations(const FileSystemQueries& fsq = real_file_system()) : fsq_(fsq) {}
  std::filesystem::path claim(const std::filesystem::path& path);

 private:
  const FileSystemQueries& fsq_;
  std::mutex mutex_;
  std::set<std::filesystem::path> reserved_;
};

// `p` made absolute, with links and "."/".." resolved as far as the path exists (the rest
// lexically), so that two spellings of one file compare equal. Never throws: a path that cannot be
// resolved comes back lexically normalised.
std::filesystem::path resolved_path(const std::filesystem::path& p) noexcept;

// The file that marks a folder as holding one job's deliverables (created exclusively, so two
// jobs started at once never share a folder).
inline constexpr const char* JOB_MARKER = ".corvane_job";

// Whether `folder` holds deliverables of an earlier job: the job marker or a file named
// "Corvane_*" (report, positions, preview, coverage) directly inside it.
bool holds_job_results(const std::filesystem::path& folder);

// The folder a new job writes into: `chosen` when it is new or holds no earlier job's results,
// else the first free sibling "chosen_2", "chosen_3", ... The folder is created and claimed with
// the job marker. Throws corvane::Error when no folder can be created (the system's reason).
std::filesystem::path claim_output_dir(const std::filesystem::path& chosen);

// The folder for a job's culled photos: the output folder's sibling named after it plus
// "_ayiklanan" ("out/" and "out" name the same sibling); at a drive or file-system root, where no
// sibling exists, the root's "Corvane_ayiklanan".
std::filesystem::path culled_folder(const std::filesystem::path& output_dir);

// The project's name from its folder: the last component of the absolute, normalised path, so
// "." or "dir/" give the folder's real name; "Survey" for a drive or file-system root.
std::string project_name_of(const std::filesystem::path& folder);

// Whether `inner` is `outer` or lies inside it, from the path texts alone ("." and ".." resolved
// lexically).
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The first of `inputs` that is the folder `output` itself or lies inside it, after both are made
// absolute and links resolved; absent when none does. Writing there would mix results with (or
// replace) source files. Pass a flight's output subfolder and its source folders to check one
// flight, or the output folder and all input folders to check the job.
std::optional<std::filesystem::path> output_overlapping_input(
    const std::filesystem::path& output, const std::vector<std::filesystem::path>& inputs);

}  // namespace corvane::core
