// The HTML report of a RINEX quality analysis: verdict cards, figures, charts, satellite table,
// commentary and summary, in the processing report's visual language.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/platform.h"
#include "i18n/translator.h"
#include "report/charts.h"
#include "report/rinex_quality.h"

namespace corvane::report {

namespace fs = std::filesystem;

namespace {

// NaN and infinities print as a dash, so a figure that could not be computed never shows as "nan".
// rinex_f1 and rinex_f2 keep the same rule with one and two decimals.
std::string rinex_f0(double v) {
  return std::isfinite(v) ? fmt::format("{:.0f}", v) : "—";
}
std::string rinex_f1(double v) {
  return std::isfinite(v) ? fmt::format("{:.1f}", v) : "—";
}
std::string rinex_f2(double v) {
  return std::isfinite(v) ? fmt::format("{:.2f}", v) : "—";
}

// 12345 -> "12.345" (Turkish) or "12,345" (English).
std::string thousands(long long n, char sep) {
  // The sign comes off first so that the grouping below counts digits only; it is put back at the
  // return.
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in where the digits still to come are a multiple of three: with 12345, i =
    // 2 leaves three, which gives "12.345". The test on i keeps 123456 from starting with a
    // separator.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += sep;
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string fmt_duration(double minutes, const i18n::Translator& t) {
  // Written as a negation so that NaN gives the dash as well as zero and negative durations.
  if (!(minutes > 0.0)) return "—";
  if (minutes >= 60.0) {
    // Whole hours are cut off and the rest stays a fraction: 135.5 minutes give h = 2 and m =
    // 15.5.
    const int h = static_cast<int>(minutes / 60.0);
    return t.tr("rq.hours_minutes", {{"h", h}, {"m", minutes - 60.0 * h}});
  }
  return t.tr("rq.minutes", {{"m", minutes}});
}

// Upper case of a verdict text, letter by letter (Turkish ı becomes I).
std::string upper_verdict(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      out += static_cast<char>(std::toupper(c));
      continue;
    }
    // A byte from 0x80 up is taken as the first of a two-byte UTF-8 letter. At the end of the text
    // substr returns the single byte left, so nothing is read past it.
    const std::string_view two = v.substr(i, 2);
    if (two == "ğ")
      out += "Ğ";
    else if (two == "ü")
      out += "Ü";
    else if (two == "ş")
      out += "Ş";
    else if (two == "ö")
      out += "Ö";
    else if (two == "ç")
      out += "Ç";
    else if (two == "ı")
      out += "I";
    else
      out += two;
    // Steps over the second byte, which has already been written as part of the pair.
    ++i;
  }
  return out;
}

// Compares the verdict constants, not their translated texts, so it has to be called before
// verdict_text is applied. Any value other than SUITABLE or RISKY gets the last colour.
std::string_view verdict_color(std::string_view v) {
  if (v == SUITABLE) return _status_color("fixed");
  if (v == RISKY) return _status_color("float");
  return _status_color("single");
}

// Every k-th epoch of every per-epoch series once there are more than kMaxChartPoints.
Diagnostics chart_series(const Diagnostics& d) {
  // The limit is a guide, not a cap. The integer division gives a step of 1 until n reaches twice
  // the limit, so a thinned series can hold nearly twice kMaxChartPoints values.
  const std::size_t n = d.t_rel.size();
  if (n <= kMaxChartPoints) return d;
  const std::size_t k = n / kMaxChartPoints;
  // One step for all series keeps index i on the same epoch in each of them, which the charts need
  // to match values with times. remove_cvref_t turns the deduced reference type into a plain
  // container that can be filled.
  const auto thin = [k](const auto& v) {
    std::remove_cvref_t<decltype(v)> out;
    for (std::size_t i = 0; i < v.size(); i += k) out.push_back(v[i]);
    return out;
  };
  // The thinned copy is built field by field, so a field of Diagnostics that is not copied here
  // keeps its default value, and only for recordings long enough to be thinned.
  Diagnostics c;
  c.t_rel = thin(d.t_rel);
  c.start_utc_s = d.start_utc_s;
  c.nsat_total = thin(d.nsat_total);
  for (const auto& [sys, v] : d.nsat_by_sys) c.nsat_by_sys[sys] = thin(v);
  c.snr_mean = thin(d.snr_mean);
  c.snr_min = thin(d.snr_min);
  // The per-satellite data is copied whole; only the per-epoch series are thinned.
  c.sats = d.sats;
  c.mean_snr_overall = d.mean_snr_overall;
  c.used_systems = d.used_systems;
  c.total_slips = d.total_slips;
  c.duration_min = d.duration_min;
  return c;
}

// Both arguments go into the page as they are, so a caller with text from outside has to escape it
// first.
std::string rinex_box(const std::string& value, std::string_view label) {
  return "<div class=\"box\"><div class=\"v\">" + value + "</div><div class=\"l\">" +
         std::string(label) + "</div></div>";
}

// Escapes the text itself, so it must be given raw text; text escaped beforehand would be escaped
// twice.
std::string or_dash(const std::string& s) {
  return s.empty() ? "—" : _esc(s);
}

// A calendar UTC date and time with the GPS week and seconds beside it.
std::string utc_text(const core::GPSTime& t) {
  const auto c = core::calendar_fields(t.to_utc_datetime());
  // The cast drops the fraction of the second instead of rounding it: 59.9 prints as 59 and cannot
  // become 60.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC ({})", c.year, c.month, c.day, c.hour,
                     c.minute, static_cast<int>(c.second), t.to_string());
}

