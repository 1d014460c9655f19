// The processing report: document order, sections and the figures they show.
#include "report/report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/format.h"
#include "core/frames.h"
#include "core/gps_time.h"
#include "core/log.h"
#include "core/platform.h"
#include "i18n/translator.h"
#include "lidar/lidar_error.h"
#include "ppk/accuracy.h"
#include "ppk/events.h"
#include "report/charts.h"

namespace corvane::report {

namespace fs = std::filesystem;

namespace {

// Builds the report as one HTML string: render_report condenses the flights into a Figures value,
// then appends section after section, several of which come back empty when they have nothing to
// show, and build_report writes the string to disk. Texts from the catalogue go through tx, which
// keeps their markup, while names, file names and messages from the data go through _esc, so a new
// section has to choose between the two for each string it inserts. The small number formatters
// turn non-finite values into a dash. The verdict, quality and summary sections read the same
// Figures. The functions only read their inputs and keep no state between calls.
auto rlog() {
  return core::logger("report");
}

// A catalogue text as markup: its fragments are kept, but an ampersand that starts no character
// reference ("Signal & Geometry") is written as "&amp;" so that every parser reads the same text.
std::string tx(const i18n::Translator& t, std::string_view key, const i18n::Params& params = {}) {
  // Parameters are filled in before the scan, so their ampersands are treated like those of the
  // catalogue. Other markup characters pass unchanged, which is why callers escape data before
  // handing it over as a parameter; an ampersand they have already escaped reads as a reference
  // and is not escaped twice.
  const std::string text = t.tr(key, params);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    // Looks ahead for the shape of a character reference: an optional '#', at least one letter or
    // digit, then ';'. "&#8212;" and "&nbsp;" have it, "& G" and "&;" do not. The name is not
    // compared with a list, so "&foo;" is kept as well.
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '#') ++j;
    const std::size_t name = j;
    while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
    const bool reference = j > name && j < text.size() && text[j] == ';';
    // Only the ampersand is written here. The loop goes on with the character right after it, so
    // the scanned name is copied by the following rounds and must not be appended now.
    out += reference ? "&" : "&amp;";
  }
  return out;
}

// The keys of the status counts. _counts_total and flights_table add up exactly these, so a count
// stored under another key enters neither total.
constexpr std::array<std::string_view, 4> kStatuses = {"fixed", "float", "single", "none"};

// f0 to f4 print a fixed number of decimals and show NaN and infinity as a dash, so that a missing
// value never reads "nan". A small negative value keeps its sign after rounding: f1(-0.04) gives
// "-0.0".
std::string f0(double v) {
  return std::isfinite(v) ? fmt::format("{:.0f}", v) : "—";
}
std::string f1(double v) {
  return std::isfinite(v) ? fmt::format("{:.1f}", v) : "—";
}
std::string f2(double v) {
  return std::isfinite(v) ? fmt::format("{:.2f}", v) : "—";
}
std::string f4(double v) {
  return std::isfinite(v) ? fmt::format("{:.4f}", v) : "—";
}
// Writes the plus sign as well, for offsets whose direction matters: 0.5 becomes "+0.50".
std::string signed2(double v) {
  return std::isfinite(v) ? fmt::format("{:+.2f}", v) : "—";
}

// Value and label are inserted as markup, so callers escape data first; the base box in
// verdict_section relies on this by passing nested elements as its value. An empty colour leaves
// the style attribute out.
std::string box(const std::string& value, const std::string& label, std::string_view color = {}) {
  const std::string style = color.empty() ? "" : fmt::format(" style=\"color:{}\"", color);
  return "<div class=\"box\"><div class=\"v\"" + style + ">" + value + "</div><div class=\"l\">" +
         label + "</div></div>";
}

// The text is inserted as markup, which lets callers join several catalogue texts or put badges
// and line breaks inside. Data has to be escaped before it gets here.
std::string note(const std::string& html, std::string_view style = {}) {
  return style.empty() ? "<div class=\"note\">" + html + "</div>"
                       : fmt::format("<div class=\"note\" style=\"{}\">{}</div>", style, html);
}

// The colour is escaped because it ends up inside a quoted attribute, where a stray quote would
// end the attribute early.
std::string chip(const std::string& color) {
  return "<span class=\"chip\" style=\"background:" + _esc(color) + "\"></span>";
}

std::string chip_name(const FlightReport& f) {
  return chip(f.color) + " " + _esc(f.name);
}

// A status missing from the map counts as zero, so callers can add statuses up without asking
// which ones a flight has.
int count_of(const std::map<std::string, int>& counts, std::string_view status) {
  const auto it = counts.find(std::string(status));
  return it == counts.end() ? 0 : it->second;
}

// Averages the finite entries only: {10, NaN, 14} gives 12. An empty or wholly non-finite vector
// gives 0 and not NaN, so a caller that has to tell "no data" from a real zero must check for it.
template <class T>
double mean_of(const std::vector<T>& v) {
  double s = 0.0;
  std::size_t n = 0;
  for (const T x : v)
    if (std::isfinite(static_cast<double>(x))) {
      s += static_cast<double>(x);
      ++n;
    }
  return n ? s / static_cast<double>(n) : 0.0;
}

// quality_section looks labels up with at(), which throws for a missing key, so the entries for
// fixed, float and single have to stay.
std::map<std::string, std::string> status_labels(const i18n::Translator& t) {
  // Plain texts: the charts escape them, the status boxes escape them.
  return {{"fixed", t.tr("rep.fixed")},
          {"float", t.tr("rep.float")},
          {"single", t.tr("rep.single")},
          {"none", t.tr("rep.none")}};
}

