/*
 * Turns solved flight data into SVG chart strings for an HTML report, and also supplies the style
 * sheet, text escaping and embedded logo that go with them. A chart function filters out
 * non-finite input, returns an empty string if nothing is left to draw (the donut alone still
 * draws its frame), takes a plot box from _axes and ticks from _nice_ticks or _clock_ticks, then
 * appends markup to one string. SVG paints in document order, so the order of the appends decides
 * what covers what. The helpers share no mutable state, but they do share conventions: relative
 * times are in minutes, y grows downwards, and text handed to text() must already be escaped.
 */
#include "report/charts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "core/constants.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/platform.h"
#include "i18n/translator.h"

namespace corvane::report {

namespace {

// Coordinates are kept within a range that any renderer accepts; a non-finite number is never
// written (callers skip such points before they get here, this is the last guard).
double tame(double v) {
  // The finite test has to come first: clamp lets NaN through unchanged and would turn infinity
  // into 1e7 instead of 0.
  if (!std::isfinite(v)) return 0.0;
  return std::clamp(v, -1e7, 1e7);
}
std::string chart_f0(double v) {
  return fmt::format("{:.0f}", tame(v));
}
std::string chart_f1(double v) {
  return fmt::format("{:.1f}", tame(v));
}
std::string chart_f2(double v) {
  return fmt::format("{:.2f}", tame(v));
}
// Plain decimal without needless zeros: "900", "95.5".
std::string num(double v) {
  // Taming first means that the whole-number test below sees a finite value.
  v = tame(v);
  if (v == std::floor(v)) return fmt::format("{:.0f}", v);
  std::string s = fmt::format("{:.3f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The decimal point stops the loop above, so 95.500 ends as 95.5, while 0.0004 goes from 0.000
  // to "0." and loses its point here to become 0.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}
bool finite(double v) {
  return std::isfinite(v);
}
// Axis label with no decimals; very large magnitudes in short scientific form.
std::string label0(double v) {
  // A dash marks a missing value here, whereas tame would print it as a believable 0.
  if (!finite(v)) return "—";
  if (std::abs(v) < 1e15) return fmt::format("{:.0f}", v);
  return fmt::format("{:.3g}", v);
}
// Values are held within +-1e300 so that differences of extremes stay finite.
double bounded(double v) {
  // Infinity becomes 1e300, but NaN passes through, so callers test with finite() first. The
  // widest difference is then 2e300, well inside the range of a double.
  return std::clamp(v, -1e300, 1e300);
}

// Leaves the svg element open; the caller appends its children and the closing tag. The viewBox
// fixes the drawing units while the width of 100% lets the page scale them. Both cls and extra go
// in unescaped, so they must be fixed strings.
std::string svg_open(double width, double height, std::string_view cls,
                     std::string_view extra = {}) {
  std::string s = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" width=\"100%\" "
      "preserveAspectRatio=\"xMidYMid meet\"",
      num(width), num(height));
  if (!cls.empty()) s += fmt::format(" class=\"{}\"", cls);
  if (!extra.empty()) s += fmt::format(" {}", extra);
  s += ">";
  return s;
}

// The body is inserted as it stands, so a caller escapes any text that is not its own literal or
// number. Here y is the baseline of the letters, not their top, which is why callers add a few
// units to centre a label on a point.
std::string text(double x, double y, std::string_view cls, std::string_view body,
                 std::string_view anchor = {}) {
  std::string s = fmt::format("<text x=\"{}\" y=\"{}\"", chart_f1(x), chart_f1(y));
  if (!cls.empty()) s += fmt::format(" class=\"{}\"", cls);
  if (!anchor.empty()) s += fmt::format(" text-anchor=\"{}\"", anchor);
  s += ">";
  s += body;
  s += "</text>";
  return s;
}

// Point on a circle, angle in degrees clockwise from east (SVG orientation).
std::pair<double, double> polar(double cx, double cy, double r, double deg) {
  // Because y grows downwards, adding the sine turns clockwise: 0 degrees is the right-hand side
  // and -90 is the top, (cx, cy - r), where the ring charts begin.
  const double a = deg * core::DEG2RAD;
  return {cx + r * std::cos(a), cy + r * std::sin(a)};
}

// One ring slice: a full circle, or an arc from `start` over `sweep` degrees.
std::string ring_slice(double cx, double cy, double r, double start, double sweep, double full_from,
                       std::string_view color, double stroke_w) {
  // An SVG arc whose two ends coincide draws nothing, so a slice of nearly a full turn becomes a
  // circle. The limit full_from lies a little under 360, since rounding to two decimals could make
  // the ends meet before that. In both shapes the ring is a thick stroke centred on r, reaching
  // stroke_w / 2 to either side.
  if (sweep >= full_from)
    return fmt::format(
        "<circle cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"{}\"/>",
        chart_f2(cx), chart_f2(cy), chart_f2(r), _esc(color), chart_f2(stroke_w));
  const auto [x1, y1] = polar(cx, cy, r, start);
  const auto [x2, y2] = polar(cx, cy, r, start + sweep);
  // The two flags pick one of four possible arcs. The first is 1 for more than half a turn and the
  // second is fixed at 1 for clockwise. Starting at -90 with a sweep of 270, the arc ends at 180,
  // the left side, and needs the first flag set or it would take the short way round.
  return fmt::format(
      "<path d=\"M {} {} A {} {} 0 {} 1 {} {}\" fill=\"none\" stroke=\"{}\" "
      "stroke-width=\"{}\"/>",
      chart_f2(x1), chart_f2(y1), chart_f2(r), chart_f2(r), sweep > 180.0 ? 1 : 0, chart_f2(x2),
      chart_f2(y2), _esc(color), chart_f2(stroke_w));
}

// The time scale shared by the line chart and the stacked area.
struct TimeScale {
  // Start and length of the axis in the unit of the input times. The length is never zero, because
  // the charts divide by it.
  double tmin = 0.0, tspan = 1e-6;
  // False until a usable time range was found; the other two fields carry no meaning while it is
  // false.
  bool ok = false;
};
TimeScale time_scale(std::span<const double> times) {
  TimeScale s;
  // The inverted infinities stand for an empty range; the first finite time replaces both.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double t : times)
    if (finite(t)) {
      lo = std::min(lo, t);
      hi = std::max(hi, t);
    }
  // Still infinite means that no finite time was seen, or that the list was empty.
  if (!finite(lo)) return s;
  s.tmin = lo;
  // A single epoch has zero length; the small minimum keeps the division valid and puts the point
  // at the left edge.
  s.tspan = std::max(hi - lo, 1e-6);
  // The difference of two finite but extreme times can overflow to infinity, which would flatten
  // the whole axis, so such a range is refused.
  s.ok = finite(s.tspan);
  return s;
}

// Time-axis ticks: UTC clock times when the start is known, else whole minutes.
Ticks time_ticks(const TimeScale& ts, std::optional<double> clock_start_s, int max_ticks) {
  // Either branch returns tick positions in the units of the time axis, so x_axis places them in
  // the same way. A start that is not finite counts as unknown. Ticks are not extended past the
  // data, which keeps them inside the plot box.
  if (clock_start_s && finite(*clock_start_s))
    return _clock_ticks(*clock_start_s, ts.tmin, ts.tmin + ts.tspan, max_ticks);
  return _nice_ticks(ts.tmin, ts.tmin + ts.tspan, max_ticks, false);
}

// Ticks and the axis title under the plot box; the title sits on its own line, centred, so it is
// never read as part of a number.
std::string x_axis(const PlotBox& b, const TimeScale& ts, std::optional<double> clock_start_s,
                   std::string_view x_unit) {
  // One label for each 90 units of width, held between 2 and 8: a box 700 units wide asks for at
  // most 7.
  const int most = std::clamp(static_cast<int>(b.w / 90.0), 2, 8);
  const Ticks tk = time_ticks(ts, clock_start_s, most);
  std::string s;
  for (std::size_t i = 0; i < tk.values.size(); ++i) {
    const double x = b.x0 + (tk.values[i] - ts.tmin) / ts.tspan * b.w;
    s += fmt::format("<line class=\"ax\" x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"/>",
                     chart_f1(x), chart_f1(b.y0 + b.h), chart_f1(b.y0 + b.h + 4));
    s += text(x, b.y0 + b.h + 17, "tick", tk.labels[i], "middle");
  }
  // This repeats the test in time_ticks and must stay equal to it, or the title UTC could stand
  // under labels that count minutes.
  const bool clock = clock_start_s && finite(*clock_start_s);
  const std::string title = clock ? std::string("UTC") : _esc(x_unit);
  if (!title.empty()) s += text(b.x0 + b.w / 2, b.y0 + b.h + 33, "axt", title, "middle");
  return s;
}

// Horizontal grid lines with their values at the left, and the unit turned along the axis.
std::string y_axis(const PlotBox& b, const Ticks& tk, std::string_view y_unit) {
  std::string s;
  // Used as a divisor, so the ticks passed in need hi above lo; extended ticks and the decades of
  // the ratio chart both meet that.
  const double span = tk.hi - tk.lo;
  for (std::size_t i = 0; i < tk.values.size(); ++i) {
    // Subtracting from the bottom edge flips the axis: a value of lo sits on y0 + h and a value of
    // hi on y0.
    const double y = b.y0 + b.h - (tk.values[i] - tk.lo) / span * b.h;
    s += fmt::format("<line class=\"grid\" x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>", num(b.x0),
                     chart_f1(y), num(b.x0 + b.w), chart_f1(y));
    s += text(b.x0 - 6, y + 4, "tick", tk.labels[i], "end");
  }
  // The rotated title is centred 13 units from the left edge of the image, so a chart that has a
  // unit needs a wider left padding to keep it clear of the numbers. The unit is escaped here and
  // should arrive as plain text.
  if (!y_unit.empty())
    s += fmt::format(
        "<text class=\"axt\" text-anchor=\"middle\" transform=\"translate(13 {}) rotate(-90)\">{}"
        "</text>",
        chart_f1(b.y0 + b.h / 2), _esc(y_unit));
  return s;
}

std::string_view chart_status_of(const ppk::SolutionEpoch& s) {
  return ppk::status_name(s.status);
}

}  // namespace

// ---- colours and style ------------------------------------------------------------------------

std::string_view _status_color(std::string_view status) {
  // Matching is exact and in lower case. Anything else, "none" included, gets the neutral grey.
  if (status == "fixed") return "#059669";
  if (status == "float") return "#d97706";
  if (status == "single") return "#dc2626";
  return "#94a3b8";
}

// The views point at string literals and stay valid for the whole run, apart from the fallback,
// which lives only as long as the caller's own string.
std::string_view _sys_color(char sys, std::string_view fallback) {
  switch (sys) {
    case 'G':
      return "#2563eb";
    case 'R':
      return "#dc2626";
    case 'E':
      return "#059669";
    case 'C':
      return "#d97706";
    case 'J':
      return "#7c3aed";
    case 'I':
      return "#db2777";
    case 'S':
      return "#64748b";
    default:
      return fallback;
  }
}

// Chart markup names classes such as ax, grid, tick, axt and lg and leaves their look to these
// rules, so a class renamed here must be renamed in the drawing functions too. Many of the rules
// apply only inside an element of class chart or sky. The print block narrows table cells, lets
// wide tables overflow visibly and asks for cards not to be split across pages.
const std::string_view kCss =
    R"CSS(:root{--bg:#eef2f7;--card:#ffffff;--card2:#f5f8fb;--text:#0f2233;--muted:#5a6b7d;--accent:#0d9488;--accent2:#0f766e;--line:#e2e8f0;--grid:#eef2f7;--shadow:0 1px 2px rgba(15,34,51,.08)}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,"Noto Sans",sans-serif;line-height:1.55}
.wrap{max-width:1120px;margin:0 auto;padding:26px 20px 60px}
header{display:flex;align-items:center;gap:16px;border-radius:16px;background:linear-gradient(135deg,#0d9488,#0f766e);color:#fff;padding:20px 24px;margin-bottom:18px}
.logo{width:46px;height:46px;border-radius:11px;flex:none}
h1{font-size:21px;font-weight:750;margin:0}
h1 small{display:block;color:#c9f2ec;font-size:10.5px;letter-spacing:2.4px;font-weight:600}
h2{font-size:15px;letter-spacing:.3px;color:var(--accent2);margin:26px 0 10px;display:flex;align-items:center;gap:8px}
h2::before{content:"";display:inline-block;width:4px;height:15px;border-radius:2px;background:var(--accent)}
h3{font-size:13px;font-weight:700;margin:0 0 8px}
.card{background:var(--card);border:1px solid var(--line);border-radius:16px;padding:18px 20px;box-shadow:var(--shadow);margin-bottom:14px}
.card.pad0{padding:14px 16px}
.tablewrap{overflow-x:auto}
table{border-collapse:collapse;width:100%;font-size:13px}
td,th{padding:8px 11px;border-bottom:1px solid var(--line);white-space:nowrap;text-align:left}
th{color:var(--muted);font-size:12px;font-weight:700;white-space:normal;vertical-align:bottom}
.verdict{border-left:5px solid var(--accent)}
.verdict .vline{font-size:15px}
tr:hover td{background:rgba(13,148,136,.05)}
.kpi{display:grid;grid-template-columns:repeat(4,1fr);gap:12px;margin-bottom:14px}
.kpi .box{background:var(--card);border:1px solid var(--line);border-radius:14px;padding:14px 16px;box-shadow:var(--shadow)}
.kpi .v{font-size:25px;font-weight:800}
.kpi .l{color:var(--muted);font-size:11.5px}
.grid2{display:grid;grid-template-columns:1fr 1fr;gap:14px}
@media (max-width:720px){.grid2{grid-template-columns:1fr}}
@media (max-width:640px){.kpi{grid-template-columns:repeat(2,1fr)}}
.chart{display:block}
.chart .ax{stroke:#cbd5e1;stroke-width:1}
.chart .grid{stroke:var(--grid);stroke-width:1}
.chart .tick{font-size:12px;fill:var(--muted)}
.chart .axt{font-size:12px;fill:var(--text);font-weight:600}
.chart .big{font-size:27px;font-weight:800;fill:var(--text)}
.chart .sub{font-size:11.5px;fill:var(--muted)}
.chart .lg,.lg{font-size:11px;fill:var(--muted)}
.pielab{font-size:10px;font-weight:700;fill:#fff}
.sky .zen{fill:var(--accent)}
.sky .grid{fill:none}
.route{color:var(--muted);display:block;margin:0 auto}
.routebg{fill:var(--card2);stroke:var(--line)}
.chip{display:inline-block;width:11px;height:11px;border-radius:3px;vertical-align:middle}
.badge{display:inline-block;padding:2px 9px;border-radius:999px;font-size:11.5px;font-weight:700}
.muted{color:var(--muted);font-size:12.5px}
.note{color:var(--muted);font-size:12.5px;margin-top:8px;line-height:1.6;white-space:pre-line}
.wm{position:fixed;inset:0;pointer-events:none;z-index:-1;background-repeat:no-repeat;background-position:50% 40%;background-size:min(60vw,520px);opacity:.06}
footer{color:var(--muted);font-size:12px;border-top:1px solid var(--line);margin-top:30px;padding-top:14px}
a{color:var(--accent2);text-decoration:none}
a:hover{text-decoration:underline}
@media print{@page{size:A4;margin:12mm}body{background:#fff}.wrap{max-width:none;padding:0}.tablewrap{overflow:visible}table{font-size:11px}td,th{padding:5px 6px;white-space:normal}.kpi .v{font-size:20px}.card,.kpi .box{box-shadow:none;break-inside:avoid;page-break-inside:avoid}h2{break-after:avoid;page-break-after:avoid}}
)CSS";

// ---- text -------------------------------------------------------------------------------------

namespace {

// Length of the UTF-8 sequence starting at s[i], 0 when it is not a valid sequence.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  // Needs i below s.size(). The cast to unsigned matters because a plain char may be signed, and
  // bytes above 0x7F would then compare as negative.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only encode ASCII in two bytes, a form that UTF-8
  // forbids.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below from
  // reading past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    // Continuation bytes have the form 10xxxxxx and carry six bits each. For C3 BC the lead byte
    // gives 3, and 3 shifted by six plus 0x3C makes 0xFC, the letter ü.
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects what is well formed by bytes but not a usable character: longer encodings than needed
  // (E0 80 80 decodes to 0), surrogates, values above the Unicode limit, and FFFE and FFFF, which
  // XML does not allow.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
    return 0;
  return n;
}

}  // namespace

// Makes text fit for element content as well as for quoted attributes. It must be applied once, as
// the text is written out: a second pass would turn &amp; into &amp;amp;. The result can be longer
// or shorter than the input.
std::string _esc(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 8);
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    const std::size_t n = utf8_len(t, i);
    // A bad byte costs one replacement character and one step, so decoding picks up again at the
    // next byte: C3 followed by A gives the replacement and then A.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Every byte of a multi-byte sequence is above 0x7F, so none can be a markup character and the
    // whole sequence is copied as it is.
    if (n > 1) {
      out.append(t.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      case '\t':
      case '\n':
      case '\r':
        out += c;
        break;
      default:
        // The remaining control characters are dropped without a substitute, as a single one would
        // make an XML document ill-formed; DEL goes with them.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    }
  }
  return out;
}

// The default format gives the shortest digits that read back as the same double, so 0.1 stays
// 0.1. Nothing it prints needs escaping.
std::string _esc(double value) {
  return finite(value) ? fmt::format("{}", value) : "—";
}

// Counts code points, not bytes, for estimating label widths. An invalid byte counts as one, as
// _esc replaces it with one character; the minimum step of 1 is also what keeps the loop from
// standing still there.
std::size_t _char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += std::max<std::size_t>(1, utf8_len(text, i));
  return n;
}

// Steps through the text in the same way as _char_count, so the cut falls between whole
// characters. Text with n characters or fewer comes back complete.
std::string _cut_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k)
    i += std::max<std::size_t>(1, utf8_len(text, i));
  return std::string(text.substr(0, i));
}

std::string _base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes gives four characters, so this is the exact final length: 4
  // bytes need 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Adding 2 on the left avoids size() - 2, which would wrap round to a huge number for inputs
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes are packed into 24 bits and read out as four groups of six: "Man" becomes
    // "TWFu". Without the unsigned casts, a byte above 0x7F could be sign-extended and overwrite
    // its neighbours.
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits and "=" fills the group up
  // to four characters: "Ma" gives "TWE=" and "M" gives "TQ==".
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string _logo_data_uri() {
  const auto path = core::platform::assets_dir() / "icon.png";
  // Binary mode keeps the bytes unchanged on platforms where text mode translates line ends, which
  // would corrupt the image.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string bytes = buf.str();
  // An absent, unreadable or empty file gives an empty string, not a data URI without content, so
  // a caller can test for it before writing an image tag.
  if (bytes.empty()) return {};
  return "data:image/png;base64," + _base64(bytes);
}

// ---- charts -----------------------------------------------------------------------------------

PlotBox _axes(double width, double height, double pad_l, double pad_b, double pad_t, double pad_r) {
  // The padding arguments run left, bottom, top, right. The bottom padding of 40 used in this code
  // makes room for the tick labels at +17 and the axis title at +33. The two axis lines are
  // returned in svg and not drawn, so that each chart decides whether they go over or under its
  // data.
  PlotBox b;
  b.x0 = pad_l;
  b.y0 = pad_t;
  b.w = width - pad_l - pad_r;
  b.h = height - pad_t - pad_b;
  b.svg = fmt::format(
      "<line class=\"ax\" x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\"/>"
      "<line class=\"ax\" x1=\"{0}\" y1=\"{3}\" x2=\"{0}\" y2=\"{1}\"/>",
      num(b.x0), num(b.y0 + b.h), num(b.x0 + b.w), num(b.y0));
  return b;
}

// Picks the smallest step of 1, 2 or 5 times a power of ten that divides the range into at most
// max_ticks parts. For 0 to 7 with 5 ticks, raw is 1.4 and the step 2: plain ticks are 0, 2, 4, 6,
// and extended ones add 8 and widen the range to 0..8. Extending can give one interval more than
// max_ticks: 1.9 to 8.1 with 4 becomes 0..10 in five steps.
Ticks _nice_ticks(double lo, double hi, int max_ticks, bool extend) {
  Ticks t;
  // The order matters, since hi falls back on lo: two NaN limits end up as 0 to 1 after the
  // widening below.
  if (!finite(lo)) lo = 0.0;
  if (!finite(hi)) hi = lo;
  lo = bounded(lo);
  hi = bounded(hi);
  if (hi < lo) std::swap(lo, hi);
  // The logarithm below needs a positive width, so a flat range such as 5..5 opens up to 5..6. The
  // limit grows with the size of lo, because a tiny difference between large numbers is mostly
  // rounding noise.
  if (!(hi - lo >= 1e-9 * std::max(1.0, std::abs(lo)))) hi = lo + 1.0;
  max_ticks = std::max(max_ticks, 1);
  const double raw = (hi - lo) / max_ticks;
  // The power of ten at or below the ideal step: 10 for 34, and 0.01 for 0.034.
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  // Holds if rounding should keep all four candidates under the limit. The loop's small tolerance
  // lets a raw step a hair above 2 still take 2 and not jump to 5.
  double step = 10.0 * mag;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * mag >= raw * (1.0 - 1e-9)) {
      step = m * mag;
      break;
    }
  // A millionth of a step absorbs division error: 0.3 / 0.1 comes out just below 3, and without
  // this allowance the tick at 0.3 would be lost.
  const double eps = step * 1e-6;
  double first = std::ceil((lo - eps) / step) * step;
  double last = std::floor((hi + eps) / step) * step;
  if (extend) {
    // Rounding now goes outwards, so the tolerance changes sign: a limit that already lies on a
    // tick must not be pushed out by a whole step.
    first = std::floor((lo + eps) / step) * step;
    last = std::ceil((hi - eps) / step) * step;
    t.lo = first;
    t.hi = last;
  } else {
    t.lo = lo;
    t.hi = hi;
  }
  t.step = step;
  // Just enough decimals to tell the steps apart: 0.05 has a logarithm near -1.3, which floors to
  // -2 and gives two decimals, while 20 gives none. The small addend stops a power of ten from
  // slipping down to one decimal more.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  // This counts intervals, so the loop below includes its upper end. It is -1 when no tick falls
  // inside a short unextended range, such as 1.1 to 1.9 with one tick, and the lists then stay
  // empty.
  const auto count = static_cast<long long>(std::llround((last - first) / step));
  for (long long k = 0; k <= count && k < 1000; ++k) {
    // Multiplying afresh for each tick avoids the drift that repeated adding would build up.
    double v = first + static_cast<double>(k) * step;
    // Removes a tiny remainder or a negative zero, which would be labelled "-0".
    if (std::abs(v) < eps) v = 0.0;
    t.values.push_back(v);
    t.labels.push_back(fmt::format("{:.{}f}", v, decimals));
  }
  return t;
}

// Limits are minutes relative to start_utc_s, which is in UTC seconds. The work is done in
// absolute seconds so that ticks land on round clock times, and then turned back into relative
// minutes. With a start at 10:00:30, a range of 0 to 10 and 6 ticks, 600 s / 6 asks for 100 s, so
// the step is 120 s and the first tick, 10:02, sits at 1.5 minutes.
Ticks _clock_ticks(double start_utc_s, double tmin, double tmax, int max_ticks) {
  Ticks t;
  if (tmax < tmin) std::swap(tmin, tmax);
  t.lo = tmin;
  t.hi = tmax;
  const double a = start_utc_s + tmin * 60.0, b = start_utc_s + tmax * 60.0;
  const double span = std::max(b - a, 1.0);
  // All of these divide a day evenly, so ticks keep the same clock times from one day to the next.
  // Ranges too long for the list use whole days.
  static constexpr std::array<double, 15> steps = {10,   15,   30,   60,    120,   300,   600,  900,
                                                   1800, 3600, 7200, 10800, 21600, 43200, 86400};
  double step = steps.back();
  for (double c : steps)
    if (c >= span / std::max(max_ticks, 1)) {
      step = c;
      break;
    }
  t.step = step / 60.0;
  // The first tick is the first multiple of the step at or after the start, with a small tolerance
  // for one that falls right on it. The cap of 100 bounds the output for very long ranges.
  for (double v = std::ceil(a / step - 1e-9) * step; v <= b + 1e-6 && t.values.size() < 100;
       v += step) {
    t.values.push_back((v - start_utc_s) / 60.0);
    const auto sec = static_cast<long long>(std::llround(v));
    // The % operator keeps the sign of its left side, so times before 1970 need the second round:
    // -60 becomes 86340, shown as 23:59.
    const long long day = ((sec % 86400) + 86400) % 86400;
    // Seconds appear only with steps under a minute; all longer steps are whole minutes, where
    // they would read 00.
    t.labels.push_back(step < 60
                           ? fmt::format("{:02}:{:02}:{:02}", day / 3600, day / 60 % 60, day % 60)
                           : fmt::format("{:02}:{:02}", day / 3600, day / 60 % 60));
  }
  return t;
}

// Values and times are paired by index, and whatever one list has beyond the other is ignored.
// Finite y0v and y1v replace the data's own minimum and maximum before the range is widened to
// whole ticks. Labels, units and colours are escaped on output and should arrive as plain text.
std::string _line_chart(std::span<const double> times, std::span<const LineSeries> series,
                        double width, double height, std::optional<double> y0v,
                        std::optional<double> y1v, std::string_view x_unit, std::string_view y_unit,
                        std::optional<double> clock_start_s) {
  if (times.empty() || series.empty()) return {};
  const TimeScale ts = time_scale(times);
  if (!ts.ok) return {};
  double vmin = std::numeric_limits<double>::infinity(), vmax = -vmin;
  for (const auto& s : series)
    for (std::size_t i = 0; i < s.values.size() && i < times.size(); ++i)
      if (finite(s.values[i]) && finite(times[i])) {
        vmin = std::min(vmin, bounded(s.values[i]));
        vmax = std::max(vmax, bounded(s.values[i]));
      }
  // No series had a finite value at a finite time, so there is nothing to plot.
  if (!finite(vmin)) return {};
  const double lo0 = y0v && finite(*y0v) ? bounded(*y0v) : vmin;
  double hi0 = y1v && finite(*y1v) ? bounded(*y1v) : vmax;
  // Covers equal limits and also limits given in reverse, which both become a range one unit high
  // starting at lo0.
  if (!(hi0 - lo0 >= 1e-9)) hi0 = lo0 + 1.0;
  // The wider left padding leaves room for the rotated unit that y_axis puts beside the numbers.
  const PlotBox b = _axes(width, height, y_unit.empty() ? 48 : 58, 40, 16);
  // The value range grows to whole tick steps so that the top and bottom lines carry labels.
  const Ticks yt = _nice_ticks(lo0, hi0, std::clamp(static_cast<int>(b.h / 28.0), 2, 6), true);
  const double lo = yt.lo, span = yt.hi - yt.lo;
  const auto X = [&](double t) { return b.x0 + (t - ts.tmin) / ts.tspan * b.w; };
  const auto Y = [&](double v) { return b.y0 + b.h - (v - lo) / span * b.h; };

  // Painting runs from back to front: grid, axis lines, then the curves, so that data is not
  // crossed by the grid.
  std::string s = svg_open(width, height, "chart");
  s += y_axis(b, yt, y_unit);
  s += b.svg;
  for (const auto& ser : series) {
    std::string pts;
    for (std::size_t i = 0; i < ser.values.size() && i < times.size(); ++i) {
      // A bad value is left out and the line joins its neighbours across the hole, unlike
      // _ratio_chart, which breaks the line there.
      if (!finite(ser.values[i]) || !finite(times[i])) continue;
      const double x = X(times[i]), y = Y(bounded(ser.values[i]));
      if (!finite(x) || !finite(y)) continue;
      if (!pts.empty()) pts += ' ';
      pts += chart_f1(x) + "," + chart_f1(y);
    }
    // A series without points draws no line, yet the legend below still lists it if it has a
    // label.
    if (pts.empty()) continue;
    s += fmt::format(
        "<polyline points=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.6\" "
        "stroke-linejoin=\"round\"/>",
        pts, _esc(ser.color));
  }
  s += x_axis(b, ts, clock_start_s, x_unit);
  double lx = b.x0;
  for (const auto& ser : series) {
    if (ser.label.empty()) continue;
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"10\" height=\"10\" rx=\"2\" fill=\"{}\"/>",
                     chart_f1(lx), chart_f1(b.y0 - 15), _esc(ser.color));
    s += text(lx + 14, b.y0 - 6, "tick", _esc(ser.label));
    // SVG text has no known width here, so the next entry is placed by estimate: a label of 5
    // characters moves it on by 28 + 37.5 = 65.5 units. Counting characters rather than bytes
    // keeps accented labels from being spaced too far.
    lx += 28 + 7.5 * static_cast<double>(_char_count(ser.label));
  }
  s += "</svg>";
  return s;
}

namespace {
// "1", "10", "100", "1k", ... "10M": a decade's label short enough for any chart margin.
std::string decade_label(int e) {
  // The last entry belongs to decade 7, the top that the ratio chart allows itself through
  // kRatioTopDecade; a higher decade would fall back to the form 1e8.
  static const char* kLabels[] = {"1", "10", "100", "1k", "10k", "100k", "1M", "10M"};
  return e >= 0 && e < 8 ? kLabels[e] : fmt::format("1e{}", e);
}
constexpr double kRatioTopDecade = 7.0;
}  // namespace

// Returns a fraction from 0 to 1 over the ratios that are finite and positive; others count as not
// searched and leave both counts alone. A ratio equal to the threshold is not below it: for 0, 2,
// 3, 5 and a threshold of 3 the result is 1/3. Nothing searched gives 0.
double _ratio_share_below(std::span<const double> ratio, double threshold) {
  std::size_t searched = 0, below = 0;
  for (double r : ratio)
    if (finite(r) && r > 0.0) {
      ++searched;
      if (r < threshold) ++below;
    }
  return searched ? static_cast<double>(below) / static_cast<double>(searched) : 0.0;
}

// Draws ratios on a logarithmic scale of base ten, since they can spread over many decades. The
// tick values are exponents, which lets y_axis place them evenly as if the scale were linear.
std::string _ratio_chart(std::span<const double> times, std::span<const double> ratio,
                         double threshold, std::string_view threshold_label, double width,
                         double height, std::optional<double> clock_start_s) {
  if (times.empty()) return {};
  const TimeScale ts = time_scale(times);
  if (!ts.ok) return {};
  double top = 0.0;
  for (std::size_t i = 0; i < ratio.size() && i < times.size(); ++i)
    if (finite(ratio[i]) && ratio[i] > 0.0) top = std::max(top, ratio[i]);
  if (top <= 0.0) return {};
  // Including the threshold in the range keeps its line within the plot even when all ratios are
  // lower.
  if (finite(threshold) && threshold > 0.0) top = std::max(top, threshold);
  // The axis ends on a whole decade between 1 and 7: a top of 250 has a logarithm of about 2.4 and
  // gives 3, an axis up to 1k. The small subtraction keeps an exact 1000 from being rounded up to
  // 4.
  const double hi =
      std::clamp(std::ceil(std::log10(std::max(top, 10.0)) - 1e-9), 1.0, kRatioTopDecade);
  Ticks yt;
  yt.lo = 0.0;
  yt.hi = hi;
  yt.step = 1.0;
  // At most six labels: every decade on short ranges, every other one beyond.
  const int every = hi > 5.0 ? 2 : 1;
  // With seven decades the labels are 1, 100, 10k and 1M, and the top edge has none.
  for (int e = 0; e <= static_cast<int>(hi); e += every) {
    yt.values.push_back(e);
    yt.labels.push_back(decade_label(e));
  }
  const PlotBox b = _axes(width, height, 48, 40, 16);
  const auto X = [&](double t) { return b.x0 + (t - ts.tmin) / ts.tspan * b.w; };
  // Ratios under 1 lie on the bottom line and those beyond the last decade on the top edge. In
  // between, 100 on an axis of four decades sits at half height.
  const auto Y = [&](double r) {
    const double e = std::clamp(std::log10(std::max(r, 1.0)), 0.0, hi);
    return b.y0 + b.h - e / hi * b.h;
  };
  std::string s = svg_open(width, height, "chart");
  s += y_axis(b, yt, "");
  s += b.svg;
  // One polyline per unbroken run of searched epochs, so that gaps stay gaps.
  std::string pts;
  // Writes the points gathered so far as one line and empties the buffer; with an empty buffer it
  // does nothing, so several gaps in a row are harmless.
  const auto flush = [&] {
    if (!pts.empty())
      s += fmt::format(
          "<polyline points=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.6\" "
          "stroke-linejoin=\"round\"/>",
          pts, _esc(kAccent));
    pts.clear();
  };
  for (std::size_t i = 0; i < ratio.size() && i < times.size(); ++i) {
    if (!finite(ratio[i]) || ratio[i] <= 0.0 || !finite(times[i])) {
      flush();
      continue;
    }
    if (!pts.empty()) pts += ' ';
    pts += chart_f1(X(times[i])) + "," + chart_f1(Y(ratio[i]));
  }
  // The last run has no gap after it to end it, so it is written here.
  flush();
  if (finite(threshold) && threshold > 0.0) {
    const double y = Y(threshold);
    s += fmt::format(
        "<line class=\"threshold\" x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#d9534f\" "
        "stroke-width=\"1.2\" stroke-dasharray=\"6 4\"/>",
        num(b.x0), chart_f1(y), num(b.x0 + b.w), chart_f1(y));
    s += text(b.x0 + 4, y - 4, "tick", _esc(threshold_label), "start");
  }
  s += x_axis(b, ts, clock_start_s, "");
  s += "</svg>";
  return s;
}

// Stacks the satellite counts of the chosen systems as bands, one polygon per system. The order of
// the bands comes from kSysOrder and not from the order of letters in systems. A system whose
// counts are all zero gets neither a band nor a legend entry.
std::string _area_stack(const Diagnostics& d, std::string_view systems, double width, double height,
                        std::string_view x_unit) {
  if (d.t_rel.empty()) return {};
  const std::size_t n = d.t_rel.size();
  std::vector<char> layers;
  for (char sys : kSysOrder) {
    if (systems.find(sys) == std::string_view::npos) continue;
    const auto it = d.nsat_by_sys.find(sys);
    if (it == d.nsat_by_sys.end()) continue;
    if (std::any_of(it->second.begin(), it->second.end(), [](int v) { return v != 0; }))
      layers.push_back(sys);
  }
  if (layers.empty()) return {};
  const TimeScale ts = time_scale(d.t_rel);
  if (!ts.ok) return {};

  int top = 0;
  for (int v : d.nsat_total) top = std::max(top, v);
  // Keeps the height of the axis above zero when all the totals are zero.
  if (top <= 0) top = 1;
  const PlotBox b = _axes(width, height, 58, 40, 16);
  Ticks yt = _nice_ticks(0.0, top, std::clamp(static_cast<int>(b.h / 28.0), 2, 6), true);
  // A highest count of 3 can give steps of 0.5; asking again for two ticks gives a step of 2 and
  // an axis of 0 to 4. The minimum of 2 makes the step 1 when the top is 1 or 2.
  if (yt.step < 1.0) yt = _nice_ticks(0.0, std::max(top, 2), 2, true);  // whole satellites only
  const double hi = yt.hi;
  const auto X = [&](double t) { return b.x0 + (t - ts.tmin) / ts.tspan * b.w; };
  const auto Y = [&](double v) { return b.y0 + b.h - v / hi * b.h; };

  std::string s = svg_open(width, height, "chart");
  s += y_axis(b, yt, "");
  // Running upper edge of the bands drawn so far, one entry per epoch. With counts of 8 and 5 at
  // an epoch the first band covers 0 to 8 and the second 8 to 13.
  std::vector<double> below(n, 0.0);
  for (char sys : layers) {
    const auto& counts = d.nsat_by_sys.at(sys);
    std::vector<double> above = below;
    // A count list shorter than the time list adds nothing for the missing epochs, so the band has
    // no thickness there.
    for (std::size_t i = 0; i < n && i < counts.size(); ++i) above[i] += counts[i];
    std::string pts;
    for (std::size_t i = 0; i < n; ++i) {
      if (!finite(d.t_rel[i])) continue;
      if (!pts.empty()) pts += ' ';
      pts += chart_f1(X(d.t_rel[i])) + "," + chart_f1(Y(above[i]));
    }
    // The upper edge ran from left to right, so the lower edge is walked backwards to close the
    // outline without crossing it. The test before the decrement lets an unsigned index reach 0
    // and stop.
    for (std::size_t k = n; k-- > 0;) {
      if (!finite(d.t_rel[k])) continue;
      pts += ' ' + chart_f1(X(d.t_rel[k])) + "," + chart_f1(Y(below[k]));
    }
    const auto color = _sys_color(sys);
    s += fmt::format(
        "<polygon points=\"{}\" fill=\"{}\" stroke=\"{}\" fill-opacity=\"0.72\" "
        "stroke-width=\"0.5\"/>",
        pts, color, color);
    // The top of this band is the floor of the next one.
    below = std::move(above);
  }
  // The bands would cover the axis lines if these came any earlier.
  s += b.svg;
  s += x_axis(b, ts, d.start_utc_s, x_unit);
  double lx = b.x0;
  for (char sys : layers) {
    const std::string name = _sys_name(sys);
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"10\" height=\"10\" rx=\"2\" fill=\"{}\"/>",
                     chart_f1(lx), chart_f1(b.y0 - 15), _sys_color(sys));
    s += text(lx + 14, b.y0 - 6, "tick", _esc(name));
    lx += 30 + 7.5 * static_cast<double>(name.size());
  }
  s += "</svg>";
  return s;
}

// Draws the mean number of satellites per system as slices of a ring, with a legend to its right
// and the total in the centre. The wording is Turkish for lang "tr" and English otherwise.
std::string _sat_pie(const Diagnostics& d, double size, std::string_view lang) {
  struct Slice {
    char sys;
    double mean;
  };
  std::vector<Slice> slices;
  // Known systems come first in their fixed order, then any others found in the data, so no system
  // is lost from the total for want of a place in the list.
  std::vector<char> order(kSysOrder.begin(), kSysOrder.end());
  for (const auto& [sys, v] : d.nsat_by_sys)
    if (std::find(order.begin(), order.end(), sys) == order.end()) order.push_back(sys);
  for (char sys : order) {
    const auto it = d.nsat_by_sys.find(sys);
    if (it == d.nsat_by_sys.end() || it->second.empty()) continue;
    double sum = 0.0;
    bool any = false;
    for (int v : it->second) {
      sum += v;
      any = any || v != 0;
    }
    if (!any) continue;
    // Epochs where the system had no satellite count too, so one with 4 satellites for half of the
    // time has a mean of 2.
    const double mean = sum / static_cast<double>(it->second.size());
    // A smaller mean would be printed as 0.0 in the legend.
    if (mean >= 0.05) slices.push_back({sys, mean});
  }
  if (slices.empty()) return {};
  double total = 0.0;
  for (const auto& sl : slices) total += sl.mean;
  const double cx = size / 2, cy = size / 2, r = 0.34 * size, ring = 0.17 * size;

  std::string s = svg_open(size + 180, size, "chart", "style=\"max-width:420px\"");
  double a = -90.0;
  std::string labels;
  // Sweeps are shares of 360 degrees: means of 9 and 3 give 270 and 90. Labels are collected apart
  // and added after the loop, or a later slice could paint over the number of an earlier one.
  for (const auto& sl : slices) {
    const double sweep = 360.0 * sl.mean / total;
    s += ring_slice(cx, cy, r, a, sweep, 359.9, _sys_color(sl.sys, "#888"), ring);
    const auto [lx, ly] = polar(cx, cy, r, a + sweep / 2);
    labels += text(lx, ly + 3, "pielab", chart_f0(sl.mean), "middle");
    a += sweep;
  }
  s += labels;
  for (std::size_t k = 0; k < slices.size(); ++k) {
    const double y = 16 + 22.0 * static_cast<double>(k);
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"11\" height=\"11\" rx=\"3\" fill=\"{}\"/>",
                     num(size + 8), num(y - 9), _sys_color(slices[k].sys, "#888"));
    s += text(size + 25, y + 1, "lg",
              _esc(_sys_name(slices[k].sys)) + ": " + chart_f1(slices[k].mean));
  }
  // The total is rounded by itself and can differ from the sum of the slice labels: 8.4 and 8.4
  // show as 8 and 8, but as 17 here.
  s += text(cx, cy - 3, "big", chart_f0(total), "middle");
  s += text(cx, cy + 16, "sub", lang == "tr" ? "uydu" : "satellites", "middle");
  s += "</svg>";
  return s;
}

