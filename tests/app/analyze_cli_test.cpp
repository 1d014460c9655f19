// The --analyze way in: option parsing, exit statuses, printed verdicts and the written report.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <sys/wait.h>

#include "app/cli.h"
#include "rinex/header.h"
#include "support/test_support.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  // Stays -1 when the program could not be started, which matches no status the tests expect.
  int status = -1;
  std::string out;
};

// The arguments pass through a shell, so callers quote their paths. Standard error is merged into
// `out`, which lets one string serve for both checks and failure messages.
RunResult run_corvane(const std::string& args) {
  const std::string cmd = test::corvane_exe().string() + " " + args + " 2>&1";
  RunResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  // A death by signal is reported as 128 plus the signal number, as shells do, so a crash cannot
  // be mistaken for exit status 0 or 1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Ten minutes of 12 GPS satellites at 1 s with code, phase and strength.
std::string small_obs() {
  std::string s =
      rinex::header_line("     3.04           OBSERVATION DATA    G", "RINEX VERSION / TYPE");
  s += rinex::header_line("G    3 C1C L1C S1C", "SYS / # / OBS TYPES");
  s += rinex::header_line("     1.000", "INTERVAL");
  s += rinex::header_line("", "END OF HEADER");
  for (int k = 0; k < 600; ++k) {
    // k counts seconds from 08:00:00, so k = 599 gives minute 09 and second 59. The trailing
    // fields are the epoch flag 0 and the 12 satellites that follow.
    s += fmt::format("> 2024 06 24 08 {:02d}{:11.7f}  0 12\n", k / 60, k % 60 * 1.0);
    for (int i = 1; i <= 12; ++i)
      s += fmt::format("G{:02d}{:14.3f}  {:14.3f}  {:14.3f}  \n", i, 2.1e7 + 1e5 * i + k,
                       1.1e8 + 5e5 * i + 5 * k, 44.0);
  }
  return s;
}

TEST(AnalyzeOption, ModeChoiceAndHelp) {
  EXPECT_EQ(parse_command_line({"--analyze", "a.obs"}).mode, Mode::Analyze);
  EXPECT_EQ(*parse_command_line({"--analyze", "a.obs", "--out", "d"}).options.analyze, "a.obs");
  // Pins the precedence: the self-test wins over the analysis, and the analysis wins over
  // processing. A missing value is a usage error rather than an empty path.
  EXPECT_EQ(parse_command_line({"--selftest", "--analyze", "a.obs"}).mode, Mode::SelfTest);
  EXPECT_EQ(parse_command_line({"--process", "x", "--analyze", "a.obs"}).mode, Mode::Analyze);
  EXPECT_EQ(parse_command_line({"--analyze"}).mode, Mode::UsageError);
  const auto help = parse_command_line({"--help"});
  EXPECT_NE(help.text.find("--analyze"), std::string::npos);
  EXPECT_NE(help.text.find("_RINEX_Analizi.html"), std::string::npos);
}

TEST(AnalyzeOption, WritesTheReportAndPrintsTheVerdict) {
  test::TempDir dir;
  test::write_file(dir / "SITE.24O", small_obs());
  // The folder does not exist yet, so the first round also shows that the program creates it.
  const fs::path out = dir / "reports";
  // The second round repeats the same command and must find a new name with "_2", so an earlier
  // report is not overwritten.
  for (int round = 1; round <= 2; ++round) {
    const auto r =
        run_corvane("--analyze '" + (dir / "SITE.24O").string() + "' --out '" + out.string() + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("RTK: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PPK: "), std::string::npos) << r.out;
    const fs::path expected =
        out / (round == 1 ? "SITE_RINEX_Analizi.html" : "SITE_RINEX_Analizi_2.html");
    EXPECT_NE(r.out.find("Rapor: " + expected.string()), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_regular_file(expected));
  }
  // Without --out the report goes beside the file.
  const auto beside = run_corvane("--analyze '" + (dir / "SITE.24O").string() + "'");
  EXPECT_EQ(beside.status, 0) << beside.out;
  EXPECT_TRUE(fs::is_regular_file(dir / "SITE_RINEX_Analizi.html"));
}

// Under --lang en the console and the report speak English only: verdict words, reasons, units,
// labels and commentary all come from the English catalogue.
TEST(AnalyzeOption, EnglishRunHoldsNoTurkish) {
  test::TempDir dir;
  test::write_file(dir / "SITE.24O", small_obs());
  const auto r = run_corvane("--analyze '" + (dir / "SITE.24O").string() + "' --lang en --out '" +
                             dir.path().string() + "'");
  // Stops here on failure, because the report read further down would not exist.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("RINEX analysis: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("% suitability score)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Report: "), std::string::npos) << r.out;
  EXPECT_EQ(test::turkish_catalogue_keys_in(r.out), std::vector<std::string>{}) << r.out;
  EXPECT_FALSE(test::has_turkish_letters(r.out)) << r.out;
  // These verdict words contain plain ASCII letters only, so the check for Turkish letters cannot
  // catch them.
  for (const char* word : {": uygun", ": riskli"})
    EXPECT_EQ(r.out.find(word), std::string::npos) << r.out;
  const std::string html = test::read_file(dir / "SITE_RINEX_Analizi.html");
  EXPECT_EQ(test::turkish_catalogue_keys_in(html), std::vector<std::string>{});
  EXPECT_FALSE(test::has_turkish_letters(html));
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
}

TEST(AnalyzeOption, UnreadableFileEndsWithStatusOne) {
  test::TempDir dir;
  test::write_file(dir / "junk.obs", "this is not RINEX\n");
  // Three kinds of bad input share one status: a path that does not exist, a file that is not
  // RINEX, and a folder in place of a file.
  for (const fs::path& p : {dir / "missing.obs", dir / "junk.obs", dir.path()}) {
    const auto r =
        run_corvane("--analyze '" + p.string() + "' --out '" + dir.path().string() + "'");
    EXPECT_EQ(r.status, 1) << p << r.out;
    EXPECT_FALSE(r.out.empty());
  }
  // The reports would go to this same folder, so the check shows that rejected input leaves no
  // report behind.
  EXPECT_FALSE(fs::exists(dir / "junk_RINEX_Analizi.html"));
}

}  // namespace
}  // namespace corvane::app
