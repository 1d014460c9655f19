/*
 * Puts operating system services behind one set of functions, with Windows and POSIX bodies picked
 * by the preprocessor. A ChildProcess owns the pid and the parent's ends of two pipes, and caches
 * the exit status once the child is reaped. For durable output, a NewFile is created exclusively,
 * filled by write() or by copy_from() a ReadOnlyFile, then synced and closed, after which
 * rename_no_replace() can give it its final name. Termination requests travel through one atomic
 * that the signal or console handler sets and termination_request() reads. Failures come back
 * mainly as false, an empty optional or an error_code; a few functions throw corvane::Error.
 */
#include "core/platform.h"
#include "core/platform_console.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/error.h"

#if defined(_WIN32)
#include <shellapi.h>
#include <windows.h>
// After windows.h, which they need.
#include <softpub.h>
#include <wintrust.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
extern char** environ;
#endif

namespace corvane::core::platform {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- standard streams

int bind_missing_std_streams() {
#if defined(_WIN32)
  int bound = 0;
  FILE* f = nullptr;
  // A program started without a console may have a stream with no descriptor or no handle behind
  // it. Reopening it on NUL gives later prints somewhere to go.
  if (_fileno(stdout) < 0 || GetStdHandle(STD_OUTPUT_HANDLE) == nullptr) {
    freopen_s(&f, "NUL", "w", stdout);
    ++bound;
  }
  if (_fileno(stderr) < 0 || GetStdHandle(STD_ERROR_HANDLE) == nullptr) {
    freopen_s(&f, "NUL", "w", stderr);
    ++bound;
  }
  return bound;
#else
  int bound = 0;
  int null_fd = -1;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    // F_GETFD succeeds on an open descriptor, so EBADF is the outcome that means the stream is
    // missing. Streams that are open, redirected ones included, are left as they are.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (null_fd < 0) {
      // open() returns the lowest free descriptor, which may be the missing one itself.
      null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd < 0) return bound;
    }
    // With 1 and 2 both closed and 0 open, open() returns 1: stdout is then bound already and
    // needs no copy, and stderr is made from it by dup2(1, 2).
    if (null_fd != fd) ::dup2(null_fd, fd);
    ++bound;
  }
  // Above 2 the descriptor is a spare and can go. At 0 to 2 it fills a standard slot itself, and
  // closing it would undo the binding.
  if (null_fd > STDERR_FILENO) ::close(null_fd);
  return bound;
#endif
}

// ---------------------------------------------------------------- program folders

fs::path executable_path() {
#if defined(_WIN32)
  wchar_t buf[MAX_PATH * 4];
  // The call returns the length written, which becomes the string's length; on failure it is 0 and
  // the path comes out empty.
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return fs::path(std::wstring(buf, n));
#elif defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof(buf);
  if (_NSGetExecutablePath(buf, &size) == 0) return fs::weakly_canonical(buf);
  return {};
#else
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
#endif
}

namespace {

// Installed, the program sits in PREFIX/bin and its folders in PREFIX/share/corvane; in a build
// tree the checkout's own folders are found beside or above the executable.
fs::path find_program_folder(const std::string& name) {
  const fs::path exe_dir = executable_path().parent_path();
  // The first existing folder wins. For /opt/x/bin/app and "data" the order is
  // /opt/x/share/corvane/data, /opt/x/bin/data, /opt/x/data, /opt/data, /data.
  for (const fs::path& candidate :
       {exe_dir.parent_path() / "share" / "corvane" / name, exe_dir / name,
        exe_dir.parent_path() / name, exe_dir.parent_path().parent_path() / name,
        exe_dir.parent_path().parent_path().parent_path() / name}) {
    std::error_code ec;
    if (!candidate.empty() && fs::is_directory(candidate, ec)) return candidate;
  }
#ifdef CORVANE_SOURCE_DIR
  // No candidate exists. A path is returned all the same, without a check that it exists, so a
  // caller learns of a missing folder when it uses the path.
  return fs::path(CORVANE_SOURCE_DIR) / name;
#else
  return exe_dir / name;
#endif
}

}  // namespace

fs::path data_dir() {
  return find_program_folder("data");
}
fs::path assets_dir() {
  return find_program_folder("assets");
}

fs::path user_config_base() {
#if defined(_WIN32)
  // A variable that is set but empty counts as unset here, since an empty base would turn the
  // configuration path into one relative to the current folder.
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) return appdata;
  if (const char* home = std::getenv("USERPROFILE"); home && *home)
    return fs::path(home) / "AppData" / "Roaming";
  return fs::temp_directory_path();
#elif defined(__APPLE__)
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/tmp") / "Library" / "Application Support";
#else
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/tmp") / ".config";
#endif
}

SystemKind system_kind() {
#if defined(_WIN32)
  return SystemKind::Windows;
#elif defined(__APPLE__)
  return SystemKind::MacOS;
#else
  return SystemKind::Other;
#endif
}

std::optional<fs::path> env_path(const char* name) {
#if defined(_WIN32)
  // The wide environment is read so that values outside the ANSI code page survive. The name
  // itself is widened character by character, which is right for ASCII names only.
  std::wstring wname(name, name + std::strlen(name));
  const wchar_t* v = _wgetenv(wname.c_str());
  if (v && *v) return fs::path(v);
  return std::nullopt;
#else
  const char* v = std::getenv(name);
  if (v && *v) return fs::path(v);
  return std::nullopt;
#endif
}