std::string _snr_color(double snr) {
  // Written as a negation so that NaN lands here as well as zero and negative values; all of them
  // get the grey of a missing signal.
  if (!(snr > 0.0)) return "#e5e9f0";
  // Maps 22 to 0 and 46 to 1 and holds anything outside at the ends. The colour bar in
  // _snr_heatmap relies on the same two limits.
  const double x = finite(snr) ? std::clamp((snr - 22.0) / 24.0, 0.0, 1.0) : 1.0;
  int r = 0, g = 0, b = 0;
  // The lower half raises green from 60 to 210 and the upper half takes red from 220 down to 45,
  // so colours run from red through orange to green. A value of 28 gives x = 0.25 and
  // rgb(220,135,40); 46 gives rgb(45,165,60).
  if (x < 0.5) {
    r = 220;
    g = static_cast<int>(60 + 150 * x / 0.5);
    b = 40;
  } else {
    r = static_cast<int>(220 - 175 * (x - 0.5) / 0.5);
    g = 165;
    b = 60;
  }
  return fmt::format("rgb({},{},{})", r, g, b);
}

// One row per satellite and one cell per time slice, coloured by the mean SNR in that slice.
// Returns an empty string without rows, without a positive overall mean or with cols below 1,
// which also rules out the division by zero in cw.
std::string _snr_heatmap(const Diagnostics& d, double width, int cols) {
  const auto rows = d.sat_list();
  if (rows.empty() || !(d.mean_snr_overall > 0.0) || cols < 1) return {};
  constexpr double left = 96, row_h = 15, top = 8;
  const double plot_h = row_h * static_cast<double>(rows.size());
  // Below the rows, 40 units hold the time axis and 44 the colour bar; ten rows give 8 + 150 + 84
  // = 242.
  const double height = top + plot_h + 40 + 44;
  const double pw = width - left - 12;
  const double cw = pw / cols;
  // Columns are slices of the shared time axis, so a gap in one satellite's track shows as a gap.
  const TimeScale ts = time_scale(d.t_rel);
  std::string s = svg_open(width, height, "chart");
  // Both buffers are reused from row to row, so they must be cleared at the start of each one.
  std::vector<double> sum(static_cast<std::size_t>(cols));
  std::vector<int> cnt(static_cast<std::size_t>(cols));
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const SatStat& st = *rows[row];
    const double y = top + row_h * static_cast<double>(row);
    s += fmt::format(
        "<text x=\"{}\" y=\"{}\" class=\"tick\" text-anchor=\"end\"><tspan fill=\"{}\">●</tspan> "
        "{}</text>",
        num(left - 6), chart_f1(y + 11), _sys_color(st.system(), "#333"), _esc(st.sat));
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(cnt.begin(), cnt.end(), 0);
    const auto add = [&](int c, double v) {
      if (!(v > 0.0) || !finite(v)) return;
      // The last time of the axis works out as column cols, one past the end, and belongs in the
      // last column.
      c = std::clamp(c, 0, cols - 1);
      sum[static_cast<std::size_t>(c)] += v;
      ++cnt[static_cast<std::size_t>(c)];
    };
    if (!st.snr_track.empty() && ts.ok) {
      for (const auto& [t, v] : st.snr_track)
        if (finite(t)) add(static_cast<int>((t - ts.tmin) / ts.tspan * cols), v);
    } else {
      // Older records hold only the sky samples: spread them over the row by their order.
      const std::size_t m = st.samples.size();
      // Never below 1, so a single sample goes to column 0. Five samples over 10 columns land in
      // 0, 2, 5, 7 and, after the clamp in add, 9.
      const double denom = static_cast<double>(std::max<std::size_t>(m, 2) - 1);
      for (std::size_t k = 0; k < m; ++k)
        add(static_cast<int>(static_cast<double>(k) / denom * cols), st.samples[k].snr);
    }
    for (int c = 0; c < cols; ++c) {
      if (cnt[static_cast<std::size_t>(c)] == 0) continue;
      // Each cell is 0.6 wider than its slice, so no pale seams show between neighbours. Its
      // height of 13 in a row of 15 leaves a gap between satellites.
      s += fmt::format(
          "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"13\" fill=\"{}\"/>",
          chart_f1(left + c * cw), chart_f1(y), chart_f2(cw + 0.6),
          _snr_color(sum[static_cast<std::size_t>(c)] / cnt[static_cast<std::size_t>(c)]));
    }
  }
  // Filled by hand, as the rows have names and no numeric axis; x_axis needs just these four
  // measures.
  PlotBox b;
  b.x0 = left;
  b.y0 = top;
  b.w = pw;
  b.h = plot_h;
  s += fmt::format("<line class=\"ax\" x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\"/>", num(left),
                   chart_f1(top + plot_h), chart_f1(left + pw));
  if (ts.ok) s += x_axis(b, ts, d.start_utc_s, "min");
  // Colour bar with its values, 22 to 46 dB-Hz.
  const double by = height - 30, bx = left, bw = 240;
  // The bar is drawn in 48 steps of half a dB-Hz through the same _snr_color as the cells, so the
  // two agree. Each step takes the colour of its middle, 22.25 for the first.
  for (int i = 0; i < 48; ++i)
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"10\" fill=\"{}\"/>",
                     chart_f1(bx + bw * i / 48), num(by), chart_f2(bw / 48 + 0.4),
                     _snr_color(22 + 24.0 * (i + 0.5) / 48));
  for (int v = 22; v <= 46; v += 6)
    s += text(bx + bw * (v - 22) / 24.0, by + 23, "tick", std::to_string(v), "middle");
  s += text(bx - 8, by + 9, "tick", "SNR", "end");
  s += text(bx + bw + 14, by + 9, "tick", "dB-Hz");
  s += "</svg>";
  return s;
}

