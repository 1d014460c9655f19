// The job's single 0-to-1 progress bar: named stages, the share of the bar each owns, the
// checkpoint that asks the caller whether to go on, and the stage timing lines.
//
// Bar layout: navigation at 0, solving from 0.03 to 0.75, per-flight finishing from 0.75 to 0.97
// (one equal slice per job flight), done at 1; the job's output stages take the rest. A Progress
// belongs to the pipeline's thread; the callback is only ever called there.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/job.h"

namespace corvane::pipeline {

// Antex is the desktop worker's reading of the calibration table before the pipeline starts.
enum class Stage {
  Antex,
  Nav,
  Rtcm,
  Ppk,
  Screen,
  Tag,
  Lidar,
  Finish,
  Report,
  Telemetry,
  Kml,
  Done
};

inline constexpr std::array<Stage, 12> ALL_STAGES = {
    Stage::Antex, Stage::Nav,    Stage::Rtcm,   Stage::Ppk,       Stage::Screen, Stage::Tag,
    Stage::Lidar, Stage::Finish, Stage::Report, Stage::Telemetry, Stage::Kml,    Stage::Done};

// The stage's name in progress information and timing lines.
constexpr std::string_view stage_name(Stage s) {
  switch (s) {
    case Stage::Antex:
      return "antex";
    case Stage::Nav:
      return "nav";
    case Stage::Rtcm:
      return "rtcm";
    case Stage::Ppk:
      return "ppk";
    case Stage::Screen:
      return "screen";
    case Stage::Tag:
      return "tag";
    case Stage::Lidar:
      return "lidar";
    case Stage::Finish:
      return "finish";
    case Stage::Report:
      return "report";
    case Stage::Telemetry:
      return "telemetri";
    case Stage::Kml:
      return "kml";
    case Stage::Done:
      break;
  }
  return "done";
}

// The stage a name gives; absent for a text that is none.
constexpr std::optional<Stage> stage_from_name(std::string_view name) {
  for (const Stage s : ALL_STAGES)
    if (stage_name(s) == name) return s;
  return std::nullopt;
}

// What a front end reads from progress information: the stage it names (absent: none, or a name
// that is no stage) and the epoch counts it carries (absent: none; a missing status counts 0).
std::optional<Stage> stage_of(const nlohmann::json& info);
std::optional<ppk::StatusCounts> counts_of(const nlohmann::json& info);

// Where the stages sit on the bar.
inline constexpr double BAR_SOLVE_START = 0.03;
inline constexpr double BAR_SOLVE_END = 0.75;
inline constexpr double BAR_FINISH_END = 0.97;
inline constexpr double BAR_REPORT = 0.98;
inline constexpr double BAR_KML = 0.99;
// Within a flight's finishing slice, the share of photo screening when it runs.
inline constexpr double SLICE_SCREEN_SHARE = 0.4;

// The bar position of a solve fraction in [0, 1].
constexpr double solve_position(double fraction) {
  return BAR_SOLVE_START + fraction * (BAR_SOLVE_END - BAR_SOLVE_START);
}

// The finishing slice [lo, hi] of job flight i of n.
struct Slice {
  double lo = 0.0, hi = 0.0;
  double at(double share) const { return lo + share * (hi - lo); }
};
constexpr Slice finish_slice(std::size_t i, std::size_t n) {
  const double count = static_cast<double>(n == 0 ? 1 : n);
  const double span = BAR_FINISH_END - BAR_SOLVE_END;
  return {BAR_SOLVE_END + span * static_cast<double>(i) / count,
          BAR_SOLVE_END + span * static_cast<double>(i + 1) / count};
}

class Progress {
 public:
  explicit Progress(const ProgressFn& fn) : fn_(fn), start_(now()), mark_(start_) {}
  // The callback is held by reference: a temporary would be gone by the first report.
  explicit Progress(ProgressFn&&) = delete;

  // Checkpoint: reports (fraction clamped into [0, 1], info with "stage" set) and throws
  // corvane::Cancelled when the callback answers stop.
  void tick(double fraction, Stage stage, nlohmann::json info = nlohmann::json::object()) const;
  // Reports without examining the answer (the stop then takes effect at the next checkpoint).
  void report(double fraction, Stage stage, nlohmann::json info = nlohmann::json::object()) const;
  bool wanted() const { return static_cast<bool>(fn_); }

  // Logs "stage <name> <seconds since the last mark> s  (total <seconds since the start> s)".
  void mark(Stage stage);
  double elapsed() const { return now() - start_; }

 private:
  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  const ProgressFn& fn_;
  double start_, mark_;
};

}  // namespace corvane::pipeline
