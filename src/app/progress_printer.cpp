/*
 * Turns the pipeline's progress callbacks into text: rows redrawn in place on a terminal, or lines
 * appended to a log. Both paths read stage, step and flight from the same JSON and share the
 * helpers for wording, counts and done/total. The terminal path keeps the text of each row and
 * holds back redraws that come too soon, so a run has to end with finish() for the last state to
 * appear. The log path instead remembers, per step and flight, when it began and which tenth is
 * due next.
 */
#include "app/progress_printer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "pipeline/progress.h"

namespace corvane::app {

namespace {

// A missing key or a value of another type reads as empty, so a partial report never throws here.
std::string text_field(const nlohmann::json& info, const char* key) {
  return info.is_object() && info.contains(key) && info[key].is_string()
             ? info[key].get<std::string>()
             : std::string();
}

std::optional<double> number_field(const nlohmann::json& info, const char* key) {
  if (!info.is_object() || !info.contains(key) || !info[key].is_number()) return std::nullopt;
  return info[key].get<double>();
}

// The stage's own progress: the flight's solve fraction, or done/total.
std::optional<double> local_fraction(const nlohmann::json& info) {
  if (auto f = number_field(info, "flight_fraction")) return std::clamp(*f, 0.0, 1.0);
  auto done = number_field(info, "done"), total = number_field(info, "total");
  // The total is checked first so that an empty stage (0 of 0) gives no fraction instead of a
  // division by zero.
  if (done && total && *total > 0) return std::clamp(*done / *total, 0.0, 1.0);
  return std::nullopt;
}

// The information's stage name; the job record's one step is the stage itself.
std::string stage_word(const nlohmann::json& info, std::string& step) {
  // Clears the caller's own step, so this has to run before the step goes into a label or into the
  // log's key.
  if (pipeline::stage_of(info) == pipeline::Stage::Telemetry && step == "record") step.clear();
  return text_field(info, "stage");
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// " (97.5 % fixed)" from the counts of a solve; empty without solved epochs.
std::string fixed_share(const nlohmann::json& info, const i18n::Translator& words) {
  const auto c = pipeline::counts_of(info);
  if (!c) return {};
  // Only these three statuses form the denominator: 975 fixed, 20 float and 5 single give 97.5.
  const int solved = (*c)[ppk::FIXED] + (*c)[ppk::FLOAT] + (*c)[ppk::SINGLE];
  return solved > 0 ? words.tr("con.flight_share", {{"pct", 100.0 * (*c)[ppk::FIXED] / solved}})
                    : std::string();
}

}  // namespace

// Counts win over done/total. Unlike local_fraction, a total of zero is still shown, as "0/0".
std::string progress_detail(const nlohmann::json& info, const i18n::Translator& words) {
  if (const auto c = pipeline::counts_of(info))
    return words.tr(
        "con.progress_counts",
        {{"fixed", (*c)[ppk::FIXED]}, {"float", (*c)[ppk::FLOAT]}, {"single", (*c)[ppk::SINGLE]}});
  auto done = number_field(info, "done"), total = number_field(info, "total");
  if (done && total) return fmt::format("{:.0f}/{:.0f}", *done, *total);
  return {};
}

// The stream is used by reference and must outlive the printer. An empty clock falls back to the
// steady one, whose differences are unaffected by changes to the system time.
ProgressPrinter::ProgressPrinter(std::ostream& out, bool terminal, std::function<double()> clock,
                                 std::string_view language)
    : out_(out),
      terminal_(terminal),
      words_(language),
      clock_(clock ? std::move(clock) : steady_seconds) {}

std::string ProgressPrinter::word(std::string_view prefix, const std::string& name) const {
  const std::string key = std::string(prefix) + name;
  std::string w = words_.tr(key);
  // A translation equal to its key counts as missing, and the raw name is shown instead.
  return w == key ? name : w;
}

bool ProgressPrinter::operator()(double fraction, const nlohmann::json& info) {
  if (terminal_)
    on_terminal(fraction, info);
  else
    on_log(fraction, info);
  // The printer never asks the pipeline to cancel.
  return true;
}

void ProgressPrinter::on_terminal(double fraction, const nlohmann::json& info) {
  std::string step = text_field(info, "step");
  const std::string stage = stage_word(info, step);
  const std::string flight = text_field(info, "flight");
  const bool solving = pipeline::stage_of(info) == pipeline::Stage::Ppk;
  if (stage != stage_ && rows_.size() > 1) {
    // The parallel block stays on screen as it ended; the next stage starts below it.
    if (pending_) draw();
    out_ << "\n";
    rows_.clear();
    // With no rows counted as drawn, the next draw starts at the current line and does not climb
    // into the finished block.
    drawn_rows_ = 0;
    last_width_ = 0;
  }
  stage_ = stage;
  // Solving flights each keep a row of their own; every other stage shares one row.
  const std::string key = solving ? flight : std::string();
  auto row = rows_.begin();
  if (!solving) {
    rows_.resize(1);
    // Taken again because resize may have invalidated the iterator.
    row = rows_.begin();
  } else {
    row = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.first == key; });
    if (row == rows_.end() && rows_.size() == 1 && rows_.front().first.empty())
      row = rows_.begin();  // the job's row becomes the first flight's
    if (row == rows_.end()) {
      rows_.emplace_back(key, std::string());
      row = rows_.end() - 1;
    }
  }
  row->first = key;
  // The part of a stage that is running ("preview", "html"), when the stage has several.
  const std::string what = step.empty() ? word("con.stage_", stage)
                                        : word("con.stage_", stage) + " " + word("con.step_", step);
  const std::string detail = progress_detail(info, words_);
  // With several rows each shows its own flight's fraction; a lone row shows the whole job's.
  const double shown =
      rows_.size() > 1 ? number_field(info, "flight_fraction").value_or(fraction) : fraction;
  const bool counts = info.contains("counts");
  row->second = fmt::format("{:5.1f}% [{}] {}", shown * 100.0, flight,
                            counts           ? detail
                            : detail.empty() ? what
                                             : what + " " + detail);
  const double now = clock_();
  if (now - last_draw_ >= MIN_REDRAW_S) {
    draw();
    last_draw_ = now;
  } else {
    // The row's text is already updated, so whichever draw comes next shows the newest state.
    pending_ = true;
  }
}