fs::path home_dir() {
#if defined(_WIN32)
  if (auto p = env_path("USERPROFILE")) return *p;
  return {};
#else
  if (auto p = env_path("HOME")) return *p;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r() also returns 0 when the user has no entry, so `found` must be tested too. The
  // strings of `pw` live in `buf`; returning pw_dir as a path copies it before `buf` goes away.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof(buf), &found) == 0 && found && pw.pw_dir &&
      *pw.pw_dir)
    return pw.pw_dir;
  return {};
#endif
}

// ---------------------------------------------------------------- disks and memory

std::optional<std::uint64_t> free_space_bytes(const fs::path& path) {
  fs::path p = path;
  std::error_code ec;
  // The path may name a folder still to be created, so climb to the nearest existing ancestor and
  // measure there. With only /data present, /data/out/job1 is measured at /data.
  while (!p.empty() && !fs::exists(p, ec)) {
    // A root is its own parent; without this stop an unreachable root would keep the loop running
    // for ever.
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  // A relative path of which nothing exists has been climbed down to an empty one; it would be
  // created in the current folder, so that is measured.
  if (p.empty()) p = ".";
  auto info = fs::space(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(info.available);
}

DriveType drive_type(const fs::path& path) {
#if defined(_WIN32)
  auto root = path.root_path().wstring();
  switch (GetDriveTypeW(root.c_str())) {
    case DRIVE_FIXED:
      return DriveType::Fixed;
    case DRIVE_REMOVABLE:
      return DriveType::Removable;
    case DRIVE_REMOTE:
      return DriveType::Network;
    case DRIVE_CDROM:
      return DriveType::Optical;
    case DRIVE_RAMDISK:
      return DriveType::Ram;
    default:
      return DriveType::Unknown;
  }
#else
  // The mount table names the file system type of the longest mount point containing the path.
  std::error_code ec;
  fs::path abs = fs::weakly_canonical(fs::absolute(path, ec), ec);
  std::ifstream mounts("/proc/self/mounts");
  std::string line, best_type;
  std::size_t best_len = 0;
  while (std::getline(mounts, line)) {
    std::istringstream ls(line);
    std::string dev, mnt, type;
    if (!(ls >> dev >> mnt >> type)) continue;
    const std::string a = abs.string();
    // The match must end at a component border: /mnt/data covers /mnt/data/x but not
    // /mnt/database, and "/" covers everything. With ">=" a later mount on the same point replaces
    // an earlier one, as the later mount is the visible one.
    if (a.rfind(mnt, 0) == 0 && mnt.size() >= best_len &&
        (a.size() == mnt.size() || mnt == "/" || a[mnt.size()] == '/')) {
      best_len = mnt.size();
      best_type = type;
    }
  }
  // This is also the way out on systems without /proc, where the loop above reads no line at all.
  if (best_type.empty()) return DriveType::Unknown;
  if (best_type == "nfs" || best_type == "nfs4" || best_type == "cifs" || best_type == "smb3" ||
      best_type == "sshfs" || best_type == "fuse.sshfs")
    return DriveType::Network;
  if (best_type == "tmpfs" || best_type == "ramfs") return DriveType::Ram;
  if (best_type == "iso9660" || best_type == "udf") return DriveType::Optical;
  // The file system type is the only evidence used, so an internal partition with one of these
  // types is reported as removable as well.
  if (best_type == "vfat" || best_type == "exfat") return DriveType::Removable;
  return DriveType::Fixed;
#endif
}

std::optional<std::uint64_t> total_memory_bytes() {
#if defined(_WIN32)
  MEMORYSTATUSEX st{};
  // The structure must carry its own size before the call, or GlobalMemoryStatusEx() refuses it.
  st.dwLength = sizeof(st);
  if (GlobalMemoryStatusEx(&st)) return static_cast<std::uint64_t>(st.ullTotalPhys);
  return std::nullopt;
#elif defined(__APPLE__)
  FILE* pipe = popen("/usr/sbin/sysctl -n hw.memsize", "r");
  if (!pipe) return std::nullopt;
  char buf[64] = {};
  const bool ok = std::fgets(buf, sizeof(buf), pipe) != nullptr;
  pclose(pipe);
  if (!ok) return std::nullopt;
  return std::strtoull(buf, nullptr, 10);
#else
  return meminfo_total_bytes("/proc/meminfo");
#endif
}

std::optional<std::uint64_t> meminfo_total_bytes(const std::filesystem::path& file) {
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    // The label takes nine characters and the number after it is in units of 1024 bytes:
    // "MemTotal: 16384000 kB" gives 16777216000. A label without a readable number gives no answer
    // instead of 0.
    std::istringstream ls(line.substr(9));
    std::uint64_t kb = 0;
    if (ls >> kb) return kb * 1024ULL;
    return std::nullopt;
  }
  return std::nullopt;
}

int cpu_count() {
  unsigned n = std::thread::hardware_concurrency();
#if defined(__linux__)
  cpu_set_t set;
  // The affinity mask counts the processors this process may run on: pinned to 4 of 64, it answers
  // 4. If the mask cannot be read, the hardware count from above stays.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  // hardware_concurrency() may answer 0 for "unknown"; 1 keeps the result usable as a thread count
  // or a divisor.
  return n == 0 ? 1 : static_cast<int>(n);
}

std::string system_name() {
#if defined(_WIN32)
  return "Windows";
#else
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.sysname;
#endif
}

std::string machine_name() {
#if defined(_WIN32)
  SYSTEM_INFO si{};
  // The native variant reports the machine's processor even when a 32-bit build runs on 64-bit
  // Windows.
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    default:
      return "";
  }
#else
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
#endif
}

