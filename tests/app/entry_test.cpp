// The executable's entry: options, exit statuses, missing streams and the worker-child check.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include "app/cli.h"
#include "core/error.h"
#include "core/frames.h"
#include "core/platform.h"
#include "core/text.h"
#include "selftest/sample_survey.h"
#include "support/test_support.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// Checks the command line at two levels: parse_command_line called directly for modes, option
// values and error texts, and the built executable started through a shell for exit statuses,
// streams and the worker path. The shell runs go through run_corvane, which returns the decoded
// exit status and the captured text; run_split builds on it by sending standard error to a file
// and reading that back, so the two streams can be checked apart. The batch tests share one
// generated survey, which has to exist before the table that names its paths is built. A status
// still at -1 means the program could not be started.
struct RunResult {
  int status = -1;
  std::string out;
};

// Runs the built program through the shell with `args` (already quoted) and captures stdout and
// (unless `stderr_to` names a file) stderr.
RunResult run_corvane(const std::string& args, const std::string& env = "",
                      const std::string& stderr_to = "&1") {
  // `env` holds shell assignments, which placed before the command apply to this one run only. The
  // default "&1" makes the tail "2>&1", so errors land in the same pipe as normal output. The
  // shell splits this text itself, so the executable's path and `stderr_to` must hold no blanks or
  // shell characters.
  std::string cmd = env + " " + test::corvane_exe().string() + " " + args + " 2>" + stderr_to;
  RunResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Read to end of file before pclose: closing the pipe earlier would lose output and could end
  // the program with SIGPIPE while it still writes.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // Folds a death by signal into one number the way shells do: signal 15 gives 128 + 15 = 143, so
  // a crash cannot pass for status 0, 1 or 2.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST(CommandLine, ModeChoice) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  // Rows of note: --selftest wins over --process, and batch options without --process still mean
  // the desktop. Usage errors arise in three ways here: an unknown option, an option without its
  // value and a stray word.
  const Case cases[] = {
      {{}, Mode::Desktop},
      {{"--selftest"}, Mode::SelfTest},
      {{"--process", "/data"}, Mode::Process},
      {{"--process", "/data", "--selftest"}, Mode::SelfTest},
      {{"--tg20", "--kml"}, Mode::Desktop},
      {{"-h"}, Mode::Help},
      {{"--help"}, Mode::Help},
      {{"--bogus"}, Mode::UsageError},
      {{"--process"}, Mode::UsageError},
      {{"--antex"}, Mode::UsageError},
      {{"extra"}, Mode::UsageError},
  };
  for (const auto& c : cases) {
    auto p = parse_command_line(c.args);
    EXPECT_EQ(p.mode, c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, OptionValuesAndDefaults) {
  auto d = parse_command_line({});
  EXPECT_FALSE(d.options.systems.has_value());  // the settings store decides
  EXPECT_FALSE(d.options.tg20);
  EXPECT_FALSE(d.options.process.has_value());

  // Flags stand between options that take values, so a value attached to the wrong option would
  // show below.
  auto p = parse_command_line({"--process", "F", "--out", "O", "--tg20", "--systems", "GE",
                               "--antex", "a.atx", "--kml", "--no-preview"});
  EXPECT_EQ(p.mode, Mode::Process);
  EXPECT_EQ(*p.options.process, "F");
  EXPECT_EQ(*p.options.out, "O");
  EXPECT_TRUE(p.options.tg20);
  // Comparing the optional itself is false when it is empty, so this covers both presence and
  // content.
  EXPECT_EQ(p.options.systems, "GE");
  EXPECT_EQ(*p.options.antex, "a.atx");
  EXPECT_TRUE(p.options.kml);
  EXPECT_TRUE(p.options.no_preview);
  // `d` is the parse of the empty command line: the flag is off by default, so the true value
  // above came from the option.
  EXPECT_FALSE(d.options.no_preview);
}

TEST(CommandLine, HelpTextCarriesOptionTexts) {
  struct Case {
    std::string language;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"en",
       {"apply TG20 orthometric reduction",
        "ANTEX (.atx) file for antenna PCO/PCV correction (optional, any brand)",
        "produce a KML coverage map (slow; off by default)", "--no-preview",
        "do not build the orthomosaic preview", "options:", "example:", "exit statuses:",
        "igs20.atx.gz", "tg20_geoid.npz", "antex_supplement.atx"}},
      {"tr",
       {"KML kapsama alanı üret (yavaş; varsayılan kapalı)",
        "TG20 ortometrik yükseklik indirgemesi uygula",
        "seçenekler:", "örnek:", "çıkış durumları:", "tg20_geoid.npz"}},
  };
  for (const auto& c : cases) {
    const auto h = parse_command_line({"--help"}, c.language);
    // One usage block, at the top.
    EXPECT_EQ(h.text.rfind("usage: corvane [-h] [--selftest] [--process FOLDER]", 0), 0u);
    // The search starts at 1 to step over the block at position 0; a match from there on would be
    // a second usage block.
    EXPECT_EQ(h.text.find("usage:", 1), std::string::npos);
    EXPECT_EQ(h.text.find("Usage:"), std::string::npos);
    // Wrapped texts read as one (continuation lines are indented by 12 or more blanks).
    const std::string flat = std::regex_replace(h.text, std::regex("\n {12,}"), " ");
    for (const auto& t : c.texts) {
      EXPECT_NE(flat.find(t), std::string::npos) << c.language << ": " << t << "\n" << h.text;
    }
    // Every option has a text: no option line ends at its name or placeholder.
    std::istringstream in(h.text);
    // Holds the line before `l`; it is updated in the loop's step, after the body has compared the
    // two. It starts empty and so never looks like an option line on the first pass.
    std::string prev;
    int options = 0;
    for (std::string l; std::getline(in, l); prev = l) {
      if (l.rfind("  -", 0) == 0) {
        ++options;
        EXPECT_NE(l.back(), ' ') << l;
      }
      // Three blanks in a row after the leading "  -" are the gap between an option and its text.
      // In a line such as "  --process FOLDER" padded to its text, the gap starts at index 18 and
      // nothing more is checked. Without a gap the name was too long, and the text must start on
      // the next line at index 26.
      if (prev.rfind("  -", 0) == 0 && prev.find("   ", 3) == std::string::npos) {
        EXPECT_EQ(l.find_first_not_of(' '), 26u) << prev;  // the text on the next line
      }
    }
    // A lower bound, so adding an option does not break the test, while a loop that recognised no
    // option lines would still fail.
    EXPECT_GE(options, 13);
  }
  EXPECT_EQ(parse_command_line({"--help"}).text, parse_command_line({"--help"}, "en").text);
}

TEST(Executable, HelpFollowsTheSettingsLanguage) {
  test::TempDir d;
  // Must match the place where the program looks below XDG_CONFIG_HOME; otherwise the Turkish run
  // would find no settings and fall back to English. Pointing that variable at the temporary
  // folder also keeps the user's own settings out of the test.
  const fs::path settings = d / "Talvik" / "Corvane" / "settings.json";
  // Runs before any settings file is written, so it shows the language used when there is none.
  EXPECT_NE(run_corvane("--help", "XDG_CONFIG_HOME=" + d.path().string()).out.find("options:"),
            std::string::npos);
  test::write_file(settings, R"({"language": "tr"})");
  const auto tr = run_corvane("--help", "XDG_CONFIG_HOME=" + d.path().string());
  EXPECT_EQ(tr.status, 0);
  EXPECT_NE(tr.out.find("seçenekler:"), std::string::npos) << tr.out;
  test::write_file(settings, R"({"language": "en"})");
  EXPECT_NE(run_corvane("--help", "XDG_CONFIG_HOME=" + d.path().string()).out.find("options:"),
            std::string::npos);
}

TEST(CommandLine, CheckedValues) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::string error;  // part of the text of a usage error
  };
  // Covers both spellings, "--base-llh=V" and "--base-llh V", with a value that begins with a
  // minus sign and must not be taken for an option. An empty error text means only the mode is
  // checked.
  const Case cases[] = {
      {{"--systems", "grecj"}, Mode::Desktop, ""},
      {{"--systems", ""}, Mode::UsageError, "--systems: \"\" is not"},
      {{"--systems", "GPS"}, Mode::UsageError, "--systems: \"GPS\" is not"},
      {{"--systems", "G,E"}, Mode::UsageError, "--systems: \"G,E\" is not"},
      {{"--base-llh", "39,32,900", "--base-xyz", "4000000,3000000,3000000"},
       Mode::UsageError,
       "excludes"},
      {{"--base-llh=-33.85,151.21,25", "--antenna-height", "2"}, Mode::Desktop, ""},
      {{"--base-llh", "-33.85,151.21,25"}, Mode::Desktop, ""},
      {{"--base-llh", "39,32,900", "--antenna-height", "-1"},
       Mode::UsageError,
       "--antenna-height: antenna height -1 m is outside 0 .. 100 m"},
      {{"--bases", "t.csv", "--antenna-height", "1"},
       Mode::UsageError,
       "--antenna-height: the --bases table gives each base's antenna height"},
      {{"--crs", "EPSG:32635"}, Mode::Desktop, ""},
      {{"--crs", "epsg:5255"}, Mode::Desktop, ""},
      {{"--crs", "EPSG:999999"},
       Mode::UsageError,
       "--crs: PROJ does not know the coordinate system EPSG:999999"},
      {{"--crs", "EPSG:5773"}, Mode::UsageError, "is not a horizontal coordinate system"},
      {{"--crs", "+proj=utm"}, Mode::UsageError, "is not a coordinate system code"},
  };
  for (const auto& c : cases) {
    const auto p = parse_command_line(c.args);
    EXPECT_EQ(p.mode, c.mode) << ::testing::PrintToString(c.args) << p.text;
    if (!c.error.empty()) {
      EXPECT_NE(p.text.find(c.error), std::string::npos) << p.text;
    }
  }
  auto p = parse_command_line({"--crs", "epsg:5255"});
  // ASSERT rather than EXPECT, because the next line dereferences it.
  ASSERT_TRUE(p.options.crs_transform);
  EXPECT_EQ(p.options.crs_transform->info().code, "EPSG:5255");
  // The letters are put in upper case but keep the order they were given in: "eRc" becomes "ERC".
  p = parse_command_line({"--systems", "eRc"});
  EXPECT_EQ(p.options.systems, "ERC");
  p = parse_command_line({"--base-llh", "-33.85,151.21,25", "--antenna-height", "2"});
  ASSERT_TRUE(p.options.user_base.has_value()) << p.text;
  EXPECT_EQ(p.options.user_base->antenna_height, 2.0);
  // The base is stored as Earth-centred coordinates, so the latitude is converted back for the
  // comparison. The tolerance of 1e-9 degrees is about 0.1 mm on the ground and leaves room only
  // for rounding.
  EXPECT_NEAR(core::ecef_to_geodetic(p.options.user_base->mark_ecef).lat_deg(), -33.85, 1e-9);
}

