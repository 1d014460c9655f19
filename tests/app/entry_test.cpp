// The executable's entry: options, exit statuses, missing streams and the worker-child check.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>

#include "app/cli.h"
#include "core/error.h"
#include "core/platform.h"
#include "support/test_support.h"

namespace corvane::app {
namespace {

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs the built program through the shell with `args` (already quoted) and captures stdout+stderr.
RunResult run_corvane(const std::string& args, const std::string& env = "") {
  std::string cmd = env + " " + test::corvane_exe().string() + " " + args + " 2>&1";
  RunResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST(CommandLine, ModeChoice) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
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

  auto p = parse_command_line(
      {"--process", "F", "--out", "O", "--tg20", "--systems", "GE", "--antex", "a.atx", "--kml"});
  EXPECT_EQ(p.mode, Mode::Process);
  EXPECT_EQ(*p.options.process, "F");
  EXPECT_EQ(*p.options.out, "O");
  EXPECT_TRUE(p.options.tg20);
  EXPECT_EQ(p.options.systems, "GE");
  EXPECT_EQ(*p.options.antex, "a.atx");
  EXPECT_TRUE(p.options.kml);
}

TEST(CommandLine, HelpTextCarriesOptionTexts) {
  auto h = parse_command_line({"--help"});
  EXPECT_NE(h.text.find("usage: corvane"), std::string::npos);
  EXPECT_NE(h.text.find("apply TG20 orthometric reduction"), std::string::npos);
  EXPECT_NE(h.text.find("ANTEX (.atx) file for antenna PCO/PCV correction (optional, any brand)"),
            std::string::npos);
  EXPECT_NE(h.text.find("KML kapsama alanı üret (yavaş; varsayılan kapalı)"), std::string::npos);
}

TEST(Executable, ExitStatuses) {
  auto help = run_corvane("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--process"), std::string::npos);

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
  int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // And a usage error keeps its status even though its message goes nowhere.
  cmd = test::corvane_exe().string() + " --bogus >&- 2>&-";
  st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
}

TEST(Worker, ChildNeverParsesOptionsOrStartsTheWindow) {
  // With the worker marker set, options that would be a usage error (status 2) or the desktop
  // (no options) are never looked at: the child only waits for its task on stdin.
  auto r = run_corvane("--no-such-option </dev/null", "CORVANE_WORKER=echo");
  EXPECT_EQ(r.status, 1);  // no task input arrived: a worker error, not a usage error
  EXPECT_EQ(r.out.find("usage:"), std::string::npos);
  auto d = run_corvane("</dev/null", "CORVANE_WORKER=echo QT_QPA_PLATFORM=none");
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.out.find("desktop"), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