std::optional<int> logical_cpu_count() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
#endif
  unsigned n = std::thread::hardware_concurrency();
  // Unlike cpu_count(), an unknown count is reported as absent instead of being replaced by 1.
  if (n == 0) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<std::string> run_command(const std::vector<std::string>& argv, double timeout_s) {
#if defined(_WIN32)
  (void)argv;
  (void)timeout_s;
  return std::nullopt;  // only used for sysctl on macOS
#else
  // The steps are: start the command with its output on a pipe, read until end of file or the
  // deadline, reap it, and hand the text back only after an exit with status 0. Error output is
  // discarded and input is empty.
  if (argv.empty()) return std::nullopt;
  int out[2];
  // Close-on-exec keeps the raw pipe ends out of the child. The copy that dup2 puts on its
  // standard output does not inherit the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // posix_spawnp() takes non-const pointers, so the arguments are copied. `cargv` points into
  // `args`, which must not change or go away before the spawn.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  // The write end was closed in this process just above. Were it still open here, read() would not
  // see the end of the output even after the command had finished.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  bool timed_out = false;
  for (;;) {
    // The remaining time is worked out anew in each round, so a command that trickles output
    // cannot stretch the limit: with 2 s allowed and a chunk at 1.5 s, the next poll waits 500 ms
    // at most.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      timed_out = true;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output; a read error ends the collection in the same way, and the
    // exit status then decides.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int st = 0;
  // The child is reaped after a kill too, otherwise it would remain as a zombie for as long as
  // this process lives.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Text from a command that was killed, ended by a signal or returned non-zero may be incomplete,
  // so it is dropped.
  if (timed_out || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return text;
#endif
}

// ---------------------------------------------------------------- desktop handlers

#if !defined(_WIN32)
namespace {
// True means that the handler was started, not that it managed to open the target. The argument
// strings are needed only until the spawn call returns, because the child gets its own copy.
bool spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) return false;
  // The handler returns quickly after handing over to the desktop; reap it on a helper thread.
  std::thread([pid] {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }).detach();
  return true;
}
}  // namespace
#endif

bool open_with_default_handler(const std::string& target) {
#if defined(_WIN32)
  // The target is UTF-8: widened as a path, not byte by byte, so that non-ASCII names survive.
  const std::wstring w =
      fs::path(std::u8string(reinterpret_cast<const char8_t*>(target.data()), target.size()))
          .wstring();
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW() reports success by a value above 32; smaller values are error codes.
  return r > 32;
#elif defined(__APPLE__)
  return spawn_detached({"open", target});
#else
  return spawn_detached({"xdg-open", target});
#endif
}

bool start_installer(const fs::path& installer, bool silent) {
#if defined(_WIN32)
  // Silent: one administrator-consent prompt ("runas"), then the installer's own silent mode.
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, silent ? L"runas" : L"open", installer.wstring().c_str(),
                    silent ? L"/S" : nullptr, nullptr, SW_SHOWNORMAL));
  return r > 32;
#else
  (void)silent;
  return open_with_default_handler(installer.string());
#endif
}

SignatureCheck verify_publisher_signature(const fs::path& file) {
#if defined(_WIN32)
  const std::wstring wpath = file.wstring();
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof(info);
  info.pcwszFilePath = wpath.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(nullptr, &action, &data);
  // The verify call leaves state data behind that a second call with the close action must free.
  // Its own result does not matter: the verdict is the `status` kept from the first call.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &data);
  // Anything but success counts as Invalid, and that includes a file with no signature at all.
  return status == ERROR_SUCCESS ? SignatureCheck::Valid : SignatureCheck::Invalid;
#else
  (void)file;
  return SignatureCheck::Unsupported;
#endif
}

