// The updater: asks the update service whether a newer version exists, downloads the installer
// into a private folder, verifies it and starts it. No Qt, so every step is testable headless.
//
// Safety rules kept by every operation: only https:// addresses are used (no redirects); a version
// is installed only when it is numerically newer than the running one, whatever the server says;
// an installer is started only after its SHA-256 digest matched the announced one (and its
// publisher signature, where the system can check one); a download longer than the announced size
// is aborted; a partial file is never left behind; the installer gets an argument list, never a
// shell command line. With no update service configured, nothing is sent.
// Thread-safety: free functions without shared state; the network calls may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/http.h"

namespace corvane::update {

inline constexpr std::size_t DOWNLOAD_CHUNK = 262144;
inline constexpr double CHECK_TIMEOUT_S = 12.0;
inline constexpr double DOWNLOAD_TIMEOUT_S = 30.0;
inline constexpr const char* DOWNLOAD_DIR_NAME = "Corvane_guncelleme";
inline constexpr const char* FALLBACK_INSTALLER = "Corvane_Setup.exe";
inline constexpr const char* PARTIAL_SUFFIX = ".indiriliyor";
inline constexpr const char* CHECK_PATH = "/api/v1/product/update-check";
inline constexpr const char* PRODUCT = "corvane";
// An installer whose size the server did not announce may not grow beyond this.
inline constexpr std::uint64_t MAX_UNANNOUNCED_BYTES = 1ull << 30;

// Reason codes of a check that could not be made (besides the server's own codes).
inline constexpr const char* REASON_NOT_CONFIGURED = "not_configured";  // no service address
inline constexpr const char* REASON_REFUSED = "refused";                // not an https:// address
inline constexpr const char* REASON_NETWORK = "network";
inline constexpr const char* REASON_SERVER = "server";

struct UpdateInfo {
  bool available = false;
  std::string latest;
  std::string current;
  std::string url;
  std::string notes;
  std::string reason;  // empty or "ok": nothing to report; else an error code
  std::string sha256;
  std::uint64_t size = 0;  // 0 when unknown
  std::string message;     // the failure's text when `reason` is an error code (for the user)

  bool failed() const { return !reason.empty() && reason != "ok"; }
};

// The running program's version.
std::string running_version();

// The platform identifier sent with the check: "win32", "darwin", else the system's lower-case
// name ("linux").
std::string platform_id();

// Numeric comparison of the digit groups of two version texts (zeros pad the shorter one).
bool is_newer(std::string_view latest, std::string_view current);

// Asks `base` + CHECK_PATH. Never throws: a failure gives an answer that is not available, with
// `reason` set to its code, `message` to its text and `current` to `version`.
UpdateInfo check_for_update(const std::string& base, const std::string& version,
                            const core::http::Options& http = {});

// The decision of the update paths: whether the answer offers an installer worth fetching
// (available, with an address, newer than the running version). The running version is used
// when the answer's `current` is empty or claims something older, so no downgrade is possible.
bool offers_newer(const UpdateInfo& info, const std::string& running);

// A fresh private folder for one download: "Corvane_guncelleme-XXXXXX" in the temporary folder,
// mode 0700 and owned by this user. Throws corvane::Error when it cannot be made.
std::filesystem::path download_dir();

// An absolute http(s) address is kept; anything else is a path resolved against `base`.
std::string resolve_url(std::string_view base, std::string_view address);

// The installer's file name from the address's last path component, reduced to [A-Za-z0-9._-]
// (no leading dots); FALLBACK_INSTALLER when nothing usable is left.
std::string file_name_for(std::string_view address);

// Whether an installer of this name is meant for the running system.
bool installer_matches_platform(std::string_view file_name);

// Lower-case hexadecimal SHA-256 of a file; throws corvane::Error when it cannot be read.
std::string sha256_of(const std::filesystem::path& path);

// Streams `url` to `dest` through "<dest>.indiriliyor", renamed into place when complete.
// `progress` (done, total; total 0 when unknown) may answer false to cancel. `announced_size` > 0
// caps the download at that many bytes (a longer answer is aborted); 0 caps it at
// MAX_UNANNOUNCED_BYTES. Throws corvane::Error on any failure, after removing the partial file.
using DownloadProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;
std::filesystem::path download(const std::string& url, const std::filesystem::path& dest,
                               const DownloadProgress& progress, std::uint64_t announced_size,
                               double timeout_s = DOWNLOAD_TIMEOUT_S,
                               const core::http::Options& http = {});

// True only when `expected` is not empty and equals the file's digest (blanks and letter case of
// `expected` ignored), and the publisher signature, where the system can check one, is valid.
bool verify(const std::filesystem::path& path, std::string_view expected);

// Starts the installer (silent: Windows elevation prompt and silent mode; elsewhere the same as
// not silent: the desktop's handler opens it). False when it could not be started.
bool launch_installer(const std::filesystem::path& path, bool silent = false);

// Whether this system has the silent install chain (Windows); elsewhere the program only tells
// the user that a new version exists.
bool silent_install_supported();

}  // namespace corvane::update
