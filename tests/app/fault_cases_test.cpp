// The built executable against fault cases: an unusable output folder, a full disk (before and
// during the copies), unreadable inputs, garbage trigger lines and signals. For each case: the exit
// status, the one line that says why, the inputs byte-identical, no temporary file left anywhere
// and no worker process left behind.
//
// The disk cases need no file system of their own: a sparse photo larger than the free space of
// the output disk trips the check made before solving, and the process's file size limit
// (RLIMIT_FSIZE, its signal ignored) makes every photo copy fail the way a full disk does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/platform.h"
#include "photos/photo_fixtures.h"
#include "selftest/synthetic.h"
#include "support/test_support.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// Worker processes started by the process `parent` that still run (their environment names it).
std::vector<long> workers_of(long parent) {
  std::vector<long> found;
  const std::string needle = fmt::format("CORVANE_WORKER_PARENT={}", parent);
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(env)), {});
    const long pid = std::stol(name);
    if (text.find(needle + '\0') != std::string::npos && core::platform::process_alive(pid))
      found.push_back(pid);
  }
  return found;
}

struct RunOptions {
  std::uint64_t file_size_limit = 0;  // bytes; 0: none
  int signal = 0;                     // sent to the program once its workers run
  bool signal_on_progress = false;    // ... or once it reports solve progress (no workers)
};

struct RunResult {
  int status = -1;
  std::string out, err;
  bool signalled = false;
  std::vector<long> surviving;  // workers still there after the program ended
  double workers_gone_s = 0.0;  // how long they took to go after the program ended
};

// Runs the executable with `args`; its output goes to files in `dir`.
RunResult run_corvane(const std::vector<std::string>& args, const fs::path& dir,
                      const RunOptions& opt = {}) {
  const std::string exe = test::corvane_exe().string();
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string out_path = (dir / "stdout.txt").string();
  const std::string err_path = (dir / "stderr.txt").string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (opt.file_size_limit) {
      rlimit rl{opt.file_size_limit, opt.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    }
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  RunResult r;
  int st = 0;
  bool reaped = false;
  if (opt.signal) {
    for (;;) {
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        reaped = true;
        break;
      }
      const bool due = opt.signal_on_progress
                           ? test::read_file(out_path).find(" fixed, ") != std::string::npos
                           : !workers_of(pid).empty();
      if (due) {
        ::kill(pid, opt.signal);
        r.signalled = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!reaped) ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // A worker's end can follow its parent's by a moment; one that is still there after ten
  // seconds has been left behind.
  const auto ended = std::chrono::steady_clock::now();
  for (;;) {
    r.surviving = workers_of(pid);
    r.workers_gone_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    if (r.surviving.empty() || r.workers_gone_s > 10.0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (long w : r.surviving) ::kill(static_cast<pid_t>(w), SIGKILL);
  r.out = test::read_file(dir / "stdout.txt");
  r.err = test::read_file(dir / "stderr.txt");
  return r;
}

// Contents of every file under `root` (size only for huge sparse files).
std::map<fs::path, std::string> snapshot(const fs::path& root) {
  std::map<fs::path, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::error_code ec;
    if (e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
    const auto size = e.file_size();
    std::ifstream readable(e.path());
    files[e.path()] =
        size > (64u << 20) || !readable ? fmt::format("size {}", size) : test::read_file(e.path());
  }
  return files;
}

std::vector<fs::path> stray_temporaries(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".part") || name.starts_with(".corvane-probe")) found.push_back(e.path());
  }
  return found;
}

// A survey folder: flights with rover, triggers and photos, one base folder.
class Survey {
 public:
  // One short flight with a photo per trigger (each photo `photo_px` pixels wide).
  // Returns the number of triggers (and photos).
  static std::size_t make_short(const fs::path& root, int photo_px = 640) {
    auto sc = selftest::generate(root / "Flight_01", 60.0);
    move_base(root, sc.folder);
    const std::string jpeg = test::make_jpeg(photo_px, photo_px * 3 / 4);
    for (std::size_t i = 0; i < sc.events.size(); ++i) {
      test::ExifSpec spec;
      spec.datetime_original = fmt::format("2026:06:07 08:00:{:02}", 10 * i);
      test::write_file(sc.folder / fmt::format("DJI_{:04}.JPG", i + 1),
                       test::assemble(jpeg, {test::exif_app1(test::make_exif_tiff(spec))}));
    }
    return sc.events.size();
  }
  // Two long flights without photos: their solves run in worker processes for a while.
  static void make_long(const fs::path& root) {
    auto sc = selftest::generate(root / "Flight_A", 600.0);
    move_base(root, sc.folder);
    fs::create_directories(root / "Flight_B");
    for (const char* name : {"ROVER.obs", "FLIGHT_Timestamp.MRK"})
      fs::copy_file(sc.folder / name, root / "Flight_B" / name);
  }

 private:
  static void move_base(const fs::path& root, const fs::path& flight) {
    fs::create_directories(root / "Base");
    fs::rename(flight / "BASE.obs", root / "Base" / "BASE.obs");
    fs::rename(flight / "BRDC.nav", root / "Base" / "BRDC.nav");
  }
};

// Random text lines (never blank, never a comment), half of them shaped like trigger lines
// whose times lie in other hours of the week than the flight.
std::string garbage_lines(int count) {
  std::mt19937 rng(29);
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \t,.[]-+:_/";
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i % 2) {
      double tow = std::uniform_real_distribution<double>(0.0, 604800.0)(rng);
      if (std::abs(tow - selftest::T0_TOW) < 7200.0) tow += 14400.0;
      text += fmt::format("{}\t{:.6f}\t[{}]\t{},N\t{},E\t{},V\n", rng() % 1000, tow, selftest::WEEK,
                          int(rng() % 50), int(rng() % 50), int(rng() % 200));
      continue;
    }
    const std::size_t len = 10 + rng() % 70;
    std::string line(1, alphabet[rng() % 52]);
    while (line.size() < len) line += alphabet[rng() % alphabet.size()];
    text += line + "\n";
  }
  return text;
}