void ProgressPrinter::draw() {
  pending_ = false;
  if (rows_.empty()) return;
  std::string s;
  if (rows_.size() == 1) {
    std::string text = rows_.front().second + "     ";
    const std::size_t width = text.size();
    // A shorter line must cover what the longer one before it left on screen.
    if (width < last_width_) text.append(last_width_ - width, ' ');
    // The width before padding is kept, since the spaces already blanked the rest: 60 then 50
    // characters adds 10 spaces, and a following 50 adds none.
    last_width_ = width;
    s = "\r" + text;
    drawn_rows_ = 1;
  } else {
    // The cursor rests on the last row, so three drawn rows need a climb of two. A row added since
    // then gets its line from the "\n" before it.
    s = drawn_rows_ > 1 ? fmt::format("\x1b[{}F", drawn_rows_ - 1) : std::string("\r");
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      s += "\x1b[2K" + rows_[i].second;
      if (i + 1 < rows_.size()) s += "\n";
    }
    drawn_rows_ = rows_.size();
  }
  out_ << s;
  out_.flush();
}

void ProgressPrinter::on_log(double fraction, const nlohmann::json& info) {
  std::string step = text_field(info, "step");
  const std::string stage = stage_word(info, step);
  const std::string flight = text_field(info, "flight");
  const auto local = local_fraction(info);
  const double now = clock_();
  // Each step of a stage starts a line of its own.
  auto [it, fresh] = seen_.try_emplace({step.empty() ? stage : stage + " " + step, flight});
  Seen& s = it->second;
  // A flight's solve always says how it ended, however short it was.
  const bool solving = pipeline::stage_of(info) == pipeline::Stage::Ppk;
  // The ended flag lets this hold once per flight, so repeated reports of 1.0 add no further
  // lines.
  const bool solve_ended = solving && local && *local >= 1.0 && !s.ended;
  if (fresh) {
    s.started = now;
  } else if (!solve_ended &&
             (!local || now - s.started < LONG_STAGE_S || *local * 10.0 < s.next_decile)) {
    return;
  }
  if (solve_ended) s.ended = true;
  // At 0.34 the next line is due at 0.4; a jump to 0.72 prints once and moves the mark to 0.8. The
  // small term keeps a product rounded just under a whole number from falling into the tenth
  // below.
  if (local) s.next_decile = static_cast<int>(std::floor(*local * 10.0 + 1e-9)) + 1;
  std::string line = fmt::format("{:5.1f}% {}", fraction * 100.0, word("con.stage_", stage));
  if (!step.empty()) line += " " + word("con.step_", step);
  if (!flight.empty()) line += " [" + flight + "]";
  if (local && solving) line += fmt::format(" {:.0f}%", *local * 100.0);
  const std::string detail = progress_detail(info, words_);
  if (!detail.empty()) line += " " + detail;
  if (solve_ended) line += fixed_share(info, words_);
  out_ << line << "\n";
  out_.flush();
}

// Writes only an update that was held back, and adds no line break after it.
void ProgressPrinter::finish() {
  if (pending_) draw();
}

}  // namespace corvane::app