// A JSON member as a finite number, or absent.
std::optional<double> num_at(const nlohmann::json& j, std::string_view key) {
  // Testing the type first lets callers pass whatever member() returned, a null included, and get
  // an absent value instead of an exception.
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}
// True only for a JSON true. The number 1, the text "true", a missing key and a value that is no
// object all count as false.
bool flag_at(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return false;
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// Returns a reference, so nested lookups can be chained without copying. Whatever is missing comes
// back as a null that num_at, flag_at and member accept in turn. The result may point into the
// object passed in, which therefore has to outlive it.
const nlohmann::json& member(const nlohmann::json& j, std::string_view key) {
  // Static because a reference to it is returned; an ordinary local would be gone by the time the
  // caller reads it.
  static const nlohmann::json none;
  if (!j.is_object()) return none;
  const auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// Seconds since 1970 of an ISO date-time text ("2026-03-01T12:00:00", "2026-03-01 12:00:00.000",
// with or without seconds); absent when it does not read as one.
std::optional<double> iso_seconds(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double s = 0.0;
  char sep = 0;
  // sscanf returns the number of fields it filled: 7 with seconds, 6 without, so
  // "2026-03-01T12:00" is accepted and a date without a time is not. Text after the last field,
  // such as a zone suffix, is not looked at.
  const int n =
      std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%lf", &y, &mo, &d, &sep, &h, &mi, &s);
  if (n < 6 || (sep != 'T' && sep != ' ')) return std::nullopt;
  const auto days = std::chrono::sys_days{std::chrono::year{y} / mo / d};
  if (!std::chrono::year_month_day{days}.ok()) return std::nullopt;
  // Whole days times 86400 plus the time of day, with no time zone applied: 1970-01-02T01:30 gives
  // 86400 + 3600 + 1800 = 91800. Seconds count only when the seventh field was read.
  return static_cast<double>(days.time_since_epoch().count()) * 86400.0 + h * 3600.0 + mi * 60.0 +
         (n >= 7 ? s : 0.0);
}

// The first loop walks the known names and not the letters given, so the names come in the order
// of kSysNames whatever the order of the input, and a letter given twice is named once. Unknown
// letters follow in their own order and are escaped, as they come from the data.
std::string sys_names_joined(std::string_view systems) {
  std::string out;
  for (const auto& [letter, name] : kSysNames)
    if (systems.find(letter) != std::string_view::npos)
      out += (out.empty() ? "" : " + ") + std::string(name);
  for (char c : systems)  // letters outside the known systems keep their place at the end
    if (_sys_index(c) >= static_cast<int>(kSysOrder.size()))
      out += (out.empty() ? "" : " + ") + _esc(std::string(1, c));
  return out;
}

// ---- sections --------------------------------------------------------------------------------

std::string head(const ReportInputs& in, const i18n::Translator& t, const std::string& logo) {
  std::string h = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"{}\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>{} — {}</title><style>{}</style></head><body>",
      _esc(t.language()), tx(t, "rep.title"), _esc(in.project_name), kCss);
  // An empty logo string drops both the background layer here and the image in the header below,
  // so the page never refers to a picture without data.
  if (!logo.empty()) h += "<div class=\"wm\" style=\"background-image:url('" + logo + "')\"></div>";
  // This wrapper is still open when head returns; render_report closes it after the footer
  // together with body and html. The sections in between have to balance their own tags.
  h += "<div class=\"wrap\"><header>";
  if (!logo.empty())
    h += "<img class=\"logo\" width=\"46\" height=\"46\" alt=\"\" src=\"" + logo + "\">";
  h += "<div style=\"flex:1\"><h1><small>TALVIK · CORVANE</small>" + tx(t, "rep.subtitle") +
       "</h1></div>";
  h += "<div style=\"text-align:right;font-size:12.5px\">" + tx(t, "rep.project") + ": <b>" +
       _esc(in.project_name) + "</b><br>" + tx(t, "rep.generated") + ": " +
       _esc(core::platform::local_time_text()) + "</div></header>";
  return h;
}

// Without warnings the heading is left out too. The warnings are plain texts and are escaped one
// by one here.
std::string warnings_section(const std::vector<std::string>& warnings, const i18n::Translator& t) {
  if (warnings.empty()) return "";
  std::string h = "<h2>" + tx(t, "gen.warning") +
                  "</h2><div class=\"card\" "
                  "style=\"border-left:5px solid #f59e0b\"><ul style=\"margin:0\">";
  for (const auto& w : warnings) h += "<li>" + _esc(w) + "</li>";
  return h + "</ul></div>";
}

// A draft orthomosaic says something only for a real block of photos: at least 10 solved photos
// whose mosaic spans a few photo footprints (a photo covers about 1.5 x its height above the
// base; camera positions two footprints apart give a mosaic three footprints wide).
bool preview_meaningful(std::span<const FlightReport> flights) {
  // Latitude and longitude of the solved triggers of all flights in one pool, so several small
  // flights over the same block can qualify together.
  std::vector<std::pair<double, double>> xy;
  double agl = 0.0;
  int n_agl = 0;
  for (const auto& f : flights) {
    for (const auto& e : f.events)
      if (e.status != ppk::NONE && std::isfinite(e.lat) && std::isfinite(e.lon))
        xy.emplace_back(e.lat, e.lon);
    // The mean height counts each flight once, however many triggers it has. Flights without
    // triggers or with a non-finite height stay out of it.
    if (std::isfinite(f.mean_agl) && !f.events.empty()) {
      agl += f.mean_agl;
      ++n_agl;
    }
  }
  if (xy.size() < 10) return false;
  // The box starts from the first point; the size test before it guarantees that there is one.
  double lat0 = xy[0].first, lat1 = lat0, lon0 = xy[0].second, lon1 = lon0;
  for (const auto& [la, lo] : xy) {
    lat0 = std::min(lat0, la);
    lat1 = std::max(lat1, la);
    lon0 = std::min(lon0, lo);
    lon1 = std::max(lon1, lo);
  }
  // Degrees become metres with fixed lengths per degree, longitude shortened by the cosine of the
  // middle latitude: at 40 degrees, 0.01 degree of longitude is 0.01 x 0.766 x 111320, about 853
  // m. The longer side counts, so one long strip can pass as well as a square block.
  const double extent =
      std::max((lat1 - lat0) * 110540.0,
               (lon1 - lon0) * std::cos((lat0 + lat1) / 2 * core::DEG2RAD) * 111320.0);
  // Mean heights below 20 m, and the 0 used when no flight has one, count as 20 m, so the extent
  // asked for is never less than 2 x 30 = 60 m. At 80 m a photo is taken as 120 m wide and the
  // block has to span 240 m.
  const double photo_w = 1.5 * std::max(n_agl ? agl / n_agl : 0.0, 20.0);
  return extent >= 2.0 * photo_w;
}

// The picture goes into the page as base64, so the report needs no second file beside it. A file
// that cannot be opened or read costs this section only, not the report.
std::string preview_section(const std::optional<fs::path>& preview, const i18n::Translator& t) {
  if (!preview) return "";
  std::string bytes;
  try {
    std::ifstream f(*preview, std::ios::binary);
    if (!f) return "";
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof()) return "";
  } catch (const std::exception& e) {
    // An exception here, such as running out of memory on a large picture, is logged and ends this
    // section; the rest of the report is still made.
    rlog()->warn("orthomosaic preview {} not embedded: {}", preview->string(), e.what());
    return "";
  }
  // An empty file would give an image element without data, so the whole section is dropped.
  if (bytes.empty()) return "";
  return "<h2>" + tx(t, "rep.ortho_preview") +
         "</h2><div class=\"card\" style=\"text-align:center\"><img alt=\"\" "
         "style=\"max-width:100%;border-radius:8px\" src=\"data:image/jpeg;base64," +
         _base64(bytes) + "\">" + note(tx(t, "rep.ortho_preview_note")) + "</div>";
}

// Totals over all flights, computed once by figures(). Accuracies are in metres and are multiplied
// by 100 where they are shown in centimetres. The default values are what a job without data ends
// up with.
struct Figures {
  std::map<std::string, int> counts;
  // Divisor of the percentage calculations, so it stays at 1 when there are no counts: 0 of 1
  // shows 0 % where a zero divisor would give NaN.
  int total = 1;
  // Predicted accuracy over the triggers at survey accuracy only: one single-point or wild float
  // trigger must not make the figure (nor hide behind it).
  double rmse_h = 0.0, rmse_v = 0.0;
  // Triggers that pass ppk::at_survey_accuracy, and those among them with a fixed status. The
  // second is a subset of the first, so their quotient stays between 0 and 1.
  std::size_t survey_events = 0, fixed_survey_events = 0;
  // Each is a mean over the flights that have the value, every such flight weighing the same; 0
  // stands for no value and is shown as a dash.
  double mean_snr = 0.0, mean_sats = 0.0, mean_pdop = 0.0;
  // Copies of the triggers of all flights in flight order, unsolved ones included. The accuracy
  // histogram is drawn from these.
  std::vector<ppk::EventSolution> events;
  // Photos: all given (refused and left-out flights included), copies, copies at survey accuracy.
  std::size_t photos = 0, tagged = 0, survey = 0;
};

// Status counts come first, then the triggers are filtered by survey accuracy, then photos are
// tallied, then the means are taken. Photo numbers come from the photo counters of each flight and
// not from the triggers, so the two need not agree.
Figures figures(std::span<const FlightReport> flights, const ReportInputs& in) {
  Figures f;
  f.counts = _counts_total(flights);
  int sum = 0;
  for (const auto& [k, v] : f.counts) sum += v;
  f.total = sum > 0 ? sum : 1;
  for (const auto& fl : flights)
    f.events.insert(f.events.end(), fl.events.begin(), fl.events.end());
  std::vector<ppk::EventSolution> survey;
  for (const auto& e : f.events)
    if (ppk::at_survey_accuracy(e)) {
      survey.push_back(e);
      // Adds a truth value: 1 for a fixed trigger, 0 for any other status.
      f.fixed_survey_events += e.status == ppk::FIXED;
    }
  f.survey_events = survey.size();
  std::tie(f.rmse_h, f.rmse_v) = ppk::rmse_estimate(survey);
  for (const auto& fl : flights) {
    f.photos += fl.photos_total;
    f.tagged += fl.photos_tagged;
    // Tagged photos minus the coarse ones among them. Taking the smaller of the two keeps the
    // difference from dropping below zero, which would wrap around in the unsigned total: 8 tagged
    // with 10 coarse gives 0.
    f.survey += fl.photos_tagged - std::min(fl.photos_coarse, fl.photos_tagged);
  }
  // These raise the number of photos given without raising the tagged or survey counts, so the
  // headline shows them as not delivered.
  f.photos += in.photos_left_out;
  double snr = 0.0, sats = 0.0, pdop = 0.0;
  int n_snr = 0, n_sats = 0, n_pdop = 0;
  for (const auto& fl : flights) {
    // Every mean has its own counter because a flight may lack one value and have another. PDOP
    // 1.8 and 2.2 in two of three flights give 2.0; dividing by all three would give 1.33.
    if (fl.diagnostics && fl.diagnostics->mean_snr_overall > 0) {
      snr += fl.diagnostics->mean_snr_overall;
      ++n_snr;
    }
    if (fl.diagnostics && !fl.diagnostics->nsat_total.empty()) {
      sats += mean_of(fl.diagnostics->nsat_total);
      ++n_sats;
    }
    if (fl.mean_pdop > 0) {
      pdop += fl.mean_pdop;
      ++n_pdop;
    }
  }
  f.mean_snr = n_snr ? snr / n_snr : 0.0;
  f.mean_sats = n_sats ? sats / n_sats : 0.0;
  f.mean_pdop = n_pdop ? pdop / n_pdop : 0.0;
  return f;
}

// A value on a boundary belongs to the weaker class: 2.0 reads as good and 5.0 as weak. The
// negated comparison sends NaN to the dash along with zero and negative values.
std::string pdop_text(double pdop, const i18n::Translator& t) {
  if (!(pdop > 0)) return "—";
  const char* key = pdop < 2.0   ? "rep.pdop_excellent"
                    : pdop < 5.0 ? "rep.pdop_good"
                                 : "rep.pdop_weak";
  return f1(pdop) + " (" + tx(t, key) + ")";
}

// Whether a check of some flight found something the reader must weigh before using the results.
bool in_doubt(std::span<const FlightReport> flights) {
  // Only the outcome word, the first member of a check, is looked at. A refused check does not
  // count here, because verdict_section counts refusals separately and gives them their own
  // sentence.
  return std::any_of(flights.begin(), flights.end(), [](const FlightReport& f) {
    return std::any_of(f.checks.begin(), f.checks.end(), [](const auto& c) {
      return c.first == "warning" || c.first == "overridden";
    });
  });
}