fs::path make_private_dir(const fs::path& parent, const std::string& prefix) {
#if defined(_WIN32)
  // The per-user temporary folder is private to the account already; a fresh random name per call.
  std::error_code ec;
  fs::create_directories(parent, ec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // Adding `attempt` changes the name even when the clock has not moved between two tries. The
    // mask keeps the low 24 bits, so the number stays below 16777216.
    const fs::path dir = parent / (prefix + std::to_string(GetCurrentProcessId()) + "-" +
                                   std::to_string((stamp + attempt) & 0xffffff));
    // CreateDirectoryW() fails on a name that is taken, so a folder that already stood there is
    // not handed out as a fresh one.
    if (CreateDirectoryW(dir.wstring().c_str(), nullptr)) return dir;
  }
  throw corvane::Error("cannot create a private folder in " + parent.string());
#else
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp() replaces the six X in place, so `templ` holds the real name from here on. The parent
  // must exist already; in this branch it is not created.
  if (!::mkdtemp(templ.data()))
    throw corvane::Error("cannot create a private folder in " + parent.string() + ": " +
                         std::strerror(errno));
  // mkdtemp makes it 0700; check that nothing else stands there (a link, another owner).
  struct stat st {};
  // lstat() looks at the entry itself and not at a link's target. The 077 mask covers the group
  // and other bits: mode 0700 passes, 0750 does not.
  if (::lstat(templ.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    ::rmdir(templ.c_str());
    throw corvane::Error("the private folder " + templ + " is not owned by this user alone");
  }
  return fs::path(templ);
#endif
}

// ---------------------------------------------------------------- child processes

#if defined(_WIN32)

ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
// Since start() throws here, the members below can only meet an object that has no process. They
// answer as for closed streams: nothing is written and nothing can be read.
ChildProcess ChildProcess::start(const fs::path&, const std::vector<std::string>&,
                                 const std::vector<std::pair<std::string, std::string>>&) {
  throw corvane::Error("worker processes are not available on this system");
}
bool ChildProcess::write_stdin(const void*, std::size_t) {
  return false;
}
void ChildProcess::close_stdin() {}
long ChildProcess::read_stdout(void*, std::size_t, int) {
  return 0;
}
std::optional<int> ChildProcess::poll_exit() {
  return status_;
}
int ChildProcess::wait() {
  return status_.value_or(1);
}
void ChildProcess::kill() {}
bool process_alive(long) {
  return false;
}
bool write_std_output(const void*, std::size_t) {
  return false;
}
bool read_std_input(void*, std::size_t) {
  return false;
}

#else

namespace {
// Writes every byte to `fd`, resuming after signals; the errno of a failure in `err`.
bool write_fd_all(int fd, const void* data, std::size_t size, int* err = nullptr) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = errno;
      return false;
    }
    // write() may take fewer bytes than offered, for example when a pipe is nearly full, so the
    // loop goes on with the rest.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // Follows the shell convention for a death by signal: SIGKILL, number 9, becomes 137. This keeps
  // it apart from an ordinary small exit code.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 1;
}
}  // namespace

// A child still running when its object goes out of scope is killed and reaped, so a caller that
// wants it to finish must call wait() first.
ChildProcess::~ChildProcess() {
  kill();
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), stdin_fd_(o.stdin_fd_), stdout_fd_(o.stdout_fd_), status_(o.status_) {
  // The source must forget the pid and both descriptors, otherwise its destructor would kill the
  // child and close the pipes that now belong to this object.
  o.pid_ = -1;
  o.stdin_fd_ = -1;
  o.stdout_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended before its pid is overwritten, since nobody could reap it
    // later. The self-assignment test above keeps this from killing the very child to be kept.
    kill();
    pid_ = o.pid_;
    stdin_fd_ = o.stdin_fd_;
    stdout_fd_ = o.stdout_fd_;
    status_ = o.status_;
    o.pid_ = -1;
    o.stdin_fd_ = -1;
    o.stdout_fd_ = -1;
  }
  return *this;
}

ChildProcess ChildProcess::start(
    const fs::path& exe, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec matters for other children as well: one that inherited the write end of this
  // child's input would keep that input from ending when close_stdin() is called.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw corvane::Error("cannot create a pipe");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw corvane::Error("cannot create a pipe");
  }

  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string s(*e);
    // The name must be followed directly by "=", so an override of PATH drops "PATH=/bin" but
    // leaves "PATHEXT=.x" alone. Dropping the old entry avoids having the same name twice in the
    // child's environment.
    bool overridden = std::any_of(extra_env.begin(), extra_env.end(), [&](const auto& kv) {
      return s.size() > kv.first.size() && s.compare(0, kv.first.size(), kv.first) == 0 &&
             s[kv.first.size()] == '=';
    });
    if (!overridden) env_strings.push_back(std::move(s));
  }
  for (const auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);
  // The pointers are collected only once `env_strings` is complete: growing the vector would move
  // its strings and leave earlier pointers dangling. The same order is kept for `argv` below.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe_str = exe.string();
  std::vector<std::string> argv_strings{exe_str};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe_str.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The child's two ends are closed in this process next, whether or not the spawn worked.
  // Otherwise read_stdout() would not see the end of the output after the child has exited.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // posix_spawn() returns the error number itself and does not report through errno, which is why
  // strerror() is given `rc`.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw corvane::Error("cannot start " + exe_str + ": " + std::strerror(rc));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.stdin_fd_ = in_pipe[1];
  child.stdout_fd_ = out_pipe[0];
  return child;
}

// Blocks while the pipe is full and returns false once the child no longer reads. Ignoring SIGPIPE
// is set once, on the first write, and holds for the whole process, not just for this pipe.
bool ChildProcess::write_stdin(const void* data, std::size_t size) {
  if (stdin_fd_ < 0) return false;
  // A child that died must not kill the parent with SIGPIPE.
  static const bool ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  return write_fd_all(stdin_fd_, data, size);
}

bool write_std_output(const void* data, std::size_t size) {
  return write_fd_all(STDOUT_FILENO, data, size);
}

// Succeeds only when exactly `size` bytes have arrived. If the input ends halfway the answer is
// false, and the bytes read up to then are already in `data`.
bool read_std_input(void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t r = ::read(STDIN_FILENO, p, size);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    size -= static_cast<std::size_t>(r);
  }
  return true;
}

// Closing is what gives the child an end of file on its input. Setting -1 makes a second call
// harmless, which wait() followed by kill() relies on.
void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