// Plots satellite positions as seen from below the open sky: the zenith in the centre, the horizon
// on the circle of radius R, north at the top and east to the right.
std::string _skyplot(const Diagnostics& d, double size, std::string_view lang) {
  const double cx = size / 2, cy = size / 2, R = 0.44 * size;
  std::string points;
  for (const SatStat* st : d.sat_list()) {
    // Thins long tracks to fewer than 120 points per satellite: 150 samples give a step of 2 and
    // 75 points.
    const std::size_t step = std::max<std::size_t>(1, st->samples.size() / 60);
    for (std::size_t k = 0; k < st->samples.size(); k += step) {
      const SkySample& p = st->samples[k];
      if (!(p.el > 0.0) || !finite(p.el) || !finite(p.az)) continue;
      // The distance from the centre falls evenly with elevation, so 45 degrees lies halfway out.
      const double r = (90.0 - std::min(p.el, 90.0)) / 90.0 * R;
      const double az = p.az * core::DEG2RAD;
      // Azimuth runs clockwise from north, hence the sine for x and the negated cosine for y: 90
      // degrees points to the right.
      points += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"2.1\" fill=\"{}\"/>",
                            chart_f1(cx + r * std::sin(az)), chart_f1(cy - r * std::cos(az)),
                            _snr_color(p.snr));
    }
  }
  if (points.empty()) return {};
  // Unlike svg_open, this fixes the width at size units, so the plot does not stretch with its
  // container.
  std::string s = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" width=\"{0}\" "
      "preserveAspectRatio=\"xMidYMid meet\" class=\"chart sky\">",
      num(size));
  for (double el : {0.0, 30.0, 60.0}) {
    const double r = (90.0 - el) / 90.0 * R;
    s += fmt::format("<circle class=\"grid\" cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"none\"/>", num(cx),
                     num(cy), chart_f1(r));
    if (el > 0.0) s += text(cx + 3, cy - r + 11, "tick", chart_f0(el) + "°");
  }
  s += fmt::format("<circle class=\"zen\" cx=\"{}\" cy=\"{}\" r=\"2.5\"/>", num(cx), num(cy));
  // Added after the rings so that the dots lie on top, although they were built first to find out
  // whether there are any.
  s += points;
  // Compass letters in the report's language.
  const bool tr = lang == "tr";
  s += text(cx, cy - R - 4, "tick", tr ? "K" : "N", "middle");
  s += text(cx, cy + R + 13, "tick", tr ? "G" : "S", "middle");
  s += text(cx + R + 7, cy + 4, "tick", tr ? "D" : "E");
  s += text(cx - R - 7, cy + 4, "tick", tr ? "B" : "W", "end");
  s += "</svg>";
  return s;
}