// The checks of each whole flight, coloured by outcome; empty when no flight carries one.
std::string checks_block(std::span<const FlightReport> flights, const i18n::Translator& t) {
  std::string rows;
  for (const auto& f : flights)
    for (const auto& [outcome, text] : f.checks) {
      // An outcome that is not named here is shown in green, so a new outcome that means anything
      // but a pass needs its own branch.
      const char* color = outcome == "refused"                              ? "#ef4444"
                          : outcome == "warning" || outcome == "overridden" ? "#f59e0b"
                          : outcome == "not_checked"                        ? "#94a3b8"
                                                                            : "#22c55e";
      // The outcome word becomes part of a class name and of a catalogue key, so each outcome
      // needs a matching "rep.check_" text. The check's own text is data and is escaped.
      rows += "<li class=\"check-" + outcome + "\"><b style=\"color:" + color + "\">" +
              tx(t, "rep.check_" + outcome) + "</b> — " + _esc(f.name) + ": " + _esc(text) +
              "</li>";
    }
  if (rows.empty()) return "";
  return "<div class=\"checks\" style=\"margin:12px 0 0;font-size:13px\"><b>" +
         tx(t, "rep.checks_title") + "</b><ul style=\"margin:4px 0 0\">" + rows + "</ul></div>";
}

// What a surveyor needs first: how many of the photos given are at survey accuracy (the headline,
// coloured by the worst of the job), the copies, the fixed share, the predicted accuracy of the
// photos at survey accuracy, the base and the height datum, with one sentence that says what to
// do with the result. A job without photos (LiDAR, triggers only) is judged on its epochs.
std::string verdict_section(std::span<const FlightReport> flights, const Figures& fg,
                            const ReportInputs& in, const i18n::Translator& t) {
  // A position of any quality counts as solved; the no-result verdict is left for a job whose
  // counts hold nothing but "none".
  const bool solved =
      count_of(fg.counts, "fixed") + count_of(fg.counts, "float") + count_of(fg.counts, "single") >
      0;
  // Decides what the fixed share below is measured on. With photos it is the fixed part of the
  // survey-accuracy triggers scaled by the part of the photos at survey accuracy: 90 of 95
  // triggers fixed and 95 of 100 photos at survey accuracy give 94.7 % x 0.95 = 90 %. Without
  // photos it is the plain share of the status counts.
  const bool photos = fg.photos > 0;
  // Also false in a job without photos, so every test of it below is paired with the photos flag;
  // on its own it would mark a LiDAR job as incomplete.
  const bool all_survey = photos && fg.survey == fg.photos;
  // Fixed share of the photos given, or of the epochs in a job without photos.
  const double fixed =
      photos ? (fg.survey_events > 0 ? 100.0 * static_cast<double>(fg.fixed_survey_events) /
                                           static_cast<double>(fg.survey_events)
                                     : 0.0) *
                   static_cast<double>(fg.survey) / static_cast<double>(fg.photos)
             : 100.0 * count_of(fg.counts, "fixed") / fg.total;
  // The first case that holds wins, so the order is a ranking: photos short of survey accuracy
  // outrank a missing item, and only then does the fixed share decide. One photo of 200 below
  // survey accuracy reads as incomplete even when the other 199 are fixed. The colour is chosen
  // separately and has no step at 95, only at 70.
  const char* key = !solved                 ? "rep.verdict_none"
                    : photos && !all_survey ? "rep.verdict_incomplete"
                    : in.incomplete         ? "rep.verdict_missing"
                    : fixed >= 95.0         ? "rep.verdict_good"
                    : fixed >= 70.0         ? "rep.verdict_check"
                                            : "rep.verdict_weak";
  // The worst of the job: red when photos were not delivered or something is missing, amber when
  // delivered photos are below survey accuracy or the fixed share is low, green otherwise.
  const std::string_view colour =
      (photos && fg.tagged < fg.photos) || in.incomplete || !solved  ? _status_color("single")
      : (photos && !all_survey) || fixed < 70.0 || in_doubt(flights) ? _status_color("float")
                                                                     : _status_color("fixed");
  // The first flight that names a marker or a base file speaks for the whole job here, the marker
  // name being preferred; bases_section lists every base.
  std::string base = "—";
  for (const auto& f : flights)
    if (!f.base_marker_name.empty() || !f.base_file.empty()) {
      base = _esc(f.base_marker_name.empty() ? f.base_file : f.base_marker_name);
      break;
    }
  std::string line;
  if (photos)
    line = fmt::format("<div style=\"font-size:20px;font-weight:700;color:{}\">{}</div>", colour,
                       tx(t, "rep.headline_photos", {{"n", fg.survey}, {"m", fg.photos}}));
  std::string sentence = tx(t, key, {{"n", fg.survey}, {"m", fg.photos}});
  // The key is compared as a string view so that the text counts and not the pointer. The sentence
  // about the copies needs all three: a good verdict, at least one copy, and no check left to
  // weigh.
  if (key == std::string_view("rep.verdict_good") && in.tagged_count > 0 && !in_doubt(flights))
    sentence += " " + tx(t, "rep.verdict_copies");
  // A flight a check refused is not delivered, whatever the other flights' shares say.
  const auto refused = std::count_if(flights.begin(), flights.end(), [](const FlightReport& f) {
    // Stops at the first refused check, so the count is one of flights: two refused checks in the
    // same flight count once.
    return std::any_of(f.checks.begin(), f.checks.end(),
                       [](const auto& c) { return c.first == "refused"; });
  });
  // The refusal goes in front of the verdict and the advice to read the checks goes behind it, so
  // a job with both kinds of outcome shows both sentences.
  if (refused > 0) sentence = tx(t, "rep.verdict_refused", {{"count", refused}}) + " " + sentence;
  if (in_doubt(flights)) sentence += " " + tx(t, "rep.verdict_read_checks");
  line += sentence;
  std::string h = "<div class=\"card verdict\" style=\"border-left:5px solid " +
                  std::string(colour) + "\"><div class=\"vline\">" + line +
                  "</div><div class=\"kpi\" style=\"margin:12px 0 0\">";
  // A job with photos shows copies against photos given, in the warning colour when some have no
  // copy. A job without photos has no such total and shows the bare number of copies.
  h += box(photos ? fmt::format("{} / {}", fg.tagged, fg.photos) : std::to_string(in.tagged_count),
           tx(t, "rep.tagged_photos"),
           photos && fg.tagged < fg.photos ? _status_color("single") : std::string_view{});
  // The label follows the basis of the share: photos in a job that has them, otherwise the status
  // counts. An unsolved job shows a dash, since 0 % would look like a measured value.
  h += box(solved ? i18n::percent(t.language(), f1(fixed)) : "—",
           tx(t, photos ? "rep.fixed_photos" : "rep.fixed") + " %", colour);
  // Metres become centimetres: 0.012 and 0.02 show as "1.2 / 2.0 cm". Without a trigger at survey
  // accuracy there is nothing to predict from, and the box gets another label that says so.
  h += fg.survey_events > 0 ? box(f1(fg.rmse_h * 100.0) + " / " + f1(fg.rmse_v * 100.0) + " cm",
                                  tx(t, "rep.verdict_accuracy"))
                            : box("—", tx(t, "rep.verdict_accuracy_none"));
  // Nested elements put the height datum on a second line under the base name. The base name was
  // escaped where it was chosen and must not be escaped again.
  h += box("<span style=\"font-size:17px\">" + base + "</span><div class=\"l\">" +
               (in.tg20_name ? tx(t, "rep.heights_ortho", {{"name", _esc(*in.tg20_name)}})
                             : tx(t, "rep.heights_ell")) +
               "</div>",
           tx(t, "rep.verdict_base"));
  return h + "</div>" + checks_block(flights, t) + "</div>";
}

