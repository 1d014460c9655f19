// The batch progress output: plain lines for a log, a rate-limited redrawn line on a terminal,
// one row per flight while flights are solved in parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/progress_printer.h"

namespace corvane::app {
namespace {

using nlohmann::json;

json solving(const std::string& flight, double f, int fixed) {
  return {{"stage", "ppk"},
          {"flight", flight},
          {"flight_fraction", f},
          {"counts", {{"fixed", fixed}, {"float", 1}, {"single", 0}}}};
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ProgressPrinter, LogGetsALinePerStageAndFlightAndTenthsOfLongStages) {
  struct Case {
    double seconds_per_epoch;  // the clock's advance per update
    std::size_t ppk_lines;     // per flight
  };
  // A stage too short to matter prints its start only, and a solve its end; a long one every
  // further 10 %.
  for (const Case c : {Case{0.0, 2}, Case{0.05, 11}}) {
    double now = 0.0;
    std::ostringstream out;
    ProgressPrinter p(out, false, [&] { return now; });
    p(0.0, {{"stage", "nav"}, {"done", 0}, {"total", 2}});
    p(0.0, {{"stage", "nav"}, {"done", 2}, {"total", 2}});
    // Two flights solved in parallel: their updates interleave.
    for (int i = 0; i <= 1000; ++i) {
      now += c.seconds_per_epoch;
      for (const char* f : {"F1", "F2"}) p(0.03 + 0.7 * i / 1000.0, solving(f, i / 1000.0, i));
    }
    p(0.9, {{"stage", "tag"}, {"flight", "F1"}, {"done", 3}, {"total", 40}});
    p(1.0, {{"stage", "done"}});
    p.finish();
    const std::string s = out.str();
    EXPECT_EQ(s.find('\r'), std::string::npos);
    EXPECT_EQ(s.back(), '\n');
    const auto lines = lines_of(s);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "  0.0% nav 0/2");
    EXPECT_EQ(lines.back(), "100.0% done");
    for (const char* f : {"F1", "F2"}) {
      const std::string tag = std::string("ppk [") + f + "]";
      const auto n = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(tag) != std::string::npos;
      });
      EXPECT_EQ(static_cast<std::size_t>(n), c.ppk_lines) << f << "\n" << s;
    }
    if (c.seconds_per_epoch > 0) {
      EXPECT_NE(s.find("ppk [F2] 50% 500 fixed, 1 float, 0 single\n"), std::string::npos) << s;
    }
    EXPECT_NE(s.find("tag [F1] 3/40\n"), std::string::npos) << s;
    EXPECT_NE(s.find("ppk [F2] 100% 1000 fixed, 1 float, 0 single (99.9 % fixed)\n"),
              std::string::npos)
        << s;
  }
}

TEST(ProgressPrinter, TerminalRedrawsAtMostTenTimesASecond) {
  double now = 0.0;
  std::ostringstream out;
  ProgressPrinter p(out, true, [&] { return now; });
  // 200 updates 1/128 s apart (exact in binary): a draw every 13th update (0.1016 s), 16 in all,
  // and the last state, held back, drawn by finish().
  for (int i = 0; i < 200; ++i) {
    now = i / 128.0;
    p(0.03 + i * 0.001, solving("F1", i / 200.0, i));
  }
  p.finish();
  const std::string s = out.str();
  EXPECT_EQ(std::count(s.begin(), s.end(), '\r'), 17) << s;
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_EQ(s.find('\x1b'), std::string::npos);  // one flight: the plain carriage-return line
  EXPECT_NE(s.find("\r 22.9% [F1] 199 fixed, 1 float, 0 single     "), std::string::npos) << s;
}

TEST(ProgressPrinter, TerminalGivesParallelFlightsARowEach) {
  double now = 0.0;
  std::ostringstream out;
  ProgressPrinter p(out, true, [&] { return now; });
  p(0.0, {{"stage", "nav"}, {"done", 1}, {"total", 1}});
  for (int i = 1; i <= 3; ++i)
    for (const char* f : {"F1", "F2"}) {
      now += 0.2;
      p(0.1 * i, solving(f, 0.25 * i, i));
    }
  now += 0.2;
  p(0.8, {{"stage", "tag"}, {"flight", "F1"}, {"done", 1}, {"total", 9}});
  p.finish();
  const std::string s = out.str();
  // The block is redrawn in place (cursor up one row), each flight on its own row, and the next
  // stage starts on a fresh line below it.
  EXPECT_NE(s.find("\x1b[1F\x1b[2K 75.0% [F1] 3 fixed, 1 float, 0 single\n\x1b[2K 75.0% [F2] "
                   "3 fixed, 1 float, 0 single\n\r 80.0% [F1] tag 1/9"),
            std::string::npos)
      << s;
}

// The report stage names its steps, so the line moves on from the preview's last photo while the
// report itself is written, on a terminal and in a log.
TEST(ProgressPrinter, ReportStepsShowWhatIsRunning) {
  const json preview = {{"stage", "report"}, {"step", "preview"}, {"done", 154}, {"total", 154}};
  const json html = {{"stage", "report"}, {"step", "html"}};
  const json record = {{"stage", "telemetri"}, {"step", "record"}};
  double now = 0.0;
  std::ostringstream term, log;
  ProgressPrinter t(term, true, [&] { return now; });
  ProgressPrinter l(log, false, [&] { return now; });
  for (const json& info : {preview, html, record}) {
    now += 0.5;
    t(0.98, info);
    l(0.98, info);
  }
  t.finish();
  EXPECT_NE(term.str().find("\r 98.0% [] report preview 154/154"), std::string::npos) << term.str();
  EXPECT_NE(term.str().find("\r 98.0% [] report html     "), std::string::npos) << term.str();
  EXPECT_EQ(lines_of(log.str()),
            (std::vector<std::string>{" 98.0% report preview 154/154", " 98.0% report html",
                                      " 98.0% job record"}));
}

}  // namespace
}  // namespace corvane::app
