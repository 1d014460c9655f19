// The platform layer: the only place with operating-system specific code (#ifdef branches for
// Windows and macOS; the Linux/POSIX branch is the one built and tested here).
//
// Functions never throw unless stated; queries that cannot be answered return an absent value.
// All functions are safe to call from any thread except bind_missing_std_streams (call it once,
// at start, on the main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::core::platform {

// Binds standard output and standard error, when missing (closed or invalid), to the null
// device opened for writing, so that any later write anywhere in the program is harmless.
// Returns how many streams had to be bound.
int bind_missing_std_streams();

// Absolute path of the running executable.
std::filesystem::path executable_path();

// Memory pages of their own for a large buffer, given back to the system when released (a
// freed heap block may stay with the thread's heap; these never do). `bytes` > 0; nullptr when
// the system refuses. Zero-filled.
void* map_pages(std::size_t bytes);
void unmap_pages(void* p, std::size_t bytes);

// Runs `int symbol(int, char**)` from the loadable module `name` ("name.dll" on Windows,
// "name.so" elsewhere), looked up beside the executable, then in `module_dir_from_bin` relative to
// it (the installed layout; an absolute path is taken as it is); the module stays loaded for the
// rest of the process and its own copy of any static library keeps its own state. Absent, with
// the reason in `why`, when it cannot be found, loaded or has no such entry.
std::optional<int> run_module(const std::string& name, const char* symbol, int argc, char** argv,
                              const std::filesystem::path& module_dir_from_bin, std::string& why);

// The program's "data" and "assets" folders: beside the executable (installed layout), else one
// or two levels up (build tree), else the source tree the program was built from.
std::filesystem::path data_dir();
std::filesystem::path assets_dir();

// Base folder for per-user configuration: %APPDATA% on Windows, ~/Library/Application Support on
// macOS, $XDG_CONFIG_HOME or ~/.config elsewhere.
std::filesystem::path user_config_base();

// Which family of operating systems this build runs on (for rules that differ per system).
enum class SystemKind { Windows, MacOS, Other };
SystemKind system_kind();

// The user's home folder (USERPROFILE on Windows, HOME elsewhere, else the account database);
// empty when it cannot be found.
std::filesystem::path home_dir();

// An environment variable as a path (wide-character API on Windows); absent when unset or empty.
std::optional<std::filesystem::path> env_path(const char* name);

// Free bytes on the volume holding `path` (or its nearest existing ancestor).
std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path& path);

enum class DriveType { Unknown, Fixed, Removable, Network, Optical, Ram };
DriveType drive_type(const std::filesystem::path& path);

// Total physical memory: GlobalMemoryStatusEx on Windows, "sysctl hw.memsize" on macOS,
// /proc/meminfo (MemTotal) elsewhere.
std::optional<std::uint64_t> total_memory_bytes();
// MemTotal of a Linux meminfo file ("MemTotal: <kB> kB"), in bytes; absent when the file or the
// line cannot be read.
std::optional<std::uint64_t> meminfo_total_bytes(const std::filesystem::path& file);
// Logical CPUs available to this process (at least 1).
int cpu_count();

// Opens a file or URL with the desktop's default handler (ShellExecute "open", "open", xdg-open).
// Returns false when the handler could not be started. The target is passed as one argument,
// never through a shell.
bool open_with_default_handler(const std::string& target);

// Starts an installer. Windows: silent asks for elevation (shell verb "runas") and passes "/S";
// otherwise the installer is opened with the default handler. Elsewhere it is opened with the
// default handler ("open", "xdg-open") as one argument, never through a shell. Returns false when
// it could not be started (a declined elevation prompt included).
bool start_installer(const std::filesystem::path& installer, bool silent = false);

// Publisher signature of a downloaded file where the system offers a check (Authenticode through
// WinVerifyTrust on Windows); Unsupported elsewhere.
enum class SignatureCheck { Valid, Invalid, Unsupported };
SignatureCheck verify_publisher_signature(const std::filesystem::path& file);

// Creates a fresh folder in `parent` named `prefix` + a random part, readable by this user only
// (mode 0700, owner checked after creation). Throws corvane::Error when it cannot.
std::filesystem::path make_private_dir(const std::filesystem::path& parent,
                                       const std::string& prefix);

// The worker side of a child process: all of `size` bytes to this process's standard output, and
// exactly `size` bytes from its standard input. False when the pipe is broken or ends early.
bool write_std_output(const void* data, std::size_t size);
bool read_std_input(void* data, std::size_t size);

// A child process of this same executable, started fresh (not forked from a running program
// state), with pipes on its standard input and output. The child's standard error is inherited.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills and reaps a child that is still running
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `exe` with `args` and the current environment plus `extra_env`. Throws
  // corvane::Error when the process cannot be started.
  static ChildProcess start(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& extra_env);

  bool valid() const { return pid_ > 0; }
  long pid() const { return pid_; }

  // Writes all bytes to the child's standard input; false when the pipe is broken.
  bool write_stdin(const void* data, std::size_t size);
  void close_stdin();
  // Reads up to `size` bytes from the child's standard output, waiting at most timeout_ms
  // (negative: wait indefinitely). Returns bytes read, 0 at end of stream, -1 on timeout.
  long read_stdout(void* data, std::size_t size, int timeout_ms);

  // Non-blocking check; the exit status once the child has ended (a signal gives 128 + signo).
  std::optional<int> poll_exit();
  // Waits for the end of the child and returns its exit status.
  int wait();
  // Kills the child (if still running) and reaps it.
  void kill();

 private:
  long pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
};