std::string quality_section(std::span<const FlightReport> flights, const Figures& fg,
                            const ReportInputs& in, const i18n::Translator& t) {
  const auto labels = status_labels(t);
  std::string h = "<h2>" + tx(t, "rep.solution_quality") + "</h2><div class=\"kpi\">";
  // Unsolved counts have no box of their own but are part of the total, so the three shares can
  // add up to less than 100 %: 80, 10 and 5 of 100 leave 5 % out.
  for (std::string_view st : {"fixed", "float", "single"}) {
    const int c = count_of(fg.counts, st);
    h += box(i18n::percent(t.language(), f1(100.0 * c / fg.total)),
             _esc(labels.at(std::string(st))) + " — " + std::to_string(c), _status_color(st));
  }
  // figures() builds the survey count by taking a part away from the tagged count of each flight,
  // so this unsigned difference cannot wrap.
  const std::size_t photos = fg.photos, tagged = fg.tagged, coarse = fg.tagged - fg.survey;
  // Photos delivered beside the epoch shares: a fixed track with photos left out is not complete.
  if (photos > 0)
    h += box(fmt::format("{} / {}", tagged, photos), tx(t, "rep.kpi_photos"),
             tagged < photos || coarse > 0 ? _status_color("single") : _status_color("fixed"));
  // Accuracy figures only from positions at survey accuracy; none, and the box says so.
  const bool any = fg.survey_events > 0;
  h += box(any ? f1(fg.rmse_h * 100.0) + " cm" : "—", tx(t, "rep.rmse_h"));
  h += box(any ? f1(fg.rmse_v * 100.0) + " cm" : "—", tx(t, "rep.rmse_v"));
  h += box(fg.mean_snr > 0 ? f0(fg.mean_snr) : "—", tx(t, "rep.kpi_meansnr"));
  h += box(fg.mean_sats > 0 ? f0(fg.mean_sats) : "—", tx(t, "rep.kpi_sats"));
  h += box(_fmt_dur_s(in.duration_s, t.language()), tx(t, "rep.duration"));
  h += "</div>";
  if (photos > tagged)
    h += note(tx(t, "rep.photos_untagged") + ": " + std::to_string(photos - tagged));
  if (coarse > 0) h += note(tx(t, "rep.photos_coarse") + ": " + std::to_string(coarse));
  h += note(tx(t, "rep.accuracy_note"));
  if (!any) h += note(tx(t, "rep.verdict_accuracy_none"));

  h += "<div class=\"grid2\"><div class=\"card\" style=\"text-align:center\">" +
       _svg_donut(fg.counts, labels, 210, t.language()) + "</div><div class=\"card\"><h3>" +
       tx(t, "rep.quality_timeline") + "</h3>" + _svg_timeline(flights, 480, 76);
  // The comparison needs at least two flights; with one it would only repeat the donut's numbers.
  if (flights.size() > 1)
    h += "<div style=\"height:10px\"></div>" +
         _svg_flight_compare(flights, labels, 480, t.language());
  h += "</div></div>";

  // All triggers are passed on, unlike the accuracy boxes above, which rest on those at survey
  // accuracy. An empty string from the chart function drops the card with its heading and note.
  const std::string hist = _svg_accuracy_hist(fg.events, 900, 180, 18, t.tr("rep.hist_count"));
  if (!hist.empty())
    h += "<div class=\"card\"><h3>" + tx(t, "rep.accuracy_hist") + " — " +
         tx(t, "rep.ppk_quality") + "</h3>" + hist + note(tx(t, "rep.accuracy_hist_note")) +
         "</div>";
  return h;
}

std::string reliability_section(std::span<const FlightReport> flights, double threshold,
                                const i18n::Translator& t) {
  std::string h =
      "<h2>" + tx(t, "rep.algo_title") + "</h2><div class=\"card\">" + note(tx(t, "rep.algo_body"));
  // At most one chart is shown: flights without diagnostics or with an empty chart are passed
  // over, and the first one that can be drawn ends the loop. In a job of several flights the
  // caption therefore speaks for that flight alone.
  for (const auto& f : flights) {
    if (!f.diagnostics) continue;
    const auto& r = f.diagnostics->ratio;
    const std::string chart =
        _ratio_chart(f.diagnostics->t_rel, r, threshold,
                     tx(t, "rep.ratio_threshold_line", {{"value", f1(threshold)}}), 900, 190,
                     f.diagnostics->start_utc_s);
    if (chart.empty()) continue;
    // The caption says what the line did, not what it might do.
    const double below = _ratio_share_below(r, threshold);
    // The share is a fraction, so 0.034 is written as 3.4. Only a share of zero gets the text that
    // the whole line stayed above the threshold.
    const std::string how = below <= 0.0
                                ? tx(t, "rep.ratio_note_all_above")
                                : tx(t, "rep.ratio_note_below", {{"share", f1(below * 100.0)}});
    h += "<h3 style=\"margin-top:14px\">" + tx(t, "rep.ratio_time") + "</h3>" + chart +
         note(tx(t, "rep.algo_chart_note") + " " + how);
    break;
  }
  return h + "</div>";
}

// Photos tagged of the flight's photos; the trigger count for a flight without photos.
std::string photos_cell(const FlightReport& f) {
  // Counts all triggers of the flight, the unsolved ones too.
  if (f.photos_total == 0) return std::to_string(f.events.size());
  // The opening and the closing tag hang on the same condition, so they have to be changed
  // together to stay paired.
  return fmt::format(
      "{}{} / {}{}", f.photos_tagged < f.photos_total ? "<b style=\"color:#c62828\">" : "",
      f.photos_tagged, f.photos_total, f.photos_tagged < f.photos_total ? "</b>" : "");
}

std::string flights_table(std::span<const FlightReport> flights, const i18n::Translator& t) {
  // The eight headings and the eight cells of each row below are matched by position only; a new
  // column means changing both format strings and both argument lists.
  std::string h = fmt::format(
      "<h2>{} ({})</h2><div class=\"card\"><div class=\"tablewrap\"><table><tr><th>{}</th>"
      "<th>{}</th><th>{}</th><th>{}</th><th>{}</th><th>{} %</th><th>{}</th><th>{}</th></tr>",
      tx(t, "rep.flights_title"), flights.size(), tx(t, "rep.flight"), tx(t, "rep.photos_count"),
      tx(t, "rep.airborne"), tx(t, "rep.mean_agl"), tx(t, "rep.baseline"), tx(t, "rep.fixed"),
      tx(t, "rep.mean_pdop"), tx(t, "rep.station"));
  for (const auto& f : flights) {
    // The share uses this flight's own counts, unsolved ones included: 900 fixed of 1000 gives 90
    // %, whatever the other flights hold.
    int total = 0;
    for (auto st : kStatuses) total += count_of(f.counts, st);
    // A flight without solutions has no share to show.
    const std::string fixed =
        total > 0 ? fmt::format("<b style=\"color:{}\">{}</b>", _status_color("fixed"),
                                i18n::percent(t.language(),
                                              f0(100.0 * count_of(f.counts, "fixed") / total)))
                  : "—";
    h += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{} {}</td><td>{}</td><td>{} km</td><td>{}</td>"
        "<td>{}</td><td>{}</td></tr>",
        chip_name(f), photos_cell(f), f1(f.airborne_min), tx(t, "rep.minutes"),
        // Below the base (a static or ground job) there is no height above ground to show.
        f.mean_agl > 0 ? f0(f.mean_agl) + " m" : std::string("—"), f2(f.baseline_m / 1000.0), fixed,
        f.mean_pdop > 0 ? f1(f.mean_pdop) : "—",
        f.base_marker_name.empty() ? "—" : _esc(f.base_marker_name));
  }
  return h + "</table></div></div>";
}

// Status words of the report, as in its tables and legends.
std::string status_word(ppk::SolutionStatus st, const i18n::Translator& t) {
  // Any status other than the three named ones falls to "none", so the key built here always has
  // one of four endings.
  return tx(t, std::string("rep.") + (st == ppk::FIXED    ? "fixed"
                                      : st == ppk::FLOAT  ? "float"
                                      : st == ppk::SINGLE ? "single"
                                                          : "none"));
}

// The track epoch nearest to `t` (by time), when the track has one.
const ppk::SolutionEpoch* nearest_epoch(const FlightReport& f, const core::GPSTime& t) {
  const auto& sols = f.solutions;
  if (sols.empty()) return nullptr;
  // A binary search, so the epochs have to be in ascending time order. It finds the first epoch
  // not earlier than the time asked for; the nearest is either that one or the one before it.
  auto it = std::lower_bound(
      sols.begin(), sols.end(), t,
      [](const ppk::SolutionEpoch& s, const core::GPSTime& v) { return s.time < v; });
  // A time after the last epoch gets the last one however far away it is. The caller has to test
  // the distance itself, as photo_table does.
  if (it == sols.end()) return &sols.back();
  // The comparison is strict, so on equal distance the later epoch stays: with epochs at 10 s and
  // 12 s, a time of 11 s gets the one at 12 s.
  if (it != sols.begin() && std::abs(std::prev(it)->time - t) < std::abs(it->time - t)) --it;
  // Points into the flight's own vector, so it is valid only as long as that vector is not
  // changed.
  return &*it;
}

