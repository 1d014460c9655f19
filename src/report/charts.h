// The report's charts as inline SVG text, the colour tables, the report style sheet, the HTML
// escape and the embedded logo, shared by the processing report and the RINEX quality report.
//
// Every chart function is pure: data and sizes in, one <svg> element out, or the empty string
// when there is nothing to draw (the caller then leaves the chart's block out). Times are in
// minutes, strengths in dB-Hz, angles in degrees, accuracies in metres unless named otherwise.
// Non-finite numbers (NaN, infinity) in any input count as absent values and are never written;
// coordinates are written with a point and no grouping whatever the user's locale. Every text
// that comes from a file or a user is escaped exactly once, so the output is well-formed XML.
// Thread-safe: no state besides the logo, which is read from the assets folder on each call.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ppk/events_types.h"
#include "report/diagnostics.h"
#include "report/flight_report.h"

namespace corvane::report {

// ---- colours and style ------------------------------------------------------------------------

inline constexpr std::string_view kAccent = "#0d9488";
// Solution status colours ("fixed", "float", "single", "none"); grey for any other text.
std::string_view _status_color(std::string_view status);
// Constellation colours; `fallback` for a letter without one ("#888" in the satellite ring,
// "#333" in satellite labels).
std::string_view _sys_color(char sys, std::string_view fallback = "#888");
// The report style sheet, embedded in a <style> element of every report.
extern const std::string_view kCss;

// ---- text -------------------------------------------------------------------------------------

// The text with &, <, >, " and ' replaced by character references; bytes that are not valid
// UTF-8 become U+FFFD and control characters other than tab and line ends are dropped, so that
// any file or user text yields well-formed markup.
std::string _esc(std::string_view text);
std::string _esc(double value);
// The first `n` characters (code points) of UTF-8 text; invalid bytes count as one each.
std::string _cut_chars(std::string_view text, std::size_t n);
// Number of characters (code points) of UTF-8 text.
std::size_t _char_count(std::string_view text);
std::string _base64(std::string_view bytes);
// "data:image/png;base64," + the application icon from the assets folder, or "" when missing.
std::string _logo_data_uri();

// ---- charts -----------------------------------------------------------------------------------

// Axis ticks at steps of 1, 2 or 5 x 10^n, at most about `max_ticks` intervals between `lo` and
// `hi`. With `extend` the range grows outward to whole steps (the first and last value are then
// ticks); else only the ticks inside [lo, hi] are kept. Labels carry just the decimals the step
// needs, so no two labels are alike. A degenerate range becomes lo .. lo + 1.
struct Ticks {
  std::vector<double> values;
  std::vector<std::string> labels;
  double step = 1.0;
  double lo = 0.0, hi = 1.0;  // the axis range (extended when asked)
};
Ticks _nice_ticks(double lo, double hi, int max_ticks = 5, bool extend = true);
// Clock-time ticks (UTC) for times in minutes after `start_utc_s` (seconds since 1970, UTC):
// whole 10/15/30 s, 1/2/5/10/15/30 min or 1/2/3/6 h steps, "HH:MM" (or "HH:MM:SS" below a
// minute). Values are in the caller's minutes.
Ticks _clock_ticks(double start_utc_s, double tmin, double tmax, int max_ticks = 6);

// Plot box of a chart: origin, width and height, and its two axis lines.
struct PlotBox {
  double x0 = 0.0, y0 = 0.0, w = 0.0, h = 0.0;
  std::string svg;
};
PlotBox _axes(double width, double height, double pad_l = 48, double pad_b = 26, double pad_t = 10,
              double pad_r = 12);

// One line of a line chart: values sharing the chart's times (non-finite values are absent).
struct LineSeries {
  std::vector<double> values;
  std::string color;
  std::string label;
};
std::string _line_chart(std::span<const double> times, std::span<const LineSeries> series,
                        double width = 900, double height = 170,
                        std::optional<double> y0v = std::nullopt,
                        std::optional<double> y1v = std::nullopt, std::string_view x_unit = "dk",
                        std::string_view y_unit = {},
                        std::optional<double> clock_start_s = std::nullopt);

// The LAMBDA ratio over time on a logarithmic axis (1 to the largest value, at most 10^7, whole
// decades labelled "1", "10", "100", "1k" ... "10M" so that every label fits the margin) with the
// acceptance threshold as a dashed line labelled `threshold_label`. Ratios of 0 (no search in that
// epoch) are gaps; values above 10^7 sit on the top line. Empty when no ratio is positive.
std::string _ratio_chart(std::span<const double> times, std::span<const double> ratio,
                         double threshold, std::string_view threshold_label, double width = 900,
                         double height = 190, std::optional<double> clock_start_s = std::nullopt);

// Share of the epochs with a search (ratio > 0) whose ratio is below `threshold`, in [0, 1]; 0
// when there is none.
double _ratio_share_below(std::span<const double> ratio, double threshold);

// The time axis is UTC clock time when the diagnostics know their start, else minutes titled
// `x_unit`.
std::string _area_stack(const Diagnostics& d, std::string_view systems, double width = 900,
                        double height = 170, std::string_view x_unit = "dk");
std::string _sat_pie(const Diagnostics& d, double size = 190, std::string_view lang = "tr");
// "rgb(r,g,b)" from red (22 dB-Hz and below) over amber (34) to green (46 and above);
// "#e5e9f0" for no strength.
std::string _snr_color(double snr);
// Rows are satellites, columns time (UTC clock axis when the start is known); a colour bar with
// its dB-Hz values below.
std::string _snr_heatmap(const Diagnostics& d, double width = 900, int cols = 64);
std::string _skyplot(const Diagnostics& d, double size = 380, std::string_view lang = "tr");
// Ring of solution-status shares; `labels` maps status -> display text (the status itself when
// missing).
std::string _svg_donut(const std::map<std::string, int>& counts,
                       const std::map<std::string, std::string>& labels, double size = 210,
                       std::string_view lang = "en");
std::string _svg_timeline(std::span<const FlightReport> flights, double width = 900,
                          double height = 74);
std::string _svg_flight_compare(std::span<const FlightReport> flights,
                                const std::map<std::string, std::string>& labels,
                                double width = 900, std::string_view lang = "en");
// Bins line up with 1-2-5 ticks of sigma-h in cm; `y_title` names the counted things.
std::string _svg_accuracy_hist(std::span<const ppk::EventSolution> events, double width = 900,
                               double height = 170, int bins = 18, std::string_view y_title = "n");
std::string _svg_route(std::span<const FlightReport> flights, double size = 680);
// Heights in m, latitudes and longitudes in degrees (same length; extra entries are ignored).
std::string _terrain_svg(std::span<const double> heights, std::span<const double> latitudes,
                         std::span<const double> longitudes, std::string_view lang = "tr");

}  // namespace corvane::report