namespace {
// Sets the order of slices, bars and legends, and serves as the keys into the count and label
// maps. A status outside this list does not enter any total.
constexpr std::array<std::string_view, 4> kChartStatuses = {"fixed", "float", "single", "none"};

std::string label_of(const std::map<std::string, std::string>& labels, std::string_view status) {
  // A status without a translation is shown under its own key.
  const auto it = labels.find(std::string(status));
  return it != labels.end() ? it->second : std::string(status);
}
int chart_count_of(const std::map<std::string, int>& counts, std::string_view status) {
  const auto it = counts.find(std::string(status));
  // A missing key counts as 0 and a negative count is raised to 0, so no slice or bar can get a
  // negative size.
  return it != counts.end() ? std::max(it->second, 0) : 0;
}
}  // namespace

std::string _svg_donut(const std::map<std::string, int>& counts,
                       const std::map<std::string, std::string>& labels, double size,
                       std::string_view lang) {
  // A wider type than the counts, so four large ones cannot overflow the sum.
  long long sum = 0;
  for (auto st : kChartStatuses) sum += chart_count_of(counts, st);
  // Nothing solved still draws the ring's frame of reference: no slices and 0.0 % in the centre.
  const double total = static_cast<double>(std::max(sum, 1LL));
  const double cx = size / 2, cy = size / 2, r = 0.36 * size, ring = 0.15 * size;
  std::string s = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" width=\"100%\" "
      "preserveAspectRatio=\"xMidYMid meet\" style=\"max-width:520px\">",
      num(size + 250), num(size));
  double a = -90.0;
  for (auto st : kChartStatuses) {
    const int c = chart_count_of(counts, st);
    if (c == 0) continue;
    // With 75 of 100 epochs fixed, that slice takes 270 degrees.
    const double sweep = 360.0 * c / total;
    s += ring_slice(cx, cy, r, a, sweep, 359.99, _status_color(st), ring);
    a += sweep;
  }
  const int fixed = chart_count_of(counts, "fixed");
  s += text(cx, cy - 2, "big", i18n::percent(lang, chart_f1(100.0 * fixed / total)), "middle");
  s += text(cx, cy + 18, "sub", _esc(label_of(labels, "fixed")), "middle");
  int k = 0;
  for (auto st : kChartStatuses) {
    const int c = chart_count_of(counts, st);
    // The row for "none" disappears when it is empty, while the other three stay with a count of
    // 0. The row number k moves on only for rows drawn, so no hole is left in the legend.
    if (st == "none" && c == 0) continue;
    const double y = 22 + 24.0 * k;
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"12\" height=\"12\" rx=\"3\" fill=\"{}\"/>",
                     num(size + 8), num(y - 9), _status_color(st));
    s += text(size + 26, y + 2, "lg",
              fmt::format("{}: {} ({})", _esc(label_of(labels, st)), c,
                          i18n::percent(lang, chart_f1(100.0 * c / total))));
    ++k;
  }
  s += "</svg>";
  return s;
}