// Every photo of the survey in one folded table: name, time, status, accuracy and how far the two
// passes lay apart at that moment.
std::string photo_table(std::span<const FlightReport> flights, const i18n::Translator& t) {
  // Counted ahead of the rows because the summary line above the folded table carries the number,
  // and because a job without triggers gets no section at all.
  std::size_t n = 0;
  for (const auto& f : flights) n += f.events.size();
  if (n == 0) return {};
  std::string h = fmt::format(
      "<h2>{}</h2><div class=\"card\"><details><summary>{}</summary><div class=\"tablewrap\">"
      "<table><tr><th>{}</th><th>{}</th><th>{}</th><th>{}</th><th>{}</th><th>{}</th><th>{}</th>"
      "</tr>",
      tx(t, "rep.photo_table_title"),
      tx(t, "rep.photo_table_summary", {{"count", std::to_string(n)}}), tx(t, "rep.flight"),
      tx(t, "rep.col_photo"), tx(t, "rep.col_time_utc"), tx(t, "rep.col_status"),
      tx(t, "rep.col_sigma_h"), tx(t, "rep.col_sigma_v"), tx(t, "rep.col_pass_gap"));
  for (const auto& f : flights)
    for (std::size_t k = 0; k < f.events.size(); ++k) {
      const auto& e = f.events[k];
      // Week and time of week together form the full time, so photos of different weeks cannot be
      // matched to the wrong epoch. The same value is used for the printed UTC time and for the
      // track lookup.
      const core::GPSTime when(e.week, e.time_tow);
      const auto c = core::calendar_fields(when.to_utc_datetime());
      const auto* near = nearest_epoch(f, when);
      std::string gap = "—";
      // Shown only when the photo is solved and the nearest epoch carries a gap and lies less than
      // 5 s away, since a farther epoch says nothing about this moment. The norm joins the three
      // axes: 0.01, 0.02 and 0.02 m give 3.0 cm.
      if (e.status != ppk::NONE && near && near->pass_gap_enu && std::abs(near->time - when) < 5.0)
        gap = f1(near->pass_gap_enu->norm() * 100.0);
      // Photo names are matched to triggers by index, and the list may be shorter than the
      // triggers; a missing or empty name shows as a dash.
      const std::string photo =
          k < f.event_photos.size() && !f.event_photos[k].empty() ? _esc(f.event_photos[k]) : "—";
      const bool solved = e.status != ppk::NONE;
      // The seconds take six characters with a leading zero, so 7.5 is written as 07.500. The
      // accuracies of an unsolved photo are replaced by dashes, as its sigma values describe no
      // position.
      h += fmt::format(
          "<tr><td>{}</td><td>{}</td><td>{:02}:{:02}:{:06.3f}</td><td style=\"color:{}\">{}</td>"
          "<td>{}</td><td>{}</td><td>{}</td></tr>",
          _esc(f.name), photo, c.hour, c.minute, c.second,
          _status_color(ppk::status_name(e.status)), status_word(e.status, t),
          solved ? f1(e.sigma_h * 100.0) : "—", solved ? f1(e.sigma_v * 100.0) : "—", gap);
    }
  return h + "</table></div></details></div>";
}

// Forward-minus-backward differences (E, N, U) and the baseline length over each flight's time.
std::string pass_gap_section(std::span<const FlightReport> flights, const i18n::Translator& t) {
  std::string h;
  for (const auto& f : flights) {
    // A line needs at least two points.
    if (f.solutions.size() < 2) continue;
    // At most about 1500 points a line: a long 10 Hz flight stays a small picture.
    const std::size_t step = std::max<std::size_t>(1, f.solutions.size() / 1500);
    const core::GPSTime t0 = f.solutions.front().time;
    // Every sampled epoch adds one entry to each of the five vectors, so that entry i of a series
    // belongs to time i. A missing value is therefore stored as NaN and never skipped; skipping it
    // would shift all later values against the time axis.
    std::vector<double> times, de, dn, du, base_km;
    bool any_gap = false, any_base = false;
    // A vector no longer than 1 m lies at the Earth's centre and can be no real base, so it counts
    // as not set; the finiteness test does the same for NaN. The solution positions below get the
    // same length test.
    const bool has_base = f.base_ecef.allFinite() && f.base_ecef.norm() > 1.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The step is a whole-number quotient: 36000 epochs are read every 24th, which gives 1500
    // points, while 2999 epochs still have a step of 1 and keep all their points.
    for (std::size_t i = 0; i < f.solutions.size(); i += step) {
      const auto& s = f.solutions[i];
      times.push_back((s.time - t0) / 60.0);
      if (s.pass_gap_enu) {
        any_gap = true;
        de.push_back(s.pass_gap_enu->x() * 100.0);
        dn.push_back(s.pass_gap_enu->y() * 100.0);
        du.push_back(s.pass_gap_enu->z() * 100.0);
      } else {
        de.push_back(nan);
        dn.push_back(nan);
        du.push_back(nan);
      }
      const bool solved = s.status != ppk::NONE && s.position.norm() > 1.0;
      // The straight distance through space between antenna position and base, in kilometres,
      // height difference included.
      base_km.push_back(has_base && solved ? (s.position - f.base_ecef).norm() / 1000.0 : nan);
      any_base = any_base || (has_base && solved);
    }
    // The tick count is in microseconds, hence the factor. Both charts get this start together
    // with minutes counted from the same first epoch, so the two must keep the same origin.
    const double start_utc_s =
        static_cast<double>(t0.to_utc_datetime().time_since_epoch().count()) * 1e-6;
    // The flight's name joins the chart titles only when several flights have to be told apart.
    const std::string title = flights.size() > 1 ? " — " + _esc(f.name) : std::string();
    // The two charts are independent: a flight solved in one direction only has no gaps to draw
    // but can still show its baseline, and a flight without a base position can still show its
    // gaps.
    if (any_gap)
      h += "<h3 style=\"margin-top:14px\">" + tx(t, "rep.pass_gap_title") + title + "</h3>" +
           _line_chart(times,
                       std::vector<LineSeries>{{de, "#2563eb", tx(t, "rep.axis_east")},
                                               {dn, "#059669", tx(t, "rep.axis_north")},
                                               {du, "#dc2626", tx(t, "rep.axis_up")}},
                       900, 190, std::nullopt, std::nullopt, "", "cm", start_utc_s) +
           note(tx(t, "rep.pass_gap_note"));
    if (any_base)
      h += "<h3 style=\"margin-top:14px\">" + tx(t, "rep.baseline_time") + title + "</h3>" +
           _line_chart(times, std::vector<LineSeries>{{base_km, std::string(kAccent), ""}}, 900,
                       170, std::nullopt, std::nullopt, "", "km", start_utc_s) +
           note(tx(t, "rep.baseline_note"));
  }
  // The heading is added last, so a job where no flight gave a chart leaves no empty card behind.
  if (h.empty()) return {};
  return "<h2>" + tx(t, "rep.pass_gap_section") + "</h2><div class=\"card\">" + h + "</div>";
}

std::string duration_table(std::span<const FlightReport> flights, const i18n::Translator& t) {
  // The last column holds the number of triggers, unsolved ones included, whereas flights_table
  // shows tagged and total photos.
  std::string h = fmt::format(
      "<h2>{}</h2><div class=\"card\"><div class=\"tablewrap\"><table><tr><th>{}</th><th>{}</th>"
      "<th>{}</th><th>{}</th></tr>",
      tx(t, "rep.duration_title"), tx(t, "rep.flight"), tx(t, "rep.logging_time"),
      tx(t, "rep.airborne"), tx(t, "rep.photos_count"));
  for (const auto& f : flights)
    h += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", chip_name(f),
                     _fmt_dur(f.logging_min, t.language()), _fmt_dur(f.airborne_min, t.language()),
                     f.events.size());
  return h + "</table></div></div>";
}

std::string route_section(std::span<const FlightReport> flights, const i18n::Translator& t) {
  std::string badges;
  for (const auto& f : flights) {
    if (!badges.empty()) badges += " · ";
    // The "22" appended to the colour is the opacity of an eight-digit hex colour, 34 of 255 or
    // about 13 %, which gives a pale tint behind text in the full colour. This works only with
    // colours written as '#' and six digits.
    badges += fmt::format("<span class=\"badge\" style=\"background:{0}22;color:{0}\">{1}</span>",
                          _esc(f.color), _esc(f.name));
  }
  return "<h2>" + tx(t, "rep.route_map") + "</h2><div class=\"card\" style=\"text-align:center\">" +
         _svg_route(flights) + note(badges + "<br>" + tx(t, "rep.route_legend")) + "</div>";
}

// Where the base position came from, with the mark and antenna height the user gave.
std::string base_setup(const FlightReport& f, const i18n::Translator& t) {
  // Without a source nothing is shown, heights included. The source word becomes part of a
  // catalogue key, so each source needs a matching "rep.base_source_" text.
  if (f.base_source.empty()) return "";
  std::string h = "<br><span class=\"muted\">" + tx(t, "rep.base_source_" + f.base_source);
  // A mark height is shown together with the antenna height, both to 0.1 mm; without one, the
  // antenna height stands alone in another sentence.
  if (f.base_mark_height)
    h += "<br>" + tx(t, "rep.base_mark_height",
                     {{"h", f4(*f.base_mark_height)}, {"a", f4(f.base_antenna_height)}});
  else
    h += "<br>" + tx(t, "rep.base_antenna_height", {{"a", f4(f.base_antenna_height)}});
  return h + "<br>" + tx(t, "rep.base_arp_note") + "</span>";
}

