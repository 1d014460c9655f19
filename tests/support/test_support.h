// Helpers shared by the test suites: where the real recordings are, temporary folders, small files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

// Folder of the public recordings (../shared/data beside the repository, or $CORVANE_SHARED_DATA).
// Absent when neither exists.
std::optional<std::filesystem::path> shared_data_dir();

// Folder of the small hand-written fixtures under tests/fixtures.
std::filesystem::path fixtures_dir();

// Path of the built corvane executable.
std::filesystem::path corvane_exe();
// Path of the test worker program, whose worker task "echo" sends its input back.
std::filesystem::path test_worker_exe();

// A fresh empty folder, removed with everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);

// Keys of the catalogue rows whose Turkish wording shows up in `text`: a row counts when a stretch
// of its Turkish text between placeholders, at least 16 bytes long and not also in its English
// text, occurs in `text` (shorter words like "Rapor" may be parts of other texts). Empty for an
// output free of Turkish catalogue text.
std::vector<std::string> turkish_catalogue_keys_in(std::string_view text);

// Whether `text` holds a letter of the Turkish alphabet that English never uses (ç ğ ı İ ö ş ü).
bool has_turkish_letters(std::string_view text);

}  // namespace corvane::test

// Skips the current test with a message when the shared recordings are not there;
// otherwise binds `data_dir` to their folder.
#define CORVANE_REQUIRE_REALDATA(data_dir)                                \
  auto data_dir##_opt = ::corvane::test::shared_data_dir();               \
  if (!data_dir##_opt)                                                    \
    GTEST_SKIP() << "shared GNSS recordings not found (../shared/data); " \
                    "set CORVANE_SHARED_DATA to run this test";           \
  const std::filesystem::path data_dir = *data_dir##_opt