std::string verdict_card(std::string_view heading, std::string_view verdict, double score,
                         const std::vector<QualityText>& reasons, const i18n::Translator& t) {
  const std::string lang = t.language();
  // Upper-casing comes before escaping, because the other order would also change the letters
  // inside entities such as "&amp;". The heading is inserted unescaped. The score is a fraction
  // shown times 100, so 0.82 is passed on as 82.
  std::string s = fmt::format(
      "<div class=\"card\" style=\"border-top:5px solid {0}\"><h3>{1}</h3>"
      "<div style=\"font-size:23px;font-weight:800;color:{0}\">{2}</div>"
      "<div class=\"muted\" style=\"font-size:12px\">{3}</div><ul>",
      verdict_color(verdict), heading, _esc(upper_verdict(verdict_text(verdict, lang))),
      _esc(t.tr("rq.score", {{"score", score * 100.0}})));
  if (reasons.empty()) s += "<li>" + _esc(t.tr("rq.no_reasons")) + "</li>";
  for (const auto& r : reasons) s += "<li>" + _esc(r.in(lang)) + "</li>";
  s += "</ul></div>";
  return s;
}

}  // namespace

// Builds the whole page in one string, section by section in display order, and writes it only at
// the end, so an exception while building leaves the output path untouched. File names and header
// fields pass through _esc or or_dash, while most translated texts go in unescaped and may
// therefore hold markup. Missing data gives a dash or a short note, except that the heatmap and
// the notes section are left out altogether.
fs::path build_rinex_report(const RinexQuality& q, const fs::path& out_path,
                            const i18n::Translator& translator, std::string_view title_arg) {
  const i18n::Translator& t = translator;
  const std::string lang = t.language();
  const auto tx = [&](std::string_view key) { return t.tr(key); };
  const std::string title = title_arg.empty() ? tx("rq.title") : std::string(title_arg);
  const std::string file_name = q.obs_path.filename().string();
  // Used for drawing only. The figures and the satellite table read q itself, so thinning does not
  // change a reported number.
  const Diagnostics cd = chart_series(q.diagnostics);
  std::string h;
  // Reserves 1 MiB at once so that the many appends below seldom have to move the text.
  h.reserve(1 << 20);

  // Head.
  h += fmt::format(
      "<!DOCTYPE html><html lang=\"{}\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>{} — {}</title><style>{}</style></head><body><div class=\"wrap\">",
      _esc(translator.language()), _esc(title), _esc(file_name), kCss);

  // Header band.
  h += "<header>";
  if (const std::string logo = _logo_data_uri(); !logo.empty())
    h += "<img class=\"logo\" alt=\"\" src=\"" + logo + "\">";
  h += "<div style=\"flex:1\"><h1><small>TALVIK · CORVANE</small>" + _esc(title) + "</h1></div>";
  h += "<div style=\"text-align:right;font-size:12.5px\">" + tx("rq.file") + ": <b>" +
       _esc(file_name) + "</b><br>" + tx("rq.generated") + ": " +
       _esc(core::platform::local_time_text()) + "</div></header>";

  // Verdicts.
  h += "<h2>" + tx("rq.verdicts_title") + "</h2><div class=\"grid2\">";
  h += verdict_card(tx("rq.rtk_heading"), q.rtk_verdict, q.rtk_score, q.rtk_reasons, t);
  h += verdict_card(tx("rq.ppk_heading"), q.ppk_verdict, q.ppk_score, q.ppk_reasons, t);
  h += "</div>";

  // Overview.
  h += "<h2>" + tx("rq.overview") + "</h2><div class=\"kpi\">";
  h += rinex_box(fmt_duration(q.duration_min, t), tx("rq.duration"));
  h +=
      rinex_box(q.interval_s ? t.tr("rq.seconds", {{"s", *q.interval_s}}) : "—", tx("rq.interval"));
  h += rinex_box(thousands(q.n_epochs, lang == "tr" ? '.' : ','), tx("rq.epochs"));
  h += rinex_box(q.completeness_pct ? t.tr("rq.percent", {{"pct", *q.completeness_pct}}) : "—",
                 tx("rq.completeness"));
  h += rinex_box(rinex_f1(q.mean_sats), tx("rq.mean_sats"));
  h += rinex_box(std::to_string(q.distinct_sats), tx("rq.distinct_sats"));
  h += rinex_box(rinex_f0(q.p05_sats), tx("rq.p05_sats"));
  h += rinex_box(q.snr_mean ? rinex_f1(*q.snr_mean) + " dB-Hz" : "—", tx("rq.mean_snr"));
  h += rinex_box(q.pdop_mean ? rinex_f1(*q.pdop_mean) : "—", tx("rq.mean_pdop"));
  // An absent value shows as infinity here, where the other optional boxes show a dash.
  h += rinex_box(q.obs_per_slip ? rinex_f0(*q.obs_per_slip) : "∞", tx("rq.obs_per_slip"));
  h += rinex_box(q.multipath_rms ? rinex_f2(*q.multipath_rms) + " m" : "—", tx("rq.multipath"));
  h += "</div>";
  std::string systems;
  for (char c : q.systems_present) systems += (systems.empty() ? "" : " + ") + _sys_name(c);
  h += "<div class=\"card pad0\"><div class=\"note\">" + tx("rq.sats_note") +
       "</div><div class=\"muted\">" + tx("rq.station") + ": " + or_dash(q.marker_name) + " · " +
       tx("rq.receiver") + ": " + or_dash(q.receiver_type) + " · " + tx("rq.antenna") + ": " +
       or_dash(q.antenna_type) + " · " + tx("rq.systems") + ": " + or_dash(systems) +
       "</div></div>";

  // Satellites over time.
  std::string present(q.systems_present.begin(), q.systems_present.end());
  // An empty string from a chart function means that there was nothing to draw; the card then
  // holds a note in its place. The charts below are handled the same way.
  const std::string area = _area_stack(cd, present, 900, 170, tx("rq.minutes_unit"));
  h += "<h2>" + tx("rq.sat_count_title") + "</h2><div class=\"card\">" +
       (area.empty() ? "<div class=\"muted\">" + tx("rq.no_chart_data") + "</div>" : area) +
       "</div>";

  // Strength and DOP.
  h += "<div class=\"grid2\"><div class=\"card\"><h3>" + tx("rq.snr_time") + "</h3>";
  std::string snr_chart;
  // Without signal strengths the chart text stays empty and ends in the same note as a chart that
  // could not be drawn.
  if (q.snr_available)
    snr_chart = _line_chart(cd.t_rel,
                            std::vector<LineSeries>{{cd.snr_mean, "#0d9488", tx("rq.series_mean")},
                                                    {cd.snr_min, "#f59e0b", "min"}},
                            480, 220, 0.0, std::nullopt, "", "dB-Hz", cd.start_utc_s);
  h += snr_chart.empty() ? "<div class=\"muted\">" + tx("rq.no_snr") + "</div>" : snr_chart;
  h += "</div><div class=\"card\"><h3>" + tx("rq.dop_time") + "</h3>";
  // The DOP series have their own time axis, dop_t, and are drawn unthinned; only the start time
  // is taken from cd.
  const std::string dop_chart =
      q.dop_t.empty() ? std::string()
                      : _line_chart(q.dop_t,
                                    std::vector<LineSeries>{{q.pdop_series, "#7c3aed", "PDOP"},
                                                            {q.hdop_series, "#2563eb", "HDOP"},
                                                            {q.vdop_series, "#dc2626", "VDOP"}},
                                    480, 220, 0.0, std::nullopt, "", "", cd.start_utc_s);
  h += dop_chart.empty() ? "<div class=\"muted\">" + tx("rq.no_nav_dop") + "</div>" : dop_chart;
  h += "</div></div>";

  if (q.snr_available) {
    const std::string heat = _snr_heatmap(cd);
    // The heading is added together with the map, so no empty section appears when there is
    // nothing to draw.
    if (!heat.empty())
      h += "<h2>" + tx("rq.snr_heatmap") + "</h2><div class=\"card\">" + heat + "</div>";
  }

  // Sky plot and satellite table.
  const std::string sky = _skyplot(cd, 380, lang);
  h += "<div class=\"grid2\"><div class=\"card\"><h3>" + tx("rq.skyplot") + "</h3>" +
       (sky.empty() ? "<div class=\"muted\">" + tx("rq.no_nav") + "</div>" : sky) +
       "</div><div class=\"card\"><h3>" + tx("rq.sat_table") +
       "</h3><div class=\"tablewrap\"><table><tr><th>PRN</th><th>" + tx("rq.col_system") +
       "</th><th>" + tx("rq.col_epochs") + "</th><th>" + tx("rq.mean_snr") + "</th><th>" +
       tx("rq.col_slips") + "</th><th>" + tx("rq.col_max_el") + "</th></tr>";
  for (const SatStat* s : q.diagnostics.sat_list()) {
    // The mean strength is asked for only when values were counted, and the highest elevation only
    // when there are samples, so a satellite without them shows dashes.
    h += fmt::format(
        "<tr><td><span style=\"color:{}\">●</span> {}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td></tr>",
        _sys_color(s->system(), "#333"), _esc(s->sat), _esc(_sys_name(s->system())), s->epochs,
        s->snr_n > 0 ? rinex_f1(s->mean_snr()) : "—", s->slips,
        s->samples.empty() ? std::string("—") : rinex_f0(s->el_max) + "°");
  }
  h += "</table></div></div></div>";

  // Commentary.
  const auto para = [&](std::string_view key, const i18n::Params& params = {}) {
    // Parameters reach the page unescaped, which is why the system name below is escaped by its
    // caller.
    h += "<p>" + t.tr(key, params) + "</p>";
  };
  h += "<h2>" + tx("rq.comment_title") + "</h2><div class=\"card\">";
  if (q.mean_sats >= PPK_SATS_EXCELLENT) para("rq.c_excellent", {{"sats", q.mean_sats}});
  if (!q.sats_by_sys_mean.empty()) {
    // The check for an empty container above is what allows the result to be dereferenced. Only
    // the lowest mean is looked at: with means of 8.1, 2.4 and 2.9 the system at 2.4 is named and
    // the one at 2.9 is not.
    const auto weakest =
        std::min_element(q.sats_by_sys_mean.begin(), q.sats_by_sys_mean.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (weakest->second < 3.0)
      para("rq.c_weak_system",
           {{"system", _esc(_sys_name(weakest->first))}, {"sats", weakest->second}});
  }
  if (q.duration_min < 5.0) para("rq.c_short", {{"m", q.duration_min}});
  if (!q.nav_available) para("rq.c_no_nav");
  para("rq.c_kp", {{"url", "https://www.swpc.noaa.gov"}, {"kp", KP_STORM_THRESHOLD}});
  para("rq.c_record");
  // One verdict short of SUITABLE is enough for this advice, even when the other is good.
  if (q.rtk_verdict != SUITABLE || q.ppk_verdict != SUITABLE) para("rq.c_postpone");
  h += "</div>";

  // Summary.
  std::string navs;
  // Joins bare file names without folders. They stay raw here because or_dash escapes the finished
  // list.
  for (const auto& p : q.nav_paths) navs += (navs.empty() ? "" : ", ") + p.filename().string();
  h += "<h2>" + tx("rq.summary") + "</h2><div class=\"card\"><div class=\"tablewrap\"><table>";
  // The value is inserted as it is, so each caller escapes what needs it.
  const auto row = [&](std::string_view k, const std::string& v) {
    h += "<tr><td>" + std::string(k) + "</td><td>" + v + "</td></tr>";
  };
  row(tx("rq.software"), tx("rq.software_value"));
  row(tx("rq.obs_file"), _esc(q.obs_path.string()));
  row(tx("rq.nav_files"), or_dash(navs));
  // Both ends must be known; with only one of them the row shows a dash.
  row(tx("rq.first_last"), q.time_first && q.time_last ? _esc(utc_text(*q.time_first)) + " → " +
                                                             _esc(utc_text(*q.time_last))
                                                       : "—");
  row(tx("rq.gaps"),
      std::to_string(q.gap_count) + " / " + t.tr("rq.seconds", {{"s", q.max_gap_s}}));
  row(tx("rq.slips_total"),
      std::to_string(q.total_slips) + " (" + t.tr("rq.per_minute", {{"n", q.slips_per_min}}) + ")");
  h += "</table></div></div>";

  if (!q.warnings.empty()) {
    h += "<h2>" + tx("rq.notes") + "</h2><div class=\"card\"><div class=\"muted\">";
    for (std::size_t i = 0; i < q.warnings.size(); ++i)
      h += (i ? "<br>" : "") + _esc(q.warnings[i].in(lang));
    h += "</div></div>";
  }
  h += "<footer><b>Corvane</b> — " + _esc(tx("rq.title")) + "</footer></div></body></html>\n";

  // A bare file name has no parent folder, so there is nothing to create. A folder that cannot be
  // created throws and nothing is written.
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
  return core::write_file_atomic(out_path, h);
}

}  // namespace corvane::report