std::string bases_section(std::span<const FlightReport> flights, const ReportInputs& in,
                          const i18n::Translator& t) {
  // One table row: the flight that brought the base in, whose base data the row shows, and the
  // names of all flights that share it. The pointer refers into the flights passed in, which
  // outlive this local list.
  struct Base {
    const FlightReport* first;
    std::vector<std::string> users;
  };
  std::vector<std::pair<std::string, Base>> bases;  // in order of first use
  for (const auto& f : flights) {
    // Decides when two flights share a base: by path when there is one, else by file name, else by
    // marker name with coordinates rounded to 0.1 mm. The prefixes keep a path from matching a
    // file name that happens to be spelled the same.
    std::string key;
    if (!f.base_path.empty())
      key = "p:" + f.base_path;
    else if (!f.base_file.empty())
      key = "f:" + f.base_file;
    else
      key = fmt::format("m:{}|{:.4f}|{:.4f}|{:.4f}", f.base_marker_name, f.base_ecef.x(),
                        f.base_ecef.y(), f.base_ecef.z());
    auto it =
        std::find_if(bases.begin(), bases.end(), [&](const auto& b) { return b.first == key; });
    if (it == bases.end()) {
      // Appending may move the vector's elements and so invalidates the iterator from the search;
      // it is taken anew from the end.
      bases.push_back({key, Base{&f, {}}});
      it = std::prev(bases.end());
    }
    it->second.users.push_back(f.name);
  }
  std::string h = fmt::format(
      "<h2>{}</h2><div class=\"card\"><div class=\"tablewrap\"><table><tr><th>{}</th><th>{}</th>"
      "<th>{}</th><th>{}</th><th>{}</th></tr>",
      tx(t, "rep.base_info"), tx(t, "rep.station"),
      in.crs ? _esc(in.crs->info().name) : tx(t, "rep.position_itrf"), tx(t, "rep.h_ell"),
      tx(t, "rep.h_ortho"), tx(t, "rep.flights_using"));
  for (const auto& [key, b] : bases) {
    // Receiver, antenna, heights and source are those of the first flight with this base. Later
    // flights add only their names to the row.
    const FlightReport& f = *b.first;
    const auto g = core::ecef_to_geodetic(f.base_ecef);
    std::string station =
        "<b>" + (f.base_marker_name.empty() ? std::string("—") : _esc(f.base_marker_name)) + "</b>";
    if (!f.base_file.empty()) station += "<br>📄 " + _esc(f.base_file);
    station += "<br><span class=\"muted\">" + _esc(f.base_receiver) + " " + _esc(f.base_antenna) +
               "</span>" + base_setup(f, t);
    // N is the ellipsoidal height minus the orthometric one: 136.5 m and 100.2 m give 36.3 m. It
    // uses the height computed from the base's own coordinates, not the height in the chosen
    // system that is worked out further down.
    const std::string ortho = f.base_ortho ? f4(*f.base_ortho) + " m<br><span class=\"muted\">N= " +
                                                 f4(g.height - *f.base_ortho) + " m</span>"
                                           : "—";
    std::string users;
    for (const auto& u : b.users) users += (users.empty() ? "" : ", ") + _esc(u);
    // In the chosen system as the position files have it (its axes, order and ellipsoid).
    std::string first = core::deg_to_dms(g.lat_deg(), "lat"),
                second = core::deg_to_dms(g.lon_deg(), "lon");
    double height = g.height;
    // Replaces the degrees, minutes and seconds set above with the two coordinates of the chosen
    // system. They are labelled by position, so the axis names have to be in the same order as the
    // values to_target returns.
    if (in.crs) {
      const auto& info = in.crs->info();
      const auto c = in.crs->to_target(g.lat_deg(), g.lon_deg(), g.height);
      // Geographic systems get degrees with nine decimals, about 0.1 mm on the ground; all others
      // get metres with three.
      const auto value = [&](double v) {
        return info.kind == core::CrsKind::Geographic ? fmt::format("{:.9f}°", v)
                                                      : fmt::format("{:.3f} m", v);
      };
      first = info.axis_abbrev[0] + " " + value(c.first);
      second = info.axis_abbrev[1] + " " + value(c.second);
      height = c.height;
    }
    h += fmt::format(
        "<tr><td style=\"white-space:normal\">{}</td><td>{}<br>{}</td><td>{} m</td><td>{}</td>"
        "<td style=\"white-space:normal\">{}</td></tr>",
        station, _esc(first), _esc(second), f4(height), ortho, users);
  }
  return h + "</table></div></div>";
}

// Whether receiver antenna calibrations were applied, from which file, to which antennas.
std::string antenna_cal_text(std::span<const FlightReport> flights, const ReportInputs& in,
                             const i18n::Translator& t) {
  // The problem text is shown only when no calibration file is in use; with a file named, it is
  // ignored and the file is reported.
  if (!in.antenna_calibrations && in.antenna_calibrations_problem)
    return tx(t, "rep.antenna_cal_broken", {{"why", _esc(*in.antenna_calibrations_problem)}});
  if (!in.antenna_calibrations) return tx(t, "rep.antenna_cal_none");
  // Each answer is yes only when every flight had that antenna calibrated; a single flight without
  // it turns the answer to no. With no flights both start as false, because "all of none" would
  // otherwise read as yes.
  bool base = !flights.empty(), rover = !flights.empty();
  for (const auto& f : flights) {
    base = base && f.base_antenna_calibrated;
    rover = rover && f.rover_antenna_calibrated;
  }
  const auto word = [&](bool yes) {
    return tx(t, yes ? "rep.antenna_cal_yes" : "rep.antenna_cal_no");
  };
  // The file name is data and is escaped; the two words are catalogue texts that tx has already
  // prepared.
  return tx(
      t, "rep.antenna_cal_file",
      {{"file", _esc(*in.antenna_calibrations)}, {"base", word(base)}, {"rover", word(rover)}});
}

std::string summary_section(std::span<const FlightReport> flights, const ReportInputs& in,
                            const Figures& fg, const i18n::Translator& t) {
  std::string h =
      "<h2>" + tx(t, "rep.summary") + "</h2><div class=\"card\"><div class=\"tablewrap\"><table>";
  // The value is inserted as markup, so each row escapes its own data before passing it in.
  const auto row = [&](std::string_view key, const std::string& value) {
    h += "<tr><td>" + tx(t, key) + "</td><td style=\"white-space:normal\">" + value + "</td></tr>";
  };
  row("rep.software", "Corvane v" + std::string(kProgramVersion));
  row("rep.duration", _fmt_dur_s(in.duration_s, t.language()));
  // The systems the data holds, not every system the engine would accept.
  row("rep.systems", sys_names_joined(_present_systems(flights, in.engine.systems)));
  row("rep.elevation_mask", f0(in.engine.elevation_mask_deg) + "°");
  row("rep.ratio_threshold", f1(in.engine.ratio_threshold));
  // The geoid name comes from a file: escaped before it enters the catalogue fragment.
  row("rep.tg20_model", in.tg20_name ? tx(t, "rep.tg20_used", {{"name", _esc(*in.tg20_name)}})
                                     : tx(t, "rep.tg20_not_used"));
  row("rep.coordinate_system",
      in.coordinate_system ? _esc(*in.coordinate_system) : tx(t, "rep.coordinate_system_wgs84"));
  // Which height the import files carry: tools take one datum or the other for granted.
  row("rep.file_heights", in.tg20_name
                              ? tx(t, "rep.file_heights_ortho", {{"name", _esc(*in.tg20_name)}})
                              : tx(t, "rep.file_heights_ellipsoidal"));
  row("rep.antenna_cal", antenna_cal_text(flights, in, t));
  row("rep.mean_pdop", pdop_text(fg.mean_pdop, t));
  row("rep.tagged_photos", std::to_string(in.tagged_count));
  row("rep.culled_photos", std::to_string(in.culled_count));
  return h + "</table></div></div>";
}

std::string skipped_section(const ReportInputs& in, const i18n::Translator& t) {
  if (in.skipped.empty()) return "";
  std::string h = fmt::format(
      "<h2>{} ({})</h2><div class=\"card\"><div class=\"tablewrap\"><table><tr><th>{}</th>"
      "<th>{}</th></tr>",
      tx(t, "rep.skipped_photos"), in.skipped.size(), tx(t, "rep.photo"), tx(t, "rep.skip_reason"));
  // The rows stop at kMaxSkippedRows while the heading above gives the full number, so a long list
  // shows fewer rows than it announces.
  const std::size_t n = std::min(in.skipped.size(), kMaxSkippedRows);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [name, reason] = in.skipped[i];
    h += "<tr><td>" + _esc(name) + "</td><td>" + _esc(t.tr(photos::skip_reason_key(reason))) +
         "</td></tr>";
  }
  return h + "</table></div></div>";
}

std::string footer() {
  return fmt::format("<footer><b>Corvane</b> v{0} — <a href=\"{1}\">{1}</a></footer>",
                     kProgramVersion, kMakerSite);
}

}  // namespace

// ---- formatting ---------------------------------------------------------------------------------

std::string _fmt_dur(double minutes, std::string_view lang) {
  // The negated comparison catches NaN along with zero and negative values.
  if (!(minutes > 0.0) || !std::isfinite(minutes)) return "—";
  const bool tr = lang == "tr";
  const char* min = tr ? "dk" : "min";
  // One decimal would turn 59.95 into "60.0", so hours take over from there: 59.94 gives "59.9
  // min", and 59.95 is rounded to 60 and gives "1 h 0 min".
  if (minutes >= 59.95) {
    // Whole minutes first, so that 119.7 becomes 2 h 0 min and never 1 h 60 min.
    const long long total = std::llround(std::min(minutes, 1e15));
    if (total >= 60)
      return fmt::format("{} {} {} {}", total / 60, tr ? "sa" : "h", total % 60, min);
  }
  return fmt::format("{:.1f} {}", minutes, min);
}

std::string _fmt_dur_s(double seconds, std::string_view lang) {
  if (!(seconds > 0.0) || !std::isfinite(seconds)) return "—";
  const bool tr = lang == "tr";
  // Fractions are cut off and not rounded, so 59.9 s shows as 59 s and 0.4 s as 0 s. Hours are not
  // split off: 3725 s gives 62 min 5 s.
  const auto whole = static_cast<long long>(std::min(seconds, 1e15));  // no overflow on nonsense
  const long long m = whole / 60, s = whole % 60;
  return m > 0 ? fmt::format("{} {} {} {}", m, tr ? "dk" : "min", s, tr ? "sn" : "s")
               : fmt::format("{} {}", s, tr ? "sn" : "s");
}