// The answer is a byte count, 0 at the end of the output or on an error, and -1 when nothing came
// within the time. A count may be smaller than `size`, so callers loop. A negative `timeout_ms`
// waits without limit, as poll() defines it.
long ChildProcess::read_stdout(void* data, std::size_t size, int timeout_ms) {
  if (stdout_fd_ < 0) return 0;
  pollfd pfd{stdout_fd_, POLLIN, 0};
  for (;;) {
    int r = ::poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return -1;
    // A hang-up without data gets here too; the read below then returns 0, which is how the end of
    // the output is reported.
    break;
  }
  for (;;) {
    ssize_t n = ::read(stdout_fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<long>(n);
  }
}

std::optional<int> ChildProcess::poll_exit() {
  // A status can be collected from the system once only, after which the pid may be given to
  // another process. The cached value is therefore answered without asking again.
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
  if (r == static_cast<pid_t>(pid_)) status_ = decode_status(st);
  return status_;
}

// The input pipe stays open during the wait, so a child that reads until end of file needs
// close_stdin() first, or both sides wait for each other. Without a process and a known status the
// answer is 1.
int ChildProcess::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(1);
  int st = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &st, 0) < 0) {
    // With an error other than an interruption the real status cannot be had, for instance when
    // the child was reaped elsewhere. It is recorded as the failure code 1, so that later calls do
    // not ask again.
    if (errno != EINTR) {
      status_ = 1;
      return 1;
    }
  }
  status_ = decode_status(st);
  close_stdin();
  return *status_;
}

void ChildProcess::kill() {
  // poll_exit() comes first so that a child that has already ended is reaped instead of signalled.
  // After SIGKILL, wait() collects it and no zombie is left.
  if (pid_ > 0 && !poll_exit()) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    wait();
  }
  close_stdin();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
}

bool process_alive(long pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing; the call only tests whether the process exists and may be
  // signalled.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A zombie still answers kill(0): look at its state.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // A line looks like "123 (name) Z 1 ...". The name may itself contain spaces and brackets, so
    // the last ")" is the reliable mark, and the state letter stands two characters after it. If
    // the file cannot be read, the answer of the signal test stands.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return false;
  }
  return true;
}

#endif

}  // namespace corvane::core::platform

// ---------------------------------------------------------------- durable file writes

namespace corvane::core::platform {

// A handle of -1 means "no file". Leaving it in the source makes sure that just one object closes
// the file.
NewFile::NewFile(NewFile&& o) noexcept : handle_(o.handle_) {
  o.handle_ = -1;
}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    std::error_code ignored;
    // An error from closing the file held so far is dropped here, as it is in the destructor. A
    // writer that must know whether its data arrived has to call close() itself beforehand.
    close(ignored);
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  close_handle();
}
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept : handle_(o.handle_) {
  o.handle_ = -1;
}
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  if (this != &o) {
    close_handle();
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

namespace {

// The portable copy: read a block, write it, until `length` bytes are through.
[[maybe_unused]] bool copy_through_buffer(NewFile& out, const ReadOnlyFile& src,
                                          std::uint64_t offset, std::uint64_t length,
                                          std::error_code& ec) {
  // Blocks are at most 1 MiB: a copy of 2.5 MiB runs as 1, 1 and 0.5 MiB. A length of 0 makes an
  // empty buffer and skips the loop.
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)));
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    const long long n = src.read_at(buf.data(), want, offset, ec);
    if (n < 0) return false;
    // The source ended before `length` bytes were through, for example because it was shortened
    // meanwhile. That is an error, so a truncated copy is not taken for a complete one.
    if (n == 0) {
      ec = std::make_error_code(std::errc::io_error);
      return false;
    }
    if (!out.write(buf.data(), static_cast<std::size_t>(n), ec)) return false;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

// Only closes: the file is neither synced nor removed, so dropping a half-written NewFile leaves
// it on the disk.
NewFile::~NewFile() {
  std::error_code ignored;
  close(ignored);
}

#if defined(_WIN32)

NewFile NewFile::create(const fs::path& path, std::error_code& ec) {
  NewFile f;
  // CREATE_NEW fails if the name is taken, and the share mode of 0 keeps others from opening the
  // file until it is closed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // Both codes for a taken name are mapped to the portable file_exists, so callers can test for
    // it in the same way on every system.
    ec = (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
             ? std::make_error_code(std::errc::file_exists)
             : std::error_code(static_cast<int>(err), std::system_category());
    return f;
  }
  f.handle_ = reinterpret_cast<long long>(h);
  return f;
}

bool NewFile::write(const void* data, std::size_t size, std::error_code& ec) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile() counts in 32 bits, so a larger buffer goes out in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), p, chunk, &written, nullptr)) {
      ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
      return false;
    }
    p += written;
    size -= written;
  }
  return true;
}

bool NewFile::sync(std::error_code& ec) {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return false;
  }
  return true;
}

bool NewFile::close(std::error_code& ec) {
  if (handle_ == -1) return true;
  const bool ok = CloseHandle(reinterpret_cast<HANDLE>(handle_)) != 0;
  if (!ok) ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  // The handle is forgotten even after a failed close, so the destructor does not try it a second
  // time.
  handle_ = -1;
  return ok;
}

ReadOnlyFile ReadOnlyFile::open(const fs::path& path, std::error_code& ec) {
  ReadOnlyFile f;
  // Others may read and write the file while it is open here, but delete sharing is not granted,
  // so it cannot be removed or renamed meanwhile.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return f;
  }
  f.handle_ = reinterpret_cast<long long>(h);
  return f;
}

std::optional<std::uint64_t> ReadOnlyFile::size(std::error_code& ec) const {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &n)) {
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(n.QuadPart);
}

