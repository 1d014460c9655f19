/*
 * Tests an output folder by really creating, writing, closing and removing a file in it, and does
 * the size arithmetic for the free-space check. Failures of the folder test leave through
 * unusable, which throws with the folder and the reason.
 */
#include "core/output_checks.h"

#include <atomic>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/platform.h"

namespace corvane::core {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void unusable(const fs::path& folder, const std::string& reason) {
  throw Error(fmt::format("cannot use output folder {}: {}", folder.string(), reason));
}

}  // namespace

void check_output_folder(const fs::path& folder) {
  std::error_code ec;
  const auto st = fs::status(folder, ec);
  // When the status cannot be read, this test is passed over and create_directories below supplies
  // the reason.
  if (fs::exists(st) && !fs::is_directory(st)) unusable(folder, "not a folder");
  ec.clear();
  fs::create_directories(folder, ec);
  if (ec) unusable(folder, ec.message());

  // Permission bits alone do not tell: read-only mounts, immutable folders and access lists only
  // show when a file is really created.
  static std::atomic<unsigned> counter{0};
  fs::path probe;
  platform::NewFile file;
  for (int attempt = 0; attempt < 20 && !file.valid(); ++attempt) {
    ec.clear();
    probe = folder / fmt::format(".corvane-probe-{}-{}", platform::process_id(), counter++);
    file = platform::NewFile::create(probe, ec);
    // Only a name already in use is worth another try, with the next counter value; other errors
    // are final.
    if (!file.valid() && ec != std::errc::file_exists) unusable(folder, ec.message());
  }
  if (!file.valid()) unusable(folder, ec.message());
  const char byte = 0;
  std::error_code wec, cec, rec;
  const bool written = file.write(&byte, 1, wec);
  const bool closed = file.close(cec);
  // Removal comes before the results are judged, so a failed write or close does not leave the
  // probe behind.
  fs::remove(probe, rec);
  if (!written) unusable(folder, wec.message());
  if (!closed) unusable(folder, cec.message());
  if (rec) unusable(folder, rec.message());
}

std::uint64_t copies_need_bytes(const std::vector<fs::path>& files) {
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    std::error_code ec;
    const auto n = fs::file_size(f, ec);
    if (!ec) sum += static_cast<std::uint64_t>(n);
  }
  // Integer division: 1000 bytes give 1050, and a sum below 20 gets no margin.
  return sum + sum / 20;
}

bool space_is_short(std::optional<std::uint64_t> free, std::uint64_t need) {
  return free && need > 0 && *free < need;
}

}  // namespace corvane::core