// Draws the epochs of all flights as coloured bars on one common time strip. A first pass finds
// the count and the time range; the second must skip the same non-finite times, as its thinning
// depends on that count.
std::string _svg_timeline(std::span<const FlightReport> flights, double width, double height) {
  std::size_t count = 0;
  double t0 = std::numeric_limits<double>::infinity(), t1 = -t0;
  for (const auto& f : flights)
    for (const auto& e : f.solutions) {
      const double t = e.time.total_seconds();
      if (!finite(t)) continue;
      ++count;
      t0 = std::min(t0, t);
      t1 = std::max(t1, t);
    }
  if (count == 0) return {};
  const double span = std::max(t1 - t0, 1.0);
  // Keeps the number of bars under 4000: 10000 epochs give a step of 5 and 2000 bars.
  const std::size_t step = std::max<std::size_t>(1, count / 2000);
  // The width divided by the number of bars drawn, but at least 1 unit, so that short events
  // remain visible.
  const double bar =
      std::max(width / (static_cast<double>(count) / static_cast<double>(step)), 1.0);
  std::string s = svg_open(width, height, "chart");
  std::size_t k = 0;
  for (const auto& f : flights)
    for (const auto& e : f.solutions) {
      const double t = e.time.total_seconds();
      if (!finite(t)) continue;
      // The counter runs on across flights, so the thinning is even over the whole strip.
      if (k++ % step != 0) continue;
      s += fmt::format("<rect x=\"{}\" y=\"14\" width=\"{}\" height=\"38\" fill=\"{}\"/>",
                       chart_f1((t - t0) / span * (width - 60) + 50), chart_f2(bar),
                       _status_color(chart_status_of(e)));
    }
  // Clock ticks (UTC) under the strip.
  const auto start_utc = [&]() -> double {
    // Looks for the epoch that supplied t0, because the UTC conversion needs its time object and
    // not just the seconds. Exact comparison works here, since t0 is a copy of one of these very
    // values.
    for (const auto& f : flights)
      for (const auto& e : f.solutions)
        if (e.time.total_seconds() == t0)
          return static_cast<double>(e.time.to_utc_datetime().time_since_epoch().count()) * 1e-6;
    return t0;
  }();
  // _clock_ticks works in minutes, so the span is divided by 60 here and the tick positions are
  // multiplied by 60 again below.
  const Ticks tk =
      _clock_ticks(start_utc, 0.0, span / 60.0, std::clamp(static_cast<int>(width / 110), 2, 8));
  for (std::size_t i = 0; i < tk.values.size(); ++i) {
    const double x = tk.values[i] * 60.0 / span * (width - 60) + 50;
    s += fmt::format("<line class=\"ax\" x1=\"{0}\" y1=\"52\" x2=\"{0}\" y2=\"57\"/>", chart_f1(x));
    s += text(x, 70, "tick", tk.labels[i], "middle");
  }
  s += text(0, 70, "tick", "UTC");
  s += "</svg>";
  return s;
}