double _slant_range_km(double elevation_deg, char sys) {
  constexpr double R = 6371.0;
  // The altitude in kilometres for any letter without a case below, 'G' among them. One altitude
  // per system makes the result an approximation for the report and not a measured range.
  double alt = 20200.0;
  switch (sys) {
    case 'R':
      alt = 19100.0;
      break;
    case 'E':
      alt = 23200.0;
      break;
    case 'C':
      alt = 21500.0;
      break;
    case 'J':
      alt = 32000.0;
      break;
    case 'I':
      alt = 10750.0;
      break;
    case 'S':
      alt = 35786.0;
      break;
    default:
      break;
  }
  const double el = elevation_deg * core::DEG2RAD;
  const double rs = R + alt;
  // Solves the triangle of Earth's centre, receiver and satellite for the side between the last
  // two, on a spherical Earth. At 90 degrees it gives the altitude itself; at 0 degrees and 20200
  // km it gives the square root of 26571² - 6371², about 25796 km.
  return std::sqrt(rs * rs - R * R * std::cos(el) * std::cos(el)) - R * std::sin(el);
}

std::map<std::string, int> _counts_total(std::span<const FlightReport> flights) {
  std::map<std::string, int> out;
  // Every status gets its entry first, so the result has all four keys even when there are no
  // flights or a status never occurs.
  for (auto st : kStatuses) out[std::string(st)] = 0;
  for (const auto& f : flights)
    for (auto st : kStatuses) out[std::string(st)] += count_of(f.counts, st);
  return out;
}

// ---- GNSS, environment, LiDAR
// --------------------------------------------------------------------

std::string _gnss_section(const FlightReport& f, bool with_title, const i18n::Translator& t) {
  // Leaves before the title is written, so a flight without diagnostics puts no bare heading into
  // the report.
  if (!f.diagnostics || f.diagnostics->t_rel.empty()) return "";
  const Diagnostics& d = *f.diagnostics;
  std::string h;
  if (with_title) h += "<h3 style=\"margin-top:16px\">" + chip_name(f) + "</h3>";

  const double mean_sats = mean_of(d.nsat_total);
  const double expected = _expected_sats(d.used_systems);
  std::string sats_note = tx(
      t, "rep.sats_mean",
      {{"n", f0(mean_sats)},
       {"systems", sys_names_joined(std::string(d.used_systems.begin(), d.used_systems.end()))}});
  // An expected number of zero gives nothing to compare with, and the mean then stands without a
  // judgement. With 30 satellites expected, a mean of 26 is good, 20 is enough and 17 is low.
  if (expected > 0)
    sats_note += " " + tx(t,
                          mean_sats >= 0.85 * expected  ? "rep.sats_good"
                          : mean_sats >= 0.6 * expected ? "rep.sats_enough"
                                                        : "rep.sats_low",
                          {{"expected", f0(expected)}});
  h += "<div class=\"grid2\"><div class=\"card\"><h3>" + tx(t, "rep.sat_count") +
       "</h3><div style=\"text-align:center\">" + _sat_pie(d, 190, t.language()) + "</div>" +
       note(sats_note) + "</div><div class=\"card\"><h3>" + tx(t, "rep.dop_time") + "</h3>" +
       _line_chart(d.t_rel,
                   std::vector<LineSeries>{{d.pdop, "#7c3aed", "PDOP"},
                                           {d.hdop, "#2563eb", "HDOP"},
                                           {d.vdop, "#dc2626", "VDOP"}},
                   480, 220, 0.0, std::nullopt, "", "", d.start_utc_s) +
       "</div></div>";

  // Guards three places: the signal chart, which a note replaces, the heat map, and the signal
  // line in the last chart. The rest of the section does not depend on it.
  const bool snr = d.mean_snr_overall > 0;
  h += "<div class=\"card\"><h3>" + tx(t, "rep.snr_time") + "</h3>";
  if (snr) {
    std::string label = t.tr("rep.snr_time");
    // Takes the part of the chart title before its dash as the short name of the line. A title
    // without a dash is kept whole, because find then returns npos and substr reads to the end.
    // The blanks that stood before the dash are stripped next.
    label = label.substr(0, label.find("—"));
    while (!label.empty() && label.back() == ' ') label.pop_back();
    h += _line_chart(d.t_rel,
                     std::vector<LineSeries>{{d.snr_mean, std::string(kAccent), label},
                                             {d.snr_min, "#f59e0b", tx(t, "rep.snr_min_label")}},
                     900, 190, 0.0, std::nullopt, "", "dB-Hz", d.start_utc_s);
  } else {
    h += note(tx(t, "rep.no_snr"));
  }
  // The interval may be unknown although the completeness is known, so it has its own dash.
  if (d.completeness_pct)
    h += note(tx(t, "rep.dq_line",
                 {{"pct", f1(*d.completeness_pct)},
                  {"interval", d.interval_s ? f1(*d.interval_s) : "—"},
                  {"gaps", std::to_string(d.gap_count)}}));
  h += "</div>";

  if (snr) {
    const std::string heat = _snr_heatmap(d);
    if (!heat.empty())
      h += "<div class=\"card pad0\"><h3>" + tx(t, "rep.snr_heatmap") + "</h3>" + heat + "</div>";
  }

  h += "<div class=\"grid2\">";
  // The sky plot may come back empty; the satellite table then stands alone in the grid.
  if (const std::string sky = _skyplot(d, 380, t.language()); !sky.empty())
    h += "<div class=\"card\"><h3>" + tx(t, "rep.skyplot") +
         "</h3><div style=\"text-align:center\">" + sky + "</div></div>";
  h += fmt::format(
      "<div class=\"card\"><h3>{}</h3><div class=\"tablewrap\"><table><tr><th>PRN</th><th>{}</th>"
      "<th>{}</th><th>{}</th><th>{}</th><th>{}</th><th>{}</th></tr>",
      tx(t, "rep.sat_table"), tx(t, "rep.system"), tx(t, "rep.sat_epochs"), tx(t, "rep.sat_snr"),
      tx(t, "rep.sat_slips"), tx(t, "rep.sat_maxel"), tx(t, "rep.sat_slant"));
  for (const SatStat* s : d.sat_list()) {
    // Mean slant range over the satellite's sky samples, from the orbit altitude of its system.
    double slant = 0.0;
    // Averages the ranges of the single samples and not the elevation, since the range does not
    // change evenly with elevation and the two results would differ.
    for (const auto& smp : s->samples) slant += _slant_range_km(smp.el, s->system());
    // Without samples the sum stays 0, is not divided, and shows as a dash in the last column.
    if (!s->samples.empty()) slant /= static_cast<double>(s->samples.size());
    h += fmt::format(
        "<tr><td><span style=\"color:{}\">●</span> {}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}°</td><td>{}</td></tr>",
        _sys_color(s->system(), "#333"), _esc(s->sat), _esc(_sys_name(s->system())), s->epochs,
        f0(s->mean_snr()), s->slips, f0(s->el_max), slant > 0 ? f0(slant) : "—");
  }
  h += "</table></div></div></div>";

  std::vector<LineSeries> lower;
  // The satellite counts are copied into doubles so that they can share a chart with the signal
  // line.
  std::vector<double> nsat(d.nsat_total.begin(), d.nsat_total.end());
  // The two lines have different units, so the chart below is given none. Without signal data the
  // satellite count is the only line.
  if (snr) lower.push_back({d.snr_mean, std::string(kAccent), "SNR"});
  lower.push_back({nsat, "#2563eb", t.tr("rep.kpi_sats")});
  h += "<div class=\"card\"><h3>" + tx(t, "rep.diag_title") + "</h3>" +
       _line_chart(d.t_rel, std::vector<LineSeries>{{d.sigma_h, "#dc2626", "σh"}}, 900, 180, 0.0,
                   std::nullopt, "", "cm", d.start_utc_s) +
       _line_chart(d.t_rel, lower, 900, 180, 0.0, std::nullopt, "", "", d.start_utc_s) +
       note(tx(t, "rep.diag_note")) + "</div>";
  return h;
}