TEST(Executable, ExitStatuses) {
  auto help = run_corvane("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--process"), std::string::npos);

  // run_corvane merges the streams by default, so the usage block and the message are found in
  // `out` whichever stream carried them.
  auto unknown = run_corvane("--no-such-option");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.out.find("usage: corvane"), std::string::npos);
  EXPECT_NE(unknown.out.find("error"), std::string::npos);

  EXPECT_EQ(run_corvane("--process").status, 2);
  // A usage error wins even where the desktop would have started.
  EXPECT_EQ(run_corvane("--tg20 --bogus").status, 2);
}

TEST(Executable, MissingStandardStreamsAreHarmless) {
  // Both streams closed: --help writes its text into the null device and still succeeds.
  std::string cmd = test::corvane_exe().string() + " --help >&- 2>&-";
  // ">&-" closes the descriptor before the program starts. Files the program opens could then be
  // given numbers 1 or 2 and receive its printed text, unless something else takes those numbers
  // first.
  int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // And a usage error keeps its status even though its message goes nowhere.
  cmd = test::corvane_exe().string() + " --bogus >&- 2>&-";
  st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
}

// Runs the built program with separate standard output (a pipe, so not a terminal) and error.
struct SplitRun {
  int status = -1;
  std::string out, err;
  // The first line of standard error that is not part of the usage block.
  std::string first_error() const {
    // rfind with position 0 is a prefix test. Lines starting with "usage:" or a blank, as wrapped
    // usage lines do, are passed over, so for a usage block followed by "corvane: error: ..." the
    // error line is returned.
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("usage:", 0) != 0 && line.rfind(" ", 0) != 0) return line;
    return {};
  }
};