// Draws one full-length bar per flight, split by solution status, so flights of different lengths
// compare by share and not by number of epochs.
std::string _svg_flight_compare(std::span<const FlightReport> flights,
                                const std::map<std::string, std::string>& labels, double width,
                                std::string_view lang) {
  if (flights.empty()) return {};
  // Reserves 180 units on the left for the flight's name and 56 on the right for its percentage.
  const double bar_w = width - 180 - 56;
  const double height = static_cast<double>(flights.size()) * 34 + 10 + 22;
  std::string s = svg_open(width, height, "chart");
  for (std::size_t i = 0; i < flights.size(); ++i) {
    const FlightReport& f = flights[i];
    const double y = 10 + 34.0 * static_cast<double>(i);
    // Cut first, escape afterwards: escaping first could split a character reference.
    s += fmt::format("<text x=\"0\" y=\"{}\" class=\"lg\"><tspan fill=\"{}\">●</tspan> {}</text>",
                     chart_f1(y + 16), _esc(f.color), _esc(_cut_chars(f.name, 24)));
    long long sum = 0;
    for (auto st : kChartStatuses) sum += chart_count_of(f.counts, st);
    // A flight without epochs gets no bar and 0 percent instead of a division by zero.
    const double total = sum > 0 ? static_cast<double>(sum) : 1.0;
    double x = 180;
    for (auto st : kChartStatuses) {
      const int c = chart_count_of(f.counts, st);
      if (c == 0) continue;
      const double w = bar_w * c / total;
      s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"24\" fill=\"{}\"/>",
                       chart_f1(x), chart_f1(y), chart_f1(w), _status_color(st));
      x += w;
    }
    s += fmt::format(
        "<text x=\"{}\" y=\"{}\" class=\"lg\" font-weight=\"700\">{}</text>",
        chart_f1(180 + bar_w + 6), chart_f1(y + 16),
        i18n::percent(lang, chart_f0(100.0 * chart_count_of(f.counts, "fixed") / total)));
  }
  // The legend spreads over the whole width, so it fits a half-width card too.
  for (std::size_t i = 0; i < kChartStatuses.size(); ++i) {
    // The divisor 4 matches the four entries of kChartStatuses and has to change with them.
    const double x = width / 4.0 * static_cast<double>(i);
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"10\" height=\"10\" rx=\"2\" fill=\"{}\"/>",
                     num(x), num(height - 12), _status_color(kChartStatuses[i]));
    s += text(x + 15, height - 3, "lg", _esc(label_of(labels, kChartStatuses[i])));
  }
  s += "</svg>";
  return s;
}