long long ReadOnlyFile::read_at(void* data, std::size_t size, std::uint64_t offset,
                                std::error_code& ec) const {
  char* p = static_cast<char*>(data);
  long long total = 0;
  while (size > 0) {
    // The structure only carries the position to read from, split into two 32-bit halves: offset
    // 0x100000010 becomes OffsetHigh 1 and Offset 0x10.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), p, chunk, &got, &at)) {
      const DWORD err = GetLastError();
      // With an explicit position, the end of the file is reported as an error code. It is no
      // failure here: the loop stops and the shorter total tells the caller.
      if (err == ERROR_HANDLE_EOF) break;
      ec = std::error_code(static_cast<int>(err), std::system_category());
      return -1;
    }
    if (got == 0) break;
    p += got;
    size -= got;
    offset += got;
    total += got;
  }
  return total;
}

void ReadOnlyFile::close_handle() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

bool NewFile::copy_from(const ReadOnlyFile& src, std::uint64_t offset, std::uint64_t length,
                        std::error_code& ec) {
  return copy_through_buffer(*this, src, offset, length, ec);
}

bool flush_all_file_systems() {
  return false;
}

bool flush_file_system(const fs::path& path) {
  // Windows has no per-volume flush for ordinary users; each copy is then as durable as the
  // system's write cache makes it.
  std::error_code ec;
  return fs::exists(path, ec);
}

bool copy_file_times(const fs::path& src, const fs::path& dst) {
  FILETIME access{}, write{};
  // The backup flag lets the call open folders as well as files. Asking only for attribute access
  // is enough to read the times.
  HANDLE in = CreateFileW(src.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  // The creation time is passed as null both here and when setting, so the target keeps its own.
  const bool got = GetFileTime(in, nullptr, &access, &write) != 0;
  CloseHandle(in);
  if (!got) return false;
  HANDLE out = CreateFileW(dst.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  const bool set = SetFileTime(out, nullptr, &access, &write) != 0;
  CloseHandle(out);
  return set;
}

// There is no folder sync on this side; true keeps callers from treating that as a failed write.
bool sync_directory(const fs::path&) {
  return true;
}

bool append_locked(const fs::path& path, std::string_view header_if_new, std::string_view text,
                   std::error_code& ec) {
  // Append access without general write access makes each write go to the current end of the file,
  // wherever other writers have moved it.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return false;
  }
  OVERLAPPED ov{};
  // No "fail immediately" flag is given, so this waits until another holder lets go. The range
  // spans the largest possible size and so covers bytes not yet written.
  bool ok = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov) != 0;
  auto put = [&](std::string_view bytes) {
    DWORD done = 0;
    return bytes.empty() ||
           (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) != 0 &&
            done == bytes.size());
  };
  LARGE_INTEGER size{};
  if (ok) ok = GetFileSizeEx(h, &size) != 0;
  // The size is read after the lock is held. Read earlier, two processes starting the same file
  // could both see 0 and both write the header.
  if (ok && size.QuadPart == 0) ok = put(header_if_new);
  if (ok) ok = put(text);
  if (!ok) ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
  CloseHandle(h);
  return ok;
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  // Without the replace flag the move fails when the target exists. Write-through makes the call
  // return only after the move has reached the disk.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
    return std::make_error_code(std::errc::file_exists);
  return std::error_code(static_cast<int>(err), std::system_category());
}

#else

NewFile NewFile::create(const fs::path& path, std::error_code& ec) {
  NewFile f;
  int fd;
  do {
    // O_CREAT with O_EXCL makes the test and the creation one step, and it also refuses a name
    // that is a link. A taken name gives EEXIST, which compares equal to errc::file_exists as in
    // the Windows branch. The mode is further reduced by the umask.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return f;
  }
  f.handle_ = fd;
  return f;
}

bool NewFile::write(const void* data, std::size_t size, std::error_code& ec) {
  int err = 0;
  if (write_fd_all(static_cast<int>(handle_), data, size, &err)) return true;
  ec = std::error_code(err, std::generic_category());
  return false;
}

bool NewFile::sync(std::error_code& ec) {
  // This makes the file's contents durable, but not its entry in the folder; sync_directory() on
  // the parent is the call for that.
  if (::fsync(static_cast<int>(handle_)) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  return true;
}

bool NewFile::close(std::error_code& ec) {
  if (handle_ == -1) return true;
  // close() is not retried on EINTR: the descriptor is gone either way on Linux.
  const bool ok = ::close(static_cast<int>(handle_)) == 0;
  if (!ok) ec = std::error_code(errno, std::generic_category());
  handle_ = -1;
  return ok;
}

ReadOnlyFile ReadOnlyFile::open(const fs::path& path, std::error_code& ec) {
  ReadOnlyFile f;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return f;
  }
  f.handle_ = fd;
  return f;
}

std::optional<std::uint64_t> ReadOnlyFile::size(std::error_code& ec) const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  // For pipes and devices st_size says nothing useful about how much can be read, so only regular
  // files get an answer.
  if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

long long ReadOnlyFile::read_at(void* data, std::size_t size, std::uint64_t offset,
                                std::error_code& ec) const {
  char* p = static_cast<char*>(data);
  long long total = 0;
  while (size > 0) {
    // pread() takes the position as an argument and leaves the descriptor's own untouched, so
    // calls do not disturb each other. A total below `size` means that the end of the file was
    // reached.
    const ssize_t n = ::pread(static_cast<int>(handle_), p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::generic_category());
      return -1;
    }
    if (n == 0) break;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
    total += n;
  }
  return total;
}