std::string _env_section(const std::optional<nlohmann::json>& env, const i18n::Translator& t) {
  std::string h = "<h2>" + tx(t, "rep.env_title") + "</h2>";
  // Gives the two references below an object to bind to when there is no environment data; all
  // later lookups treat its null like a missing member.
  static const nlohmann::json nothing;
  const nlohmann::json& kp = env ? member(*env, "kp") : nothing;
  const nlohmann::json& wx = env ? member(*env, "weather") : nothing;
  // Each source counts only when its own flag is true, so one can be shown while the other is
  // missing. Only when both are missing does the note that there is no data take the place of the
  // boxes.
  const bool kp_ok = flag_at(kp, "available");
  const bool wx_ok = flag_at(wx, "available");
  if (!kp_ok && !wx_ok) return h + "<div class=\"card\">" + note(tx(t, "rep.env_none")) + "</div>";

  // The storm flag is read from the data and not worked out from the Kp values here. It sets the
  // colour of the Kp box and picks the note further down.
  const bool storm = kp_ok && flag_at(kp, "storm");
  const auto kp_mean = num_at(kp, "mean"), kp_max = num_at(kp, "max");
  h += "<div class=\"kpi\">";
  if (kp_ok)
    h += box(kp_mean ? f1(*kp_mean) : "—",
             tx(t, "rep.env_kp_mean") + " (max " + (kp_max ? f1(*kp_max) : "—") + ")",
             storm ? _status_color("single") : kAccent);
  else
    h += box("—", tx(t, "rep.env_kp_mean"));
  const auto wind = num_at(wx, "wind_mean_ms"), wind_max = num_at(wx, "wind_max_ms");
  const auto gust = num_at(wx, "gust_max_ms");
  const auto tmin = num_at(wx, "temp_min_c"), tmax = num_at(wx, "temp_max_c");
  const auto precip = num_at(wx, "precip_mm");
  // Every weather box depends on its own number, so a partly filled record still shows what it
  // has. The temperature box needs both ends of its range.
  if (wx_ok && wind)
    h += box(f1(*wind),
             tx(t, "rep.env_wind_mean") + " (max " + (wind_max ? f1(*wind_max) : "—") + ")");
  if (wx_ok && gust) h += box(f1(*gust), tx(t, "rep.env_gust_max"));
  if (wx_ok && tmin && tmax) h += box(f0(*tmin) + "…" + f0(*tmax) + "°", tx(t, "rep.env_temp"));
  if (wx_ok && precip) h += box(f1(*precip), tx(t, "rep.env_precip"));
  h += "</div><div class=\"card\">";

  if (kp_ok) {
    const auto& series = member(kp, "series");
    std::vector<double> minutes, values;
    std::optional<double> t0;
    if (series.is_array())
      for (const auto& row : series) {
        // Rows that are not a time text followed by a number are passed over, and so are
        // unreadable times below. Both values are pushed together afterwards, so the two vectors
        // keep the same length.
        if (!row.is_array() || row.size() < 2 || !row[0].is_string() || !row[1].is_number())
          continue;
        const auto s = iso_seconds(row[0].get<std::string>());
        if (!s) continue;
        // The first readable row sets the origin and the others are counted from it: rows three
        // hours apart give 0, 180 and 360 minutes. The chart gets this origin along with the
        // minutes.
        if (!t0) t0 = *s;
        minutes.push_back((*s - *t0) / 60.0);
        values.push_back(row[1].get<double>());
      }
    if (!values.empty())
      h += _line_chart(minutes, std::vector<LineSeries>{{values, std::string(kAccent), "Kp"}}, 900,
                       180, 0.0, std::nullopt, "", "Kp", t0);
  }
  std::string notes;
  if (storm)
    notes = tx(t, "rep.env_kp_storm_note");
  else if (kp_ok)
    notes = tx(t, "rep.env_kp_ok_note");
  // The wind note depends on the highest wind and not the mean, and starts at exactly 10 m/s. It
  // is added behind the Kp note, or stands alone when there is none.
  if (wx_ok && wind_max && *wind_max >= 10.0)
    notes += (notes.empty() ? "" : " ") + tx(t, "rep.env_wind_high_note");
  if (!notes.empty()) h += note(notes);
  h += note(tx(t, "rep.env_source"), "margin-top:8px");
  return h + "</div>";
}

std::string _lidar_section(std::span<const FlightReport> flights, const i18n::Translator& t) {
  // Returns exactly n numbers: a missing member, a short array or an entry that is no number
  // leaves zeros in its place, so the fixed indexes used below are always valid.
  const auto vec = [](const nlohmann::json& r, std::string_view key, std::size_t n) {
    std::vector<double> v(n, 0.0);
    const auto& a = member(r, key);
    if (a.is_array())
      for (std::size_t i = 0; i < n && i < a.size(); ++i)
        if (a[i].is_number()) v[i] = a[i].get<double>();
    return v;
  };
  std::string rows;
  for (const auto& f : flights)
    for (const auto& r : f.lidar) {
      const auto& stem = member(r, "stem");
      rows += "<tr><td>" + chip_name(f) + "<br><span class=\"muted\">" +
              _esc(stem.is_string() ? stem.get<std::string>() : std::string()) + "</span></td>";
      const auto& err = member(r, "error");
      // Any error that is not null turns the row into one message across the five remaining
      // columns, and the result fields are not read. A new column has to widen that span.
      if (!err.is_null()) {
        rows += "<td colspan=\"5\" style=\"color:#c62828;white-space:normal\">" +
                _esc(t.tr("rep.lidar_failed")) + ": " + _esc(lidar::lidar_error_text(r, t)) +
                "</td></tr>";
        continue;
      }
      const auto shift = vec(r, "shift_median_m", 3);
      const auto resid = vec(r, "resid_rms_m", 3);
      const auto lever = vec(r, "lever_fwd_right_m", 2);
      const auto ratio = num_at(r, "fixed_ratio");
      const auto epochs = num_at(r, "epochs");
      // The first two components are joined into one length and the third keeps its sign: a shift
      // of 0.03, 0.04 and -0.10 shows as "0.05 m / -0.10 m". The residuals are joined the same way
      // but shown in centimetres.
      rows += fmt::format(
          "<td>{}</td><td>{}</td><td>{} m / {} m</td><td>{} cm / {} cm</td><td>{} / {} m</td></tr>",
          epochs ? f0(*epochs) : "0", ratio ? i18n::percent(t.language(), f0(*ratio * 100.0)) : "—",
          f2(std::hypot(shift[0], shift[1])), signed2(shift[2]),
          f1(std::hypot(resid[0], resid[1]) * 100.0), f1(resid[2] * 100.0), signed2(lever[0]),
          signed2(lever[1]));
    }
  if (rows.empty()) return "";
  return fmt::format(
      "<h2>{}</h2><div class=\"card\">{}<div class=\"tablewrap\"><table><tr><th>{}</th><th>{}</th>"
      "<th>{} %</th><th>{}</th><th>{}</th><th>{}</th></tr>{}</table></div></div>",
      tx(t, "rep.lidar_title"), note(tx(t, "rep.lidar_body")), tx(t, "rep.flight"),
      tx(t, "rep.lidar_epochs"), tx(t, "rep.fixed"), tx(t, "rep.lidar_shift"),
      tx(t, "rep.lidar_resid"), tx(t, "rep.lidar_lever"), rows);
}

// ---- document -----------------------------------------------------------------------------------

std::string render_report(std::span<const FlightReport> flights, const ReportInputs& in,
                          const i18n::Translator& t) {
  // Computed once before the first section, so that every section that shows totals works from the
  // same numbers.
  const Figures fg = figures(flights, in);
  const std::string logo = _logo_data_uri();
  std::string h;
  // Room for 1 MiB up front spares repeated copying while the sections are appended. It is no
  // limit: a large embedded picture makes the string grow beyond it.
  h.reserve(1 << 20);
  h += head(in, t, logo);
  h += warnings_section(in.warnings, t);
  h += verdict_section(flights, fg, in, t);
  h += quality_section(flights, fg, in, t);
  h += "<h2>" + tx(t, "rep.interpret_title") + "</h2><div class=\"card\">" +
       _interpretations(flights, fg.counts, t.language()) + "</div>";
  h += "<h2>" + tx(t, "rep.gnss_quality") + "</h2><div class=\"card\">" +
       note(tx(t, "rep.gnss_intro")) + "</div>";
  // The flight's name is put above its charts only when there is more than one flight.
  for (const auto& f : flights) h += _gnss_section(f, flights.size() > 1, t);
  // Three outcomes: a large enough block shows the picture, a small one with a picture made gets a
  // note that names the file, and a small one without a picture gets nothing.
  if (preview_meaningful(flights))
    h += preview_section(in.preview_path, t);
  else if (in.preview_path)
    // Made but not shown: the reader learns why, and where the picture is.
    h += "<h2>" + tx(t, "rep.ortho_preview") + "</h2><div class=\"card\">" +
         note(tx(t, "rep.ortho_preview_small",
                 {{"file", _esc(in.preview_path->filename().string())}})) +
         "</div>";
  h += _env_section(in.env, t);
  h += reliability_section(flights, in.engine.ratio_threshold, t);
  h += pass_gap_section(flights, t);
  h += flights_table(flights, t);
  h += photo_table(flights, t);
  h += _lidar_section(flights, t);
  h += duration_table(flights, t);
  h += route_section(flights, t);
  h += bases_section(flights, in, t);
  h += summary_section(flights, in, fg, t);
  h += skipped_section(in, t);
  h += footer();
  // Closes the wrapper that head left open, so no section may be appended after this line.
  h += "</div></body></html>\n";
  return h;
}

fs::path build_report(std::span<const FlightReport> flights, const ReportInputs& in,
                      const i18n::Translator& translator, const fs::path& out_path) {
  // The page is complete in memory before the disk is touched, so an exception while rendering
  // leaves an existing report as it was.
  const std::string html = render_report(flights, in, translator);
  // A bare file name has no parent path and needs no folder. Missing folders are created at all
  // levels, and existing ones are no error.
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
  return core::write_file_atomic(out_path, html);
}

}  // namespace corvane::report
