// The headless batch and self-test flows of the executable.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "app/modes.h"
#include "selftest/synthetic.h"
#include "support/test_support.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

TEST(BatchMode, PrintedLines) {
  EXPECT_EQ(format_counts(ppk::StatusCounts{{812, 40, 3, 0}}),
            "{'fixed': 812, 'float': 40, 'single': 3, 'none': 0}");
  EXPECT_EQ(progress_line(0.5, {{"stage", "ppk"}, {"counts", {{"fixed", 3}, {"float", 1}}}}),
            "\r 50.0% [] fixed=3 float=1 single=0     ");
  EXPECT_EQ(progress_line(0.8, {{"flight", "F1"}, {"counts", nlohmann::json::object()}}),
            "\r 80.0% [F1] fixed=0 float=0 single=0     ");
  EXPECT_EQ(progress_line(0.5, {{"stage", "nav"}}), "");
}

TEST(BatchMode, SampleSurveyFolder) {
  test::TempDir d;
  auto sc = selftest::generate(d / "survey" / "Flight_01", 60.0);
  fs::create_directories(d / "survey" / "Base");
  fs::rename(sc.folder / "BASE.obs", d / "survey" / "Base" / "BASE.obs");
  fs::rename(sc.folder / "BRDC.nav", d / "survey" / "Base" / "BRDC.nav");
  // A flight folder with a trigger file but no base in reach.
  test::write_file(d / "survey" / "Lonely" / "L_Timestamp.MRK", "");

  CliOptions o;
  o.process = (d / "survey").string();
  o.systems = "G";
  std::ostringstream out, err;
  ASSERT_EQ(run_batch(o, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("  Flight_01: base BASE.obs (0 photos)"), std::string::npos)
      << out.str();
  EXPECT_NE(err.str().find("  Lonely: no base/rover — skipped"), std::string::npos) << err.str();
  EXPECT_NE(out.str().find("done: 1 flights, counts={'fixed': "), std::string::npos) << out.str();

  CliOptions empty;
  empty.process = (d / "nothing").string();
  fs::create_directories(d / "nothing");
  std::ostringstream o2, e2;
  EXPECT_EQ(run_batch(empty, o2, e2), 2);
  EXPECT_EQ(e2.str(), "no flights detected in folder\n");

  // A mistyped folder or a file says so before the usual line, with the same status.
  for (const fs::path& bad : {d / "nothing-here", d / "nothing" / "file.txt"}) {
    if (bad.filename() == "file.txt") test::write_file(bad, "x");
    empty.process = bad.string();
    std::ostringstream o3, e3;
    EXPECT_EQ(run_batch(empty, o3, e3), 2);
    EXPECT_EQ(
        e3.str(),
        fmt::format("cannot open folder {}: {}\nno flights detected in folder\n", bad.string(),
                    bad.filename() == "file.txt"
                        ? std::string("not a folder")
                        : std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
}

TEST(BatchMode, BaseWithoutPositionIsSkipped) {
  test::TempDir d;
  auto sc = selftest::generate(d / "survey" / "F", 30.0);
  fs::create_directories(d / "survey" / "Base");
  // The base header loses its APPROX POSITION XYZ line.
  std::string base = test::read_file(sc.folder / "BASE.obs");
  auto pos = base.find("APPROX POSITION XYZ");
  auto line_start = base.rfind('\n', pos) + 1;
  base.erase(line_start, base.find('\n', pos) + 1 - line_start);
  test::write_file(d / "survey" / "Base" / "BASE.obs", base);
  fs::remove(sc.folder / "BASE.obs");
  fs::rename(sc.folder / "BRDC.nav", d / "survey" / "Base" / "BRDC.nav");

  CliOptions o;
  o.process = (d / "survey").string();
  std::ostringstream out, err;
  EXPECT_EQ(run_batch(o, out, err), 0);
  EXPECT_NE(err.str().find("  F: base has no position — skipped"), std::string::npos) << err.str();
  EXPECT_NE(out.str().find("done: 0 flights"), std::string::npos) << out.str();
}

TEST(SelfTest, PassesAndCleansUp) {
  std::ostringstream out;
  EXPECT_EQ(run_selftest(out), 0) << out.str();
  EXPECT_NE(out.str().find("selftest: epochs=241 fixed="), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("SELFTEST PASS"), std::string::npos);
  // The result line names the report the run wrote (inside the removed temporary folder).
  EXPECT_NE(out.str().find("Corvane_Report.html\n"), std::string::npos) << out.str();
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(e.path().filename().string().rfind("corvane-selftest-", 0), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