void ReadOnlyFile::close_handle() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool NewFile::copy_from(const ReadOnlyFile& src, std::uint64_t offset, std::uint64_t length,
                        std::error_code& ec) {
#if defined(__linux__)
  // In-kernel copy: no trip of the bytes through this process (a reflink where supported).
  bool first = true;
  while (length > 0) {
    // The source position is passed explicitly and the source descriptor does not move. The null
    // for the target means its own position is used and advanced, so the copy lands after what was
    // written before, and a later write() goes on behind it.
    loff_t from = static_cast<loff_t>(offset);
    const ssize_t n = ::copy_file_range(
        static_cast<int>(src.native_handle()), &from, static_cast<int>(handle_), nullptr,
        static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30)), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Not offered for this pair of files: nothing was copied yet, take the buffered path.
      if (first && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EPERM || errno == EBADF))
        break;
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
    // Zero means that the source has no bytes at this offset although `length` still asks for
    // some; as in the buffered copy, this is an error.
    if (n == 0) {
      ec = std::make_error_code(std::errc::io_error);
      return false;
    }
    // From now on a failure is reported and no longer leads to the buffered path, whose fallback
    // is meant for a first call that copied nothing.
    first = false;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  // Nothing is left when the kernel did all the work. After a refusal on the first call, `offset`
  // and `length` still have their initial values and the buffered copy does the whole job.
  if (length == 0) return true;
#endif
  return copy_through_buffer(*this, src, offset, length, ec);
}

bool flush_all_file_systems() {
  ::sync();
  return true;
}

bool flush_file_system(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
#if defined(__linux__)
  // One call flushes everything pending on the file system that holds `path`, so a batch of copies
  // can share it instead of syncing file by file.
  const bool ok = ::syncfs(fd) == 0;
#else
  ::sync();
  const bool ok = true;
#endif
  ::close(fd);
  return ok;
}

bool copy_file_times(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return false;
#if defined(__APPLE__)
  const struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
  // The order is fixed by the call: access time first, then modification time, both with their
  // nanoseconds. The target must exist already.
  return ::utimensat(AT_FDCWD, dst.c_str(), times, 0) == 0;
}

bool append_locked(const fs::path& path, std::string_view header_if_new, std::string_view text,
                   std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  auto put = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  bool ok = true;
  // flock() is advisory: it holds off only those who take the same lock, so all writers of such a
  // file should go through this function.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  struct stat st {};
  if (ok) ok = ::fstat(fd, &st) == 0;
  // Checked under the lock: of two processes starting a file together, the first sees size 0 and
  // writes header and text, the second sees a larger size and adds its text alone.
  if (ok && st.st_size == 0) ok = put(header_if_new);
  if (ok) ok = put(text);
  if (!ok) ec = std::error_code(errno, std::generic_category());
  ::close(fd);  // releases the lock
  return ok;
}

bool sync_directory(const fs::path& dir) {
  // The parent of a bare file name is an empty path, which stands for the current folder.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync folders
  ::close(fd);
  return ok;
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
  if (errno == EEXIST) return std::make_error_code(std::errc::file_exists);
  if (errno != ENOTSUP && errno != EINVAL) return {errno, std::generic_category()};
#elif defined(__linux__)
  // The kernel tests the target and renames in one step, so a file appearing at the last moment is
  // not overwritten. EINVAL and ENOSYS mean that the flag is not supported here, and the next
  // method is tried.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return std::make_error_code(std::errc::file_exists);
  if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
#endif
  // File systems without an exclusive rename: a hard link is exclusive too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    // Between link and unlink the file has both names, so a stop at that point leaves the complete
    // file under the new name as well.
    return {};
  }
  if (errno == EEXIST) return std::make_error_code(std::errc::file_exists);
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP)
    return {errno, std::generic_category()};
  // Neither (FAT-like file systems): check, then rename.
  std::error_code ec;
  // symlink_status() looks at the entry itself, so a link whose target is gone still counts as
  // taken.
  if (fs::exists(fs::symlink_status(to, ec))) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

#endif

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M", &tm);
  return buf;
}

bool stdout_is_terminal() {
#ifdef _WIN32
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode() succeeds only on a real console, so output sent to a file or a pipe answers
  // false. On a console, escape sequences are switched on as a side effect.
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !::GetConsoleMode(h, &mode)) return false;
  ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return true;
#else
  return ::isatty(STDOUT_FILENO) == 1;
#endif
}

// ---------------------------------------------------------------- process lifetime

namespace {
// Written by the signal handler, read by the checkpoints.
std::atomic<int> g_termination{0};
// A signal handler may only touch atomics that work without a lock; a platform where that does not
// hold stops at compile time.
static_assert(std::atomic<int>::is_always_lock_free);
}  // namespace

int termination_request() {
  // Relaxed order is enough because the number stands for itself: no other data is published along
  // with it.
  return g_termination.load(std::memory_order_relaxed);
}

#if defined(_WIN32)

long process_id() {
  return static_cast<long>(GetCurrentProcessId());
}

bool is_out_of_space(const std::error_code& ec) {
  if (!ec) return false;
  // A file that hits the size limit of its file system or user counts as out of space too,
  // although the disk may still have room.
  if (ec == std::errc::no_space_on_device || ec == std::errc::file_too_large) return true;
  // Codes from GetLastError() are carried in the system category, so the two Windows disk-full
  // values are compared directly as well.
  return ec.category() == std::system_category() &&
         (ec.value() == ERROR_DISK_FULL || ec.value() == ERROR_HANDLE_DISK_FULL);
}