// Counts the events by horizontal sigma, converted from metres to centimetres. Events without a
// solution or with a non-finite sigma are left out, and fewer than three remaining values give no
// chart. The bar count follows the ticks, so bins is a wish and not an exact number.
std::string _svg_accuracy_hist(std::span<const ppk::EventSolution> events, double width,
                               double height, int bins, std::string_view y_title) {
  std::vector<double> vals;
  for (const auto& e : events)
    if (e.status != ppk::NONE && finite(e.sigma_h))
      vals.push_back(std::min(std::max(e.sigma_h, 0.0) * 100.0, 1e9));
  if (vals.size() < 3 || bins < 1) return {};
  const double top = *std::max_element(vals.begin(), vals.end());
  // The x range ends on a 1-2-5 tick and every tick interval holds a whole number of bins, so a
  // bar never straddles a label.
  const Ticks xt = _nice_ticks(0.0, std::max(top * 1.0001, 0.5), 6, true);
  // There is one interval fewer than there are ticks.
  const int intervals = std::max(1, static_cast<int>(xt.values.size()) - 1);
  // For a largest value of 7.3 the ticks run 0 to 8 in steps of 2, which makes 4 intervals; 18
  // wanted bins are 4.5 per interval, rounded to 5, so 20 bars are drawn.
  const int per = std::max(1, static_cast<int>(std::lround(static_cast<double>(bins) / intervals)));
  const int nb = intervals * per;
  const double hi = xt.hi;
  std::vector<int> counts(static_cast<std::size_t>(nb), 0);
  for (double v : vals) {
    // A value right at the upper limit would index one past the last bin, so it is counted in the
    // last.
    const int b = std::min(static_cast<int>(v / hi * nb), nb - 1);
    ++counts[static_cast<std::size_t>(std::max(b, 0))];
  }
  const int most = std::max(1, *std::max_element(counts.begin(), counts.end()));
  const PlotBox box = _axes(width, height, 58, 40, 10);
  Ticks yt = _nice_ticks(0.0, most, std::clamp(static_cast<int>(box.h / 28.0), 2, 5), true);
  if (yt.step < 1.0) yt = _nice_ticks(0.0, std::max(most, 2), 2, true);  // whole counts only
  const double bw = box.w / nb;
  std::string s = svg_open(width, height, "chart");
  s += y_axis(box, yt, y_title);
  for (int i = 0; i < nb; ++i) {
    const int c = counts[static_cast<std::size_t>(i)];
    if (c == 0) continue;
    const double bh = box.h * c / yt.hi;
    // The whole bar takes the colour of its middle: under 5 cm as fixed, under 20 cm as float,
    // then as single. With bars 0.4 wide, the one from 4.8 to 5.2 has its middle at 5.0 and
    // already gets the second colour.
    const double mid = hi * (i + 0.5) / nb;
    const std::string_view color =
        mid < 5.0 ? _status_color("fixed")
                  : (mid < 20.0 ? _status_color("float") : _status_color("single"));
    s += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" opacity=\"0.9\"/>",
        chart_f1(box.x0 + i * bw + 0.75), chart_f1(box.y0 + box.h - bh),
        chart_f1(std::max(bw - 1.5, 0.1)), chart_f1(bh), color);
  }
  s += box.svg;
  for (std::size_t i = 0; i < xt.values.size(); ++i) {
    const double x = box.x0 + xt.values[i] / hi * box.w;
    s += fmt::format("<line class=\"ax\" x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"/>",
                     chart_f1(x), chart_f1(box.y0 + box.h), chart_f1(box.y0 + box.h + 4));
    s += text(x, box.y0 + box.h + 17, "tick", xt.labels[i], "middle");
  }
  s += text(box.x0 + box.w / 2, box.y0 + box.h + 33, "axt", "σh (cm)", "middle");
  s += "</svg>";
  return s;
}

namespace {
// A scale-bar length near a fifth of `span` metres: 1, 2 or 5 times a power of ten.
double scale_bar_m(double span) {
  // The result is at most a fifth of the span: 730 m wants 146 and gets 100, while 1500 m wants
  // 300 and gets 200. The minimum of 1 keeps the logarithm from going negative.
  const double want = std::max(span / 5.0, 1.0);
  const double p = std::pow(10.0, std::floor(std::log10(want)));
  for (double m : {5.0, 2.0, 1.0})
    if (m * p <= want) return m * p;
  return p;
}
std::string metres_label(double m) {
  return m >= 1000.0 ? fmt::format("{} km", num(m / 1000.0)) : fmt::format("{} m", num(m));
}
}  // namespace

// Draws a small north-up map of photo positions and base stations with a scale bar. Positions
// become local metres, the photos set the frame, near bases may widen it, and far ones turn into
// arrows on its edge.
std::string _svg_route(std::span<const FlightReport> flights, double size) {
  struct Pt {
    double lat, lon;
    std::string_view color;
    bool base;
  };
  std::vector<Pt> pts;
  for (const auto& f : flights) {
    for (const auto& e : f.events)
      if (e.status != ppk::NONE && finite(e.lat) && finite(e.lon))
        pts.push_back({e.lat, e.lon, _status_color(ppk::status_name(e.status)), false});
    // A position at the centre of the Earth means that no base is set.
    if (f.base_ecef.allFinite() && f.base_ecef.norm() > 1.0) {
      const auto g = core::ecef_to_geodetic(f.base_ecef);
      pts.push_back({g.lat_deg(), g.lon_deg(), kAccent, true});
    }
  }
  if (pts.empty()) return {};
  const bool any_event = std::any_of(pts.begin(), pts.end(), [](const Pt& p) { return !p.base; });
  // Local metres around the photos (around everything when there is no photo).
  double lat0 = 0.0, lon0 = 0.0;
  std::size_t n0 = 0;
  // The divisor n0 cannot be zero: with photos they are counted, and without them all points are.
  for (const auto& p : pts)
    if (!any_event || !p.base) {
      lat0 += p.lat;
      lon0 += p.lon;
      ++n0;
    }
  lat0 /= static_cast<double>(n0);
  lon0 /= static_cast<double>(n0);
  // Degrees of longitude shrink towards the poles, so x is scaled by the cosine of the mean
  // latitude: at 60 degrees one is about 55660 m.
  const double coslat = std::cos(lat0 * core::DEG2RAD);
  std::vector<std::pair<double, double>> xy;
  for (const auto& p : pts)
    xy.emplace_back((p.lon - lon0) * coslat * 111320.0, (p.lat - lat0) * 110540.0);
  // The frame holds the photos; a base joins it when that does not shrink the flight to a dot.
  const double inf = std::numeric_limits<double>::infinity();
  double x0 = inf, x1 = -inf, y0 = inf, y1 = -inf;
  const auto grow = [&](double x, double y) {
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  };
  for (std::size_t i = 0; i < pts.size(); ++i)
    if (!any_event || !pts[i].base) grow(xy[i].first, xy[i].second);
  // The minimum of 100 m stops a hover on one spot from declaring a base a few steps away to be
  // far.
  const double flight_span = std::max({x1 - x0, y1 - y0, 100.0});
  std::vector<bool> far(pts.size(), false);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (!pts[i].base || !any_event) continue;
    // How far the base lies outside the photo box along each axis, and zero when it is within.
    const double dx = std::max({x0 - xy[i].first, xy[i].first - x1, 0.0});
    const double dy = std::max({y0 - xy[i].second, xy[i].second - y1, 0.0});
    // For a flight 400 m across, a base more than 200 m outside the box is far.
    far[i] = std::max(dx, dy) > 0.5 * flight_span;
  }
  // Bases are added after all of them have been judged, so their order has no influence on the
  // result.
  for (std::size_t i = 0; i < pts.size(); ++i)
    if (pts[i].base && !far[i]) grow(xy[i].first, xy[i].second);
  const double span = std::max({x1 - x0, y1 - y0, 10.0});
  // Leaves a margin of 44 units on each side. One factor serves both axes, which keeps shapes and
  // the scale bar true.
  const double k = (size - 88) / span;
  const double cx = (x0 + x1) / 2.0, cy = (y0 + y1) / 2.0;
  const auto PX = [&](double x) { return size / 2.0 + (x - cx) * k; };
  const auto PY = [&](double y) { return size / 2.0 - (y - cy) * k; };

  std::string s = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" width=\"100%\" "
      "preserveAspectRatio=\"xMidYMid meet\" class=\"route\" style=\"max-width:{0}px\">",
      num(size));
  s += fmt::format(
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" rx=\"12\" class=\"routebg\"/>",
      num(size));
  // Collected apart and appended after the loop, so photo dots do not cover the base marks.
  std::string bases;
  const auto base_mark = [&](double px, double py) {
    return fmt::format(
        "<polygon points=\"{},{} {},{} {},{}\" fill=\"{}\" stroke=\"#fff\" "
        "stroke-width=\"1.6\"/>",
        chart_f1(px), chart_f1(py - 13), chart_f1(px - 8), chart_f1(py + 7), chart_f1(px + 8),
        chart_f1(py + 7), kAccent);
  };
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (pts[i].base && far[i]) {
      // A far base: an arrow on the frame's edge pointing at it, with its distance.
      const double dx = xy[i].first - cx, dy = xy[i].second - cy;
      // Greater than zero, since a far base lies well outside the frame's centre.
      const double dist = std::hypot(dx, dy);
      const double ux = dx / dist, uy = -dy / dist;  // screen direction
      const double reach = (size / 2.0 - 30.0) / std::max(std::abs(ux), std::abs(uy));
      const double ax = size / 2.0 + ux * reach, ay = size / 2.0 + uy * reach;
      const double bx = ax - ux * 26.0, by = ay - uy * 26.0;
      bases += fmt::format(
          "<g class=\"farbase\"><line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"{}\" "
          "stroke-width=\"2.4\"/><polygon points=\"{},{} {},{} {},{}\" fill=\"{}\"/>",
          chart_f1(bx), chart_f1(by), chart_f1(ax), chart_f1(ay), kAccent, chart_f1(ax + ux * 8),
          chart_f1(ay + uy * 8), chart_f1(ax - uy * 6), chart_f1(ay + ux * 6),
          chart_f1(ax + uy * 6), chart_f1(ay - ux * 6), kAccent);
      // Puts the label behind the arrow's tail and holds it inside the frame, clear of the scale
      // bar's corner below.
      const double tx = std::clamp(bx - ux * 14.0, 40.0, size - 40.0);
      const double ty = std::clamp(by - uy * 14.0 + 4.0, 16.0, size - 30.0);
      // Closes the group opened above. The distance is rounded to 100 m, so 12340 m reads as 12.3
      // km.
      bases += fmt::format(
          "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" fill=\"currentColor\">{}</text></g>",
          chart_f1(tx), chart_f1(ty), _esc(metres_label(std::round(dist / 100.0) * 100.0)));
      continue;
    }
    const double px = PX(xy[i].first), py = PY(xy[i].second);
    if (pts[i].base)
      bases += base_mark(px, py);
    else
      s += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"3.1\" fill=\"{}\" opacity=\"0.92\"/>",
                       chart_f1(px), chart_f1(py), pts[i].color);
  }
  s += bases;
  // The length is chosen in metres and drawn through k, the same factor as the points.
  const double bar = scale_bar_m(span);
  s += fmt::format(
      "<line x1=\"44\" y1=\"{0}\" x2=\"{1}\" y2=\"{0}\" stroke=\"currentColor\" "
      "stroke-width=\"2\"/>",
      num(size - 14), chart_f1(44 + bar * k));
  s += fmt::format("<text x=\"44\" y=\"{}\" fill=\"currentColor\">{}</text>", num(size - 20),
                   _esc(metres_label(bar)));
  s += "</svg>";
  return s;
}