// Operating system name as the platform reports it ("Linux", "Darwin", "Windows") and the
// processor architecture ("x86_64", "arm64", "AMD64").
std::string system_name();
std::string machine_name();

// The current wall-clock time in the user's time zone as "YYYY-MM-DD HH:MM".
std::string local_time_text();

// Logical processors as the system reports them, absent when it cannot tell (no affinity mask).
std::optional<int> logical_cpu_count();

// Runs a command (no shell; argv[0] looked up in PATH) with its error output discarded and returns
// its standard output, or absent when it cannot start, exits non-zero or exceeds timeout_s.
std::optional<std::string> run_command(const std::vector<std::string>& argv, double timeout_s);

// Whether a process with this id currently exists (used by tests that check for leftovers).
bool process_alive(long pid);

// A file created exclusively for writing (creation fails when the name exists already), the
// building block of the atomic file writes. Closed by the destructor. Not shared across threads.
class ReadOnlyFile;

class NewFile {
 public:
  NewFile() = default;
  ~NewFile();
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Creates `path` for writing; on failure returns an invalid object and sets `ec`
  // (std::errc::file_exists when the name is taken).
  static NewFile create(const std::filesystem::path& path, std::error_code& ec);

  bool valid() const { return handle_ != -1; }
  // Writes all bytes; false (with `ec`) on any failure such as a full disk.
  bool write(const void* data, std::size_t size, std::error_code& ec);
  // Appends exactly `length` bytes of `src` starting at `offset` (the source's own position is
  // not used). Copied inside the kernel where the system offers it, else through a buffer. A
  // source that ends early is a failure (std::errc::io_error).
  bool copy_from(const ReadOnlyFile& src, std::uint64_t offset, std::uint64_t length,
                 std::error_code& ec);
  // Flushes the written data to the storage device (fsync, FlushFileBuffers).
  bool sync(std::error_code& ec);
  // Closes the file; a failure here can still mean lost data, so it is reported.
  bool close(std::error_code& ec);

 private:
  long long handle_ = -1;
};

// A file opened for reading only (never written, locked or truncated). Closed by the destructor.
// Not shared across threads.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Opens `path`; on failure returns an invalid object and sets `ec`.
  static ReadOnlyFile open(const std::filesystem::path& path, std::error_code& ec);

  bool valid() const { return handle_ != -1; }
  // Current size in bytes; absent (with `ec`) on failure.
  std::optional<std::uint64_t> size(std::error_code& ec) const;
  // Reads up to `size` bytes at `offset` and answers how many were read (fewer only at the end
  // of the file), or -1 (with `ec`) on failure.
  long long read_at(void* data, std::size_t size, std::uint64_t offset, std::error_code& ec) const;
  // The system's handle (a descriptor on POSIX), for the platform layer itself.
  long long native_handle() const { return handle_; }

 private:
  void close_handle();
  long long handle_ = -1;
};

// Appends `text` to `path` (created when missing) under an exclusive lock of the file, writing
// `header_if_new` first when the file is empty: concurrent writers never interleave or lose
// lines. False (with `ec`) on failure.
bool append_locked(const std::filesystem::path& path, std::string_view header_if_new,
                   std::string_view text, std::error_code& ec);

// Gives `dst` the access and modification times of `src` (full resolution); false when either
// cannot be read or set.
bool copy_file_times(const std::filesystem::path& src, const std::filesystem::path& dst);

// Writes every pending file change of the system to storage and waits for it (sync); false where
// the system offers no such call. For measurements that must start from a quiet disk.
bool flush_all_file_systems();

// Writes every pending change of the file system holding `path` to storage and waits for it
// (syncfs on Linux, sync elsewhere on POSIX); false when `path` cannot be opened or the call fails.
// Used once after a batch of copies written without a flush each, so that a finished job's files
// survive a power cut.
bool flush_file_system(const std::filesystem::path& path);

// Flushes a folder's entries (for example a rename into it) to the storage device. A no-op that
// answers true where the system offers no such call.
bool sync_directory(const std::filesystem::path& dir);

// Renames `from` to `to` only when `to` does not exist (std::errc::file_exists otherwise), in one
// step where the file system allows it.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// ---- process lifetime

// This process's id.
long process_id();

// Whether a failed write means the output has no room left: a full disk, an exhausted quota, or
// the process's file size limit.
bool is_out_of_space(const std::error_code& ec);

// From this call on, an interrupt or termination request (SIGINT, SIGTERM; a console break on
// Windows) no longer ends the process at once: it is recorded, and the program stops its work at
// its next checkpoint and ends with status 128 + the signal's number. A second request ends the
// process at once, as usual. Call once, on the main thread, before work starts.
void catch_termination_requests();
// The number of the recorded request (SIGINT 2, SIGTERM 15), or 0 when none came. Async-safe.
int termination_request();

// Worker side: ties this process's life to the parent that started it. On Linux the process gets
// SIGKILL when the parent thread that started it ends (PR_SET_PDEATHSIG; the pipeline starts and
// reaps its workers on one thread), and it ends at once when the parent is already gone. The
// terminal's interrupt is ignored: the parent ends its workers itself. Returns false when the
// parent is gone.
bool tie_to_parent(long parent_pid);
// Worker side: a thread that waits for the end of standard input and then ends the process with
// `status` (every system; the parent keeps the pipe open while it needs the worker, so its end
// means the parent closed it or died). Call after the task input has been read.
void exit_when_input_ends(int status);

}  // namespace corvane::core::platform