using Args = std::vector<std::string>;
using RowSetup = std::pair<Args, std::vector<std::string>>;

struct Case {
  std::string name;
  // Prepares the row's folder (survey already made) and returns the extra arguments and the
  // texts the output must hold.
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(const fs::path&)>
      setup;
  int status = 0;
  bool needs_permission_bits = false;  // root ignores them: skipped when running as root
  bool long_survey = false;
  RunOptions run = {};
};

class FaultCases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    templates_ = new test::TempDir();
    photos_ = Survey::make_short(templates_->path() / "short");
    Survey::make_long(templates_->path() / "long");
  }
  static void TearDownTestSuite() {
    delete templates_;
    templates_ = nullptr;
  }
  static test::TempDir* templates_;
  static std::size_t photos_;  // photos of the short flight, one per trigger
};
test::TempDir* FaultCases::templates_ = nullptr;
std::size_t FaultCases::photos_ = 0;

TEST_F(FaultCases, TableAgainstTheExecutable) {
  const bool root = ::geteuid() == 0;
  const std::size_t n = photos_;
  const std::vector<Case> cases = {
      {"output is a file",
       [](const fs::path& r) {
         test::write_file(r / "out", "x");
         return RowSetup{
             Args{"--out", (r / "out").string()},
             {fmt::format("cannot use output folder {}: not a folder", (r / "out").string())}};
       },
       1},
      {"output under a file",
       [](const fs::path& r) {
         test::write_file(r / "out", "x");
         const fs::path out = r / "out" / "sub";
         return RowSetup{Args{"--out", out.string()},
                         {fmt::format("cannot use output folder {}: {}", out.string(),
                                      std::make_error_code(std::errc::not_a_directory).message())}};
       },
       1},
      {"read-only output folder",
       [](const fs::path& r) {
         fs::create_directories(r / "out");
         fs::permissions(r / "out", fs::perms::owner_read | fs::perms::owner_exec);
         return RowSetup{
             Args{"--out", (r / "out").string()},
             {fmt::format("cannot use output folder {}: {}", (r / "out").string(),
                          std::make_error_code(std::errc::permission_denied).message())}};
       },
       1, true},
      {"output disk too small for the copies",
       [](const fs::path& r) {
         // A sparse photo larger than all the free space of the disk.
         const fs::path huge = r / "survey" / "Flight_01" / "DJI_9999.JPG";
         test::write_file(huge, "");
         fs::resize_file(huge, core::platform::free_space_bytes(r).value_or(0) + (1ull << 30));
         return RowSetup{Args{"--out", (r / "out").string()},
                         {std::string("Not enough space on the output disk: free ")}};
       },
       1},
      {"copies fail for lack of room",
       [n](const fs::path& r) {
         return RowSetup{Args{"--out", (r / "out").string()},
                         {fmt::format("missing: Flight_01: {} of {} photo copies missing: {}", n, n,
                                      std::make_error_code(std::errc::file_too_large).message())}};
       },
       1, false, false, RunOptions{64 << 10}},
      {"rover without read permission",
       [](const fs::path& r) {
         const fs::path rover = r / "survey" / "Flight_01" / "ROVER.obs";
         fs::permissions(rover, fs::perms::none);
         return RowSetup{
             Args{"--out", (r / "out").string()},
             {fmt::format("  Flight_01: skipped — cannot read {}: {}", rover.string(),
                          std::make_error_code(std::errc::permission_denied).message())}};
       },
       1, true},
      {"rover is a link to nothing",
       [](const fs::path& r) {
         const fs::path rover = r / "survey" / "Flight_01" / "ROVER.obs";
         fs::rename(rover, r / "elsewhere.obs");
         fs::create_symlink(r / "gone.obs", rover);
         return RowSetup{
             Args{"--out", (r / "out").string()},
             {fmt::format("  Flight_01: skipped — cannot read {}: {}", rover.string(),
                          std::make_error_code(std::errc::no_such_file_or_directory).message())}};
       },
       1},
      {"photos one folder deeper than the trigger file",
       [n](const fs::path& r) {
         const fs::path flight = r / "survey" / "Flight_01";
         fs::create_directories(flight / "photos");
         for (std::size_t i = 1; i <= n; ++i) {
           const std::string name = fmt::format("DJI_{:04}.JPG", i);
           fs::rename(flight / name, flight / "photos" / name);
         }
         return RowSetup{
             Args{"--out", (r / "out").string()},
             {fmt::format("missing: Flight_01: {} camera triggers but no photos beside the trigger "
                          "file: no photo copies made ({} photos in its subfolders are not read "
                          "as the flight's: put them beside the trigger file)",
                          n, n)}};
       },
       1},
      {"empty rover",
       [](const fs::path& r) {
         test::write_file(r / "survey" / "Flight_01" / "ROVER.obs", "");
         return RowSetup{Args{"--out", (r / "out").string()},
                         {"  Flight_01: skipped — its observation file ROVER.obs is unreadable: "
                          "empty file"}};
       },
       1},
      {"rover saved as UTF-16",
       [](const fs::path& r) {
         const fs::path rover = r / "survey" / "Flight_01" / "ROVER.obs";
         std::string wide = "\xFF\xFE";
         for (char c : test::read_file(rover)) wide += std::string{c, '\0'};
         test::write_file(rover, wide);
         return RowSetup{Args{"--out", (r / "out").string()},
                         {"  Flight_01: skipped — its observation file ROVER.obs is unreadable: "
                          "UTF-16 text; RINEX must be saved as plain ASCII text"}};
       },
       1},
      {"rover of garbage",
       [](const fs::path& r) {
         test::write_file(r / "survey" / "Flight_01" / "ROVER.obs", garbage_lines(50));
         return RowSetup{Args{"--out", (r / "out").string()},
                         {"  Flight_01: skipped — its observation file ROVER.obs is unreadable: "
                          "no RINEX header"}};
       },
       1},
      {"base of garbage",
       [](const fs::path& r) {
         test::write_file(r / "survey" / "Base" / "BASE.obs", garbage_lines(50));
         return RowSetup{Args{"--out", (r / "out").string()},
                         {"  Flight_01: skipped — no base observation file in the folder "
                          "(BASE.obs is unreadable: no RINEX header"}};
       },
       1},
      {"trigger file saved as UTF-16",
       [n](const fs::path& r) {
         const fs::path mrk = r / "survey" / "Flight_01" / "FLIGHT_Timestamp.MRK";
         std::string wide = "\xFF\xFE";
         for (char c : test::read_file(mrk)) wide += std::string{c, '\0'};
         test::write_file(mrk, wide);
         return RowSetup{Args{"--out", (r / "out").string()},
                         {fmt::format("; {} events; {} photos tagged", n, n)}};
       },
       0},
      {"garbage trigger lines",
       [n](const fs::path& r) {
         const fs::path mrk = r / "survey" / "Flight_01" / "FLIGHT_Timestamp.MRK";
         test::write_file(mrk, test::read_file(mrk) + garbage_lines(100000));
         return RowSetup{Args{"--out", (r / "out").string()},
                         {"Flight_01: 100000 trigger file line(s) skipped",
                          fmt::format("; {} events; {} photos tagged", n, n)}};
       },
       0},
      {"SIGTERM during the solve",
       [](const fs::path& r) {
         return RowSetup{Args{"--out", (r / "out").string()},
                         {std::string("cancelled by SIGTERM")}};
       },
       128 + SIGTERM, false, true, RunOptions{0, SIGTERM}},
      {"SIGINT during the solve",
       [](const fs::path& r) {
         return RowSetup{Args{"--out", (r / "out").string()}, {std::string("cancelled by SIGINT")}};
       },
       128 + SIGINT, false, true, RunOptions{0, SIGINT}},
      {"SIGTERM during a solve in the program itself",
       [](const fs::path& r) {
         fs::remove_all(r / "survey" / "Flight_B");  // one flight: no worker process
         return RowSetup{Args{"--out", (r / "out").string()}, {"cancelled by SIGTERM"}};
       },
       128 + SIGTERM, false, true, RunOptions{0, SIGTERM, true}},
      {"parent killed during the solve",
       [](const fs::path& r) {
         return RowSetup{Args{"--out", (r / "out").string()}, {}};
       },
       128 + SIGKILL, false, true, RunOptions{0, SIGKILL}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permission_bits && root) {
      std::cout << "[ SKIPPED  ] " << c.name
                << ": running as root, which permission bits do not stop\n";
      continue;
    }
    test::TempDir row;
    fs::copy(templates_->path() / (c.long_survey ? "long" : "short"), row / "survey",
             fs::copy_options::recursive);
    const auto [extra, expected] = c.setup(row.path());
    const auto before = snapshot(row / "survey");
    std::vector<std::string> args{"--process", (row / "survey").string(), "--systems", "G"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = run_corvane(args, row.path(), c.run);

    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& text : expected)
      EXPECT_NE((r.out + r.err).find(text), std::string::npos) << "expected: " << text << "\n"
                                                               << r.out << r.err;
    if (c.run.signal) {
      EXPECT_TRUE(r.signalled) << "the job ended before it could be signalled";
    }
    EXPECT_TRUE(r.surviving.empty()) << r.surviving.size() << " worker(s) left running";
    if (c.run.signal == SIGKILL)
      std::cout << "[ MEASURED ] workers gone " << r.workers_gone_s << " s after their parent\n";
    EXPECT_EQ(snapshot(row / "survey"), before);  // inputs untouched, whatever happened
    EXPECT_TRUE(stray_temporaries(row.path()).empty())
        << stray_temporaries(row.path()).front().string();
    if (c.needs_permission_bits)  // so that the row's folder can be removed
      for (const auto& e : fs::recursive_directory_iterator(row.path()))
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
  }
}