SplitRun run_split(const std::string& args, const fs::path& err_file) {
  // The shell truncates the file at each start, so one path can serve many runs, provided it is
  // read before the next run begins.
  const auto r = run_corvane(args, "", err_file.string());
  SplitRun s{r.status, r.out, test::read_file(err_file)};
  return s;
}

// A whole sample survey (three flights, one base, photos), written once for the table below.
class BatchCommandLine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const auto survey = selftest::generate_sample_survey(dir_->path() / "survey");
    fs::create_directories(dir_->path() / "empty");
    // A trigger file with nothing in it and no observations: enough to be detected as a flight,
    // not enough to be solved. The table expects status 1 for it, against 2 for the folder without
    // flights.
    test::write_file(dir_->path() / "lonely" / "Flight_Z" / "Z_Timestamp.MRK", "");
    // The base named in lower case: names match without regard to case.
    test::write_file(dir_->path() / "bases.csv",
                     "base,lat,lon,h,antenna\n" +
                         core::ascii_lower(survey.base_obs.filename().string()) +
                         ",39.45,27.88,118.2,1.8\n");
  }
  static void TearDownTestSuite() { delete dir_; }
  static test::TempDir* dir_;
};
test::TempDir* BatchCommandLine::dir_ = nullptr;

TEST_F(BatchCommandLine, StatusesMessagesAndBaseSources) {
  struct Case {
    std::string args;
    int status;
    std::string first_error;  // exact; empty: no check
    std::string out_has;
  };
  const std::string S = (dir_->path() / "survey").string();
  const std::string T = dir_->path().string();
  // Status 2 stands for a request that cannot be run, 1 for flights found but none solvable. The
  // successful rows write to separate folders, o1 to o3, so none meets another's results. The
  // reference point is the mark plus the antenna height: 118.5 + 1.5 and 118.2 + 1.8 both give
  // 120.000 m.
  const Case cases[] = {
      {"--process " + S + " --systems XYZ", 2,
       "corvane: error: --systems: \"XYZ\" is not a set of constellation letters (G, R, E, C, J, "
       "each at most once)",
       ""},
      {"--process " + S + " --systems GrEg", 2,
       "corvane: error: --systems: \"GrEg\" is not a set of constellation letters (G, R, E, C, J, "
       "each at most once)",
       ""},
      {"--process " + S + " --base-llh 91,27.88,120", 2,
       "corvane: error: --base-llh: latitude 91 is outside -90 .. 90 degrees", ""},
      {"--process " + S + " --base-xyz 1,2", 2,
       "corvane: error: --base-xyz: expected X,Y,Z (three numbers separated by commas), got "
       "\"1,2\"",
       ""},
      {"--process " + S + " --antenna-height 1.5", 2,
       "corvane: error: --antenna-height needs --base-llh or --base-xyz", ""},
      {"--process " + S + " --bases " + T + "/none.csv", 2,
       "corvane: error: --bases: cannot read " + T + "/none.csv: no such file", ""},
      {"--process " + T + "/empty", 2, "no flights detected in folder", ""},
      {"--process " + T + "/lonely", 1, "no flight can be solved:", ""},
      {"--process " + S + " --out " + T + "/o1 --systems g", 0, "",
       "    base position: from the base file's header\n"},
      {"--process " + S + " --out " + T +
           "/o2 --systems G --base-llh=39.45,27.88,118.5 "
           "--antenna-height 1.5",
       0, "",
       "    mark: 39.450000000, 27.880000000, 118.500 m ellipsoidal (WGS 84)\n"
       "    antenna height: 1.500 m above the mark\n"
       "    antenna reference point used: 39.450000000, 27.880000000, 120.000 m ellipsoidal "
       "(WGS 84)\n"},
      {"--process " + S + " --out " + T + "/o3 --systems G --bases " + T + "/bases.csv", 0, "",
       "    base position: from the --bases table\n"
       "    mark: 39.450000000, 27.880000000, 118.200 m ellipsoidal (WGS 84)\n"
       "    antenna height: 1.800 m above the mark\n"
       "    antenna reference point used: 39.450000000, 27.880000000, 120.000 m ellipsoidal "
       "(WGS 84)\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_split(c.args, dir_->path() / "stderr.txt");
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    if (!c.first_error.empty()) {
      EXPECT_EQ(r.first_error(), c.first_error) << c.args;
    }
    // Only messages with the program's prefix must follow a usage block; "no flights detected in
    // folder" also ends with status 2 but is not held to that.
    if (c.status == 2 && c.first_error.rfind("corvane:", 0) == 0) {
      EXPECT_EQ(r.err.rfind("usage: corvane ", 0), 0u) << r.err;
    }
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (c.status == 0) {
      // Piped: a small log of whole lines, no carriage returns, every flight solved.
      EXPECT_LT(r.out.size(), 20000u) << c.args;
      // A carriage return would mean a progress line redrawn in place, which suits a terminal but
      // garbles a log.
      EXPECT_EQ(r.out.find('\r'), std::string::npos);
      EXPECT_EQ(r.out.back(), '\n');
      EXPECT_NE(r.out.find("done: 3 flights"), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
    }
  }
}

TEST(Worker, ChildNeverParsesOptionsOrStartsTheWindow) {
  // With the worker marker set, options that would be a usage error (status 2) or the desktop
  // (no options) are never looked at: the child only waits for its task on stdin.
  auto r = run_corvane("--no-such-option </dev/null", "CORVANE_WORKER=solve_group");
  EXPECT_EQ(r.status, 1);  // no task input arrived: a worker error, not a usage error
  EXPECT_EQ(r.out.find("usage:"), std::string::npos);
  // With no options the parser would choose the desktop, so this run shows that the marker is
  // looked at first. Input from /dev/null ends at once, which keeps the child from waiting for a
  // task that never comes.
  auto d = run_corvane("</dev/null", "CORVANE_WORKER=solve_group QT_QPA_PLATFORM=none");
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.out.find("desktop"), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
