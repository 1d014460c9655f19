// The batch mode's progress output, one of two forms chosen by where standard output goes.
//
// Terminal: the carriage-return line ("\r 42.0% [F1] 812 fixed, 40 float, 3 single     "), redrawn
// at most 10 times a second; while flights are solved in parallel each has its own line, the
// block redrawn in place with cursor-up escapes. Not a terminal (a log file, a pipe): plain lines
// ending in a newline, one when a stage starts for a flight (or for the job), then one at every
// further 10 % of that stage once it has run for LONG_STAGE_S seconds, so that a log stays small
// and readable whatever the number of epochs; a flight's solve always ends with a line giving its
// final counts and fix share.
//
// The clock is injectable (seconds, monotonic) so that the throttling can be tested. Not thread-
// safe: the pipeline calls its progress callback on one thread.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "i18n/translator.h"

namespace corvane::app {

class ProgressPrinter {
 public:
  static constexpr double MIN_REDRAW_S = 0.1;
  static constexpr double LONG_STAGE_S = 2.0;

  // `language`: the words of stages and counts ("en" as the pipeline names them, "tr" Turkish).
  ProgressPrinter(std::ostream& out, bool terminal, std::function<double()> clock = {},
                  std::string_view language = "en");

  // The pipeline's progress callback; always answers "continue".
  bool operator()(double fraction, const nlohmann::json& info);
  // Draws a redraw held back by the rate limit and ends the terminal line.
  void finish();

 private:
  void on_terminal(double fraction, const nlohmann::json& info);
  void on_log(double fraction, const nlohmann::json& info);
  void draw();

  // A stage's or step's name as the console says it.
  std::string word(std::string_view prefix, const std::string& name) const;

  std::ostream& out_;
  bool terminal_;
  i18n::Translator words_;
  std::function<double()> clock_;

  // Terminal: the rows of the block (flight, text) in first-seen order; drawn rows; pending draw.
  std::vector<std::pair<std::string, std::string>> rows_;
  std::size_t drawn_rows_ = 0;
  std::size_t last_width_ = 0;
  double last_draw_ = -1.0e9;
  bool pending_ = false;
  std::string stage_;

  // Log: per (stage, flight), when it started and the next 10 % mark to print.
  struct Seen {
    double started = 0.0;
    int next_decile = 1;
    bool ended = false;  // the solve's closing line was printed
  };
  std::map<std::pair<std::string, std::string>, Seen> seen_;
};

// The detail of a progress information: "fixed=.. float=.. single=.." with counts, "done/total"
// with a done and a total, else empty.
std::string progress_detail(const nlohmann::json& info,
                            const i18n::Translator& words = i18n::Translator("en"));

}  // namespace corvane::app