TEST_F(FaultCases, CopiesThatFitAreWholeWhenTheRestFail) {
  // Photos of two sizes under a file size limit between them: a large one fails and stops the
  // copies; every copy that was made is whole, and the job says how many are missing.
  test::TempDir row;
  fs::copy(templates_->path() / "short", row / "survey", fs::copy_options::recursive);
  const std::string small = test::make_jpeg(64, 48);
  ASSERT_LT(small.size(), 16u << 10);
  for (const auto& e : fs::directory_iterator(row / "survey" / "Flight_01"))
    if (e.path().extension() == ".JPG" && e.path().stem().string().back() % 2)
      test::write_file(e.path(), test::assemble(small, {test::exif_app1(test::make_exif_tiff())}));
  const RunResult r = run_corvane(
      {"--process", (row / "survey").string(), "--systems", "G", "--out", (row / "out").string()},
      row.path(), RunOptions{64 << 10});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("missing: Flight_01: "), std::string::npos) << r.err;
  for (const auto& e : fs::directory_iterator(row / "out" / "Flight_01")) {
    if (e.path().extension() != ".JPG") continue;
    const std::string copy = test::read_file(e.path());
    const std::string source = test::read_file(row / "survey" / "Flight_01" / e.path().filename());
    EXPECT_GT(copy.size(), source.size() - 64) << e.path();  // the copy adds tags, never cuts
    EXPECT_EQ(copy.substr(copy.size() - 2), "\xFF\xD9") << e.path();
  }
  EXPECT_TRUE(stray_temporaries(row.path()).empty());
}

}  // namespace
}  // namespace corvane::app