namespace {

std::string height_color(double f) {
  struct Stop {
    double at;
    double r, g, b;
  };
  static constexpr std::array<Stop, 4> stops = {
      {{0.0, 37, 99, 235}, {0.35, 5, 150, 105}, {0.65, 234, 179, 8}, {1.0, 220, 38, 38}}};
  // Written as a negation so that NaN takes the top colour along with values above 1.
  if (!(f <= 1.0)) return "#dc2626";
  if (f < 0.0) f = 0.0;
  for (std::size_t i = 1; i < stops.size(); ++i) {
    // Stops at the first stop at or above f, so f lies between it and its predecessor. For f =
    // 0.65 that is the third stop, u is 1 and the colour is exactly #eab308.
    if (stops[i].at < f) continue;
    const Stop& a = stops[i - 1];
    const Stop& b = stops[i];
    const double u = (f - a.at) / (b.at - a.at);
    const auto ch = [&](double x, double y) {
      return static_cast<int>(std::lround(x + (y - x) * u));
    };
    return fmt::format("#{:02x}{:02x}{:02x}", ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b));
  }
  return "#dc2626";
}

}  // namespace

// Shows the heights as a coloured surface with the measured points on top and a height scale at
// the right. The lists are paired by index up to the shortest, and fewer than five complete points
// give an empty string.
std::string _terrain_svg(std::span<const double> heights, std::span<const double> latitudes,
                         std::span<const double> longitudes, std::string_view lang) {
  struct P {
    double x, y, h;
  };
  const std::size_t m = std::min({heights.size(), latitudes.size(), longitudes.size()});
  std::vector<std::size_t> idx;
  double mlat = 0.0, mlon = 0.0;
  for (std::size_t i = 0; i < m; ++i)
    if (finite(heights[i]) && finite(latitudes[i]) && finite(longitudes[i])) {
      idx.push_back(i);
      mlat += latitudes[i];
      mlon += longitudes[i];
    }
  const std::size_t n = idx.size();
  if (n < 5) return {};
  mlat /= static_cast<double>(n);
  mlon /= static_cast<double>(n);
  const double coslat = std::cos(mlat * core::DEG2RAD);
  std::vector<P> pts;
  pts.reserve(n);
  for (std::size_t i : idx)
    pts.push_back(
        {(longitudes[i] - mlon) * coslat * 111320.0, (latitudes[i] - mlat) * 110540.0, heights[i]});
  double xmin = pts[0].x, xmax = xmin, ymin = pts[0].y, ymax = ymin, hmin = pts[0].h, hmax = hmin;
  for (const auto& p : pts) {
    xmin = std::min(xmin, p.x);
    xmax = std::max(xmax, p.x);
    ymin = std::min(ymin, p.y);
    ymax = std::max(ymax, p.y);
    hmin = std::min(hmin, p.h);
    hmax = std::max(hmax, p.h);
  }
  // Level ground would otherwise divide by zero in color_of.
  const double hr = std::max(hmax - hmin, 1e-6);
  if (!finite(hr)) return {};
  const double xext = xmax - xmin, yext = ymax - ymin;
  // Scale and grid use extents of at least 1 m to avoid dividing by zero, while the centring below
  // uses the real ones.
  const double ex = std::max(xext, 1.0), ey = std::max(yext, 1.0);
  // The tighter direction decides, so the map keeps its proportions: 350 m by 250 m gives a factor
  // of 1, and ox = 10 + 350 / 2 = 185 centres it.
  const double sc = std::min(700.0 / ex, 250.0 / ey);
  const double ox = 10 + (700 - xext * sc) / 2, oy = 28 + (250 - yext * sc) / 2;
  const auto color_of = [&](double h) { return height_color((h - hmin) / hr); };

  std::string s =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 900 300\" "
      "style=\"width:100%;max-width:900px;margin-top:10px\" role=\"img\">";
  s += fmt::format(
      "<text x=\"10\" y=\"18\" font-size=\"12\" font-weight=\"700\" fill=\"#334155\">{}</text>",
      lang == "tr" ? "Yüksekliğe göre renklendirme" : "Colouring by height");
  s += "<rect x=\"10\" y=\"28\" width=\"700\" height=\"250\" rx=\"8\" fill=\"#f1f5f9\" "
       "stroke=\"#cbd5e1\"/>";

  // Surface: inverse-distance heights on a grid, drawn only near the data.
  {
    std::vector<P> sub;
    // Every grid node visits all of these samples, so the cost is held down by keeping fewer than
    // 1000.
    const std::size_t sstep = std::max<std::size_t>(1, n / 500);
    for (std::size_t i = 0; i < n; i += sstep) sub.push_back(pts[i]);
    const int gw = 48;
    const int gh = static_cast<int>(std::clamp(48.0 * ey / ex, 8.0, 48.0));
    const double reach = std::max({xext, yext, 1.0}) / 14.0;
    // Added to the squared distance, this keeps the weight finite when a node falls right on a
    // sample and stops that one from drowning out its neighbours.
    const double soft = (0.15 * reach) * (0.15 * reach);
    const double cell_w = ex * sc / (gw - 1) + 0.6, cell_h = ey * sc / (gh - 1) + 0.6;
    for (int j = 0; j < gh; ++j)
      for (int i = 0; i < gw; ++i) {
        const double gx = xmin + ex * i / (gw - 1), gy = ymin + ey * j / (gh - 1);
        double wsum = 0.0, hsum = 0.0, nearest = std::numeric_limits<double>::infinity();
        for (const auto& p : sub) {
          const double d2 = (p.x - gx) * (p.x - gx) + (p.y - gy) * (p.y - gy);
          nearest = std::min(nearest, d2);
          // The power 1.5 of a squared distance is the cube of the distance, so twice as far
          // weighs about an eighth.
          const double w = 1.0 / std::pow(d2 + soft, 1.5);
          wsum += w;
          hsum += w * p.h;
        }
        // Compares squares to save a root. A node with no sample within a fourteenth of the larger
        // extent stays blank, so no terrain is invented away from the data.
        if (nearest > reach * reach || !(wsum > 0.0) || !finite(hsum / wsum)) continue;
        const double cx = ox + (gx - xmin) * sc, cy = oy + (ymax - gy) * sc;
        s += fmt::format(
            "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" opacity=\"0.55\"/>",
            chart_f1(cx - cell_w / 2), chart_f1(cy - cell_h / 2), chart_f1(cell_w),
            chart_f1(cell_h), color_of(hsum / wsum));
      }
  }
  const std::size_t dstep = std::max<std::size_t>(1, n / 600);
  for (std::size_t i = 0; i < n; i += dstep)
    s += fmt::format(
        "<circle cx=\"{}\" cy=\"{}\" r=\"2.2\" fill=\"{}\" stroke=\"#fff\" "
        "stroke-width=\"0.5\"/>",
        chart_f1(ox + (pts[i].x - xmin) * sc), chart_f1(oy + (ymax - pts[i].y) * sc),
        color_of(pts[i].h));
  // Twenty blocks of 12.5 units fill the 250 units from y = 278 upwards, each with the colour of
  // its middle height.
  for (int i = 0; i < 20; ++i)
    s += fmt::format("<rect x=\"740\" y=\"{}\" width=\"12\" height=\"12.5\" fill=\"{}\"/>",
                     chart_f1(278 - 12.5 * (i + 1)), color_of(hmin + hr * (i + 0.5) / 20));
  // Values along the colour bar at 1-2-5 steps inside the height range, plus its two ends.
  const Ticks bar = _nice_ticks(hmin, hmax, 4, false);
  const auto bar_y = [&](double h) { return 278 - 250 * (h - hmin) / hr; };
  std::vector<std::pair<double, std::string>> marks = {{hmin, label0(hmin)}, {hmax, label0(hmax)}};
  // Ticks within 16 units of either end are left out, as their text would run into the labels of
  // the lowest and highest value.
  for (std::size_t i = 0; i < bar.values.size(); ++i)
    if (std::abs(bar_y(bar.values[i]) - bar_y(hmin)) > 16 &&
        std::abs(bar_y(bar.values[i]) - bar_y(hmax)) > 16)
      marks.emplace_back(bar.values[i], bar.labels[i]);
  for (const auto& [h, label] : marks)
    s += fmt::format("<text x=\"758\" y=\"{}\" font-size=\"12\" fill=\"#475569\">{} m</text>",
                     chart_f1(std::clamp(bar_y(h) + 4, 36.0, 282.0)), label);
  s += "</svg>";
  return s;
}

}  // namespace corvane::report