namespace {
BOOL WINAPI on_console_break(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  int expected = 0;
  // The first request is recorded; a second one falls through to the default handler.
  return g_termination.compare_exchange_strong(expected, type == CTRL_C_EVENT ? SIGINT : SIGTERM)
             ? TRUE
             : FALSE;
}
}  // namespace

void catch_termination_requests() {
  SetConsoleCtrlHandler(on_console_break, TRUE);
}

bool tie_to_parent(long) {
  // Workers are not started on this system (see ChildProcess::start).
  return true;
}

#else

long process_id() {
  return static_cast<long>(::getpid());
}

bool is_out_of_space(const std::error_code& ec) {
  if (!ec) return false;
  if (ec == std::errc::no_space_on_device || ec == std::errc::file_too_large) return true;
  // A used-up quota has no std::errc name and is compared by number. The category test keeps an
  // equal number from an unrelated category out.
  return ec.value() == EDQUOT &&
         (ec.category() == std::generic_category() || ec.category() == std::system_category());
}

namespace {
void on_termination_signal(int signo) {
  // The exchange succeeds only while no request is stored, so the first one stays: SIGINT (2)
  // followed by SIGTERM (15) still reads as 2.
  int expected = 0;
  g_termination.compare_exchange_strong(expected, signo);
}
}  // namespace

void catch_termination_requests() {
  struct sigaction sa {};
  sa.sa_handler = on_termination_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND: the second request meets the default action and ends the process.
  // SA_RESTART: reads and writes under way simply go on; the checkpoints see the request.
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// For a worker: Ctrl-C reaches the whole foreground group, so it is ignored here and stopping is
// left to the parent. On Linux the kernel also kills the worker when its parent dies. False means
// the parent is already gone; a `parent_pid` of 0 or less skips that test.
bool tie_to_parent(long parent_pid) {
  ::signal(SIGINT, SIG_IGN);
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  // A parent that died before the line above leaves this process adopted by another one.
  return parent_pid <= 0 || static_cast<long>(::getppid()) == parent_pid;
}

#endif

void exit_when_input_ends(int status) {
  // The detached thread reads and discards standard input until it ends, which happens when the
  // other side closes the pipe or exits. Nothing else in the process should read that input
  // afterwards, as the two would take bytes from each other.
  std::thread([status] {
    char sink[256];
    for (;;) {
#if defined(_WIN32)
      DWORD got = 0;
      if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), sink, sizeof sink, &got, nullptr) || got == 0)
        break;
#else
      const ssize_t got = ::read(STDIN_FILENO, sink, sizeof sink);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
#endif
    }
    // Ends the process at once, without destructors or exit handlers. Buffered output that was not
    // flushed is lost, so anything that matters must be written out earlier.
    std::_Exit(status);
  }).detach();
}

void* map_pages(std::size_t bytes) {
#if defined(_WIN32)
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  // Anonymous pages arrive filled with zeros, as they do from VirtualAlloc(). A failed mapping is
  // turned into null, so callers test for the same value on both systems.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
#endif
}

void unmap_pages(void* p, std::size_t bytes) {
  if (!p) return;
#if defined(_WIN32)
  (void)bytes;
  // Releasing requires a size of 0 here and frees the whole reservation, whereas munmap() below
  // needs the size that was given to map_pages().
  VirtualFree(p, 0, MEM_RELEASE);
#else
  munmap(p, bytes);
#endif
}

std::optional<int> run_module(const std::string& name, const char* symbol, int argc, char** argv,
                              const std::filesystem::path& module_dir_from_bin, std::string& why) {
  namespace fs = std::filesystem;
#if defined(_WIN32)
  const std::string file = name + ".dll";
#else
  // CMake names loadable modules ".so" on macOS too.
  const std::string file = name + ".so";
#endif
  const fs::path bin = executable_path().parent_path();
  // Two places are tried in order: beside the executable, then relative to it. With /opt/x/bin and
  // "../lib/mods" the second is /opt/x/lib/mods/NAME.so.
  std::vector<fs::path> places = {bin / file,
                                  (bin / module_dir_from_bin / file).lexically_normal()};
  using Entry = int (*)(int, char**);
  // Set in advance for the case that neither file exists; a later failure overwrites it with its
  // own reason. It is not cleared on success, so `why` means something only when the result is
  // empty.
  why = "not found: " + places.front().string() + ", " + places.back().string();
  for (const fs::path& p : places) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
#if defined(_WIN32)
    HMODULE lib = LoadLibraryW(p.c_str());
    if (!lib) {
      why = p.string() + ": not loaded (error " + std::to_string(GetLastError()) + ")";
      continue;
    }
    auto entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(lib, symbol)));
#else
    // RTLD_NOW resolves all functions at load time, so a missing one shows up here as a load error
    // and not in the middle of the run. RTLD_LOCAL keeps the module's symbols from serving
    // libraries loaded later.
    void* lib = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      why = p.string() + ": " + (e ? e : "not loaded");
      continue;
    }
    auto entry = reinterpret_cast<Entry>(dlsym(lib, symbol));
#endif
    if (!entry) {
      why = p.string() + ": has no " + symbol;
      continue;
    }
    // The library is left loaded after its entry returns, so exit handlers or threads it has set
    // up still find their code.
    return entry(argc, argv);
  }
  return std::nullopt;
}

}  // namespace corvane::core::platform
