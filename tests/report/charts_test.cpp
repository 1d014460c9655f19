/*
 * Runs the SVG chart functions on ordinary and hostile input and checks the returned text. Builder
 * functions make synthetic diagnostics and flights, scenarios() bundles them into labelled input
 * sets, and charts() wraps the chart functions behind one signature, so the first test can cross
 * the two lists. An empty string means that a chart has nothing to draw; other output from that
 * cross test must parse as XML and hold no "nan" or "inf". The remaining tests pin down exact
 * behaviour: escaping, colours, tick steps, clock labels, line gaps, route framing and ratio
 * scaling. They read labels and coordinates straight from the markup, so a change in attribute
 * order or number format can fail them.
 */
#include "report/charts.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>

#include "core/frames.h"

namespace corvane::report {
namespace {

using core::Vec3;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// A name with markup characters, both quotes and Turkish letters (18 characters).
const std::string kName = "<b>&\"' Uçuş Ğİşıöç";

// The parsed document's text content; absent when the text is not well-formed XML.
std::optional<std::string> xml_text(const std::string& svg) {
  // The unique_ptr owns the parsed tree and frees it on each return path; for a null result it
  // skips the deleter. The options forbid network access and silence the parser's own messages, so
  // bad XML shows up just as a null document.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "chart.svg", "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || std::string(reinterpret_cast<const char*>(root->name)) != "svg") return std::nullopt;
  // The content comes back with entities decoded, which lets callers search for the raw name
  // instead of its escaped form. libxml2 allocates this buffer, so it is copied into a std::string
  // before xmlFree releases it.
  xmlChar* content = xmlNodeGetContent(root);
  std::string out = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return out;
}

// One input set shared by the charts; each draw function in charts() picks the members it needs.
// The label is more than a trace text, because the cross test compares it with "empty" to choose
// its expectations.
struct Scenario {
  std::string label;
  Diagnostics diag;
  std::vector<FlightReport> flights;
  std::vector<ppk::EventSolution> events;
  std::vector<double> times;
  std::vector<LineSeries> series;
  std::vector<double> heights, lats, lons;
  std::map<std::string, int> counts;
  bool expect_all = false;  // every chart draws something
};

// Diagnostics of `n` epochs and `nsat` satellites; value(k, i) gives a strength.
Diagnostics diag(int n, int nsat, const std::function<double(int, int)>& value) {
  Diagnostics d;
  // Indexing creates an empty vector per system. The epoch loop below appends just to keys that
  // already exist, so without this step the per-system counts would stay missing.
  for (char sys : kSysOrder) d.nsat_by_sys[sys];
  const char systems[] = {'G', 'R', 'E', 'C', 'J'};
  for (int k = 0; k < n; ++k) {
    // Epochs are one second apart and t_rel is in minutes, so epoch 90 lies at 1.5.
    d.t_rel.push_back(k / 60.0);
    d.nsat_total.push_back(nsat);
    std::map<char, int> per;
    // Satellites are dealt round the five systems: 24 of them give G, R, E and C five each and J
    // four.
    for (int i = 0; i < nsat; ++i) ++per[systems[i % 5]];
    // per[sys] yields 0 for a system without satellites, so each vector gains one entry per epoch
    // and stays as long as t_rel.
    for (auto& [sys, v] : d.nsat_by_sys) v.push_back(per[sys]);
    d.snr_mean.push_back(value(k, 0));
    // Indices 1 and 2 are asked for even when nsat is 1, so value must accept them whatever the
    // satellite count.
    d.snr_min.push_back(value(k, 1) - 5);
    d.pdop.push_back(1.2 + 0.01 * k);
    d.sigma_h.push_back(value(k, 2) / 10);
  }
  double sum = 0;
  int cnt = 0;
  for (int i = 0; i < nsat; ++i) {
    SatStat s;
    // The number runs on across systems instead of restarting, giving G01, R02, E03, C04, J05,
    // G06. Names are therefore unique, and the padding keeps two digits below 10.
    s.sat = std::string(1, systems[i % 5]) + (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
    s.epochs = n;
    for (int k = 0; k < n; ++k) {
      const double v = value(k, i);
      s.samples.push_back({10.0 + 75.0 * std::abs(std::sin(0.01 * k + i)),
                           std::fmod(37.0 * i + 0.5 * k, 360.0), v});
      // NaN and negative strengths fail this test and stay out of both sum and count. Infinity
      // passes, so the "nan and inf" scenario also ends up with an infinite overall mean.
      if (v > 0) {
        s.snr_sum += v;
        ++s.snr_n;
      }
      s.el_max = std::max(s.el_max, s.samples.back().el);
    }
    sum += s.snr_sum;
    cnt += s.snr_n;
    d.sats[s.sat] = s;
  }
  // The mean is weighted by sample, not by satellite, and falls back to 0 when no strength was
  // positive, avoiding 0/0.
  d.mean_snr_overall = cnt > 0 ? sum / cnt : 0.0;
  for (int i = 0; i < nsat && i < 5; ++i) d.used_systems.push_back(systems[i]);
  return d;
}

// Builds n one-second epochs with one photo event per epoch. With t_nan_every at 0 the times stay
// finite; with 3, epochs 1, 4, 7 and so on get a NaN time. Pass 0 or a whole number above 1, since
// the value is cast to int for the modulo.
FlightReport flight(int n, const std::string& name, double t_nan_every = 0) {
  FlightReport f;
  f.name = name;
  f.color = "#14b8a6";
  const ppk::SolutionStatus st[] = {ppk::FIXED, ppk::FIXED, ppk::FLOAT, ppk::SINGLE, ppk::NONE};
  const Vec3 base = core::geodetic_to_ecef(39.9 * core::DEG2RAD, 32.8 * core::DEG2RAD, 900);
  f.base_ecef = base;
  for (int k = 0; k < n; ++k) {
    ppk::SolutionEpoch s;
    s.time = core::GPSTime(
        2320, (t_nan_every > 0 && k % static_cast<int>(t_nan_every) == 1) ? kNaN : 30000.0 + k);
    s.status = st[k % 5];
    // Counts follow the status cycle of the solutions, two fixed in five: 300 epochs give 120
    // fixed and 60 each of float, single and none.
    f.counts[std::string(ppk::status_name(s.status))] += 1;
    f.solutions.push_back(s);
    ppk::EventSolution e;
    e.seq = k;
    e.lat = 39.9 + 1e-5 * k;
    e.lon = 32.8 + 2e-5 * k;
    // Event statuses run one step ahead of the solutions, so events 0 to 4 are fixed, float,
    // single, none, fixed. Tests that need solved photos overwrite the status afterwards.
    e.status = st[(k + 1) % 5];
    // Accuracy cycles from 0 to 0.08 m, which is 0 to 8 cm on the histogram's axis.
    e.sigma_h = 0.01 * (k % 9);
    f.events.push_back(e);
  }
  return f;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  {
    Scenario s;
    s.label = "empty";
    // The system keys exist but their vectors are empty, so a chart must cope with missing epochs
    // and not just with missing keys.
    for (char sys : kSysOrder) s.diag.nsat_by_sys[sys];
    out.push_back(std::move(s));
  }
  {
    Scenario s;
    s.label = "one point";
    s.diag = diag(1, 1, [](int, int) { return 40.0; });
    s.flights.push_back(flight(1, kName));
    s.events = s.flights[0].events;
    s.times = {0.0};
    s.series = {{{5.0}, "#0d9488", kName}};
    s.heights = {100};
    s.lats = {39.9};
    s.lons = {32.8};
    s.counts = {{"fixed", 1}};
    out.push_back(std::move(s));
  }
  {
    Scenario s;
    s.label = "typical";
    // Demands output from each chart here. The degenerate scenarios leave it false, because an
    // empty string is a valid answer for them.
    s.expect_all = true;
    s.diag = diag(300, 24, [](int k, int i) { return 30.0 + 15.0 * std::sin(0.02 * k + i); });
    s.flights = {flight(300, kName), flight(120, "İkinci")};
    s.events = s.flights[0].events;
    for (int k = 0; k < 300; ++k) {
      s.times.push_back(k / 60.0);
      s.heights.push_back(950 + 30 * std::sin(k * 0.05));
      s.lats.push_back(39.9 + 1e-4 * std::sin(k * 0.03));
      s.lons.push_back(32.8 + 1e-4 * k / 30.0);
    }
    // The series reuse diagnostic vectors of 300 values, matching the 300 times filled in above.
    s.series = {{s.diag.snr_mean, "#0d9488", kName}, {s.diag.snr_min, "#f59e0b", "min"}};
    s.counts = {{"fixed", 200}, {"float", 60}, {"single", 30}, {"none", 10}};
    out.push_back(std::move(s));
  }
  {
    Scenario s;
    s.label = "extreme";
    // Strength flips between -1e300 on even epochs and 1e300 on odd ones. The sums remain finite,
    // so this tests huge numbers apart from infinities.
    s.diag = diag(50, 60, [](int k, int) { return k % 2 ? 1e300 : -1e300; });
    s.diag.sats.begin()->second.samples.push_back({90.0, 359.9999, 99.0});
    // One total no longer agrees with the per-system counts, which still add up to 60 in that
    // epoch.
    s.diag.nsat_total[3] = 1000000;
    s.flights = {flight(5000, kName)};
    // Close to the 32-bit signed limit of 2147483647, yet the flight's total still fits: the other
    // three statuses add 1000 each, giving 2000003000.
    s.flights[0].counts["fixed"] = 2000000000;
    s.flights[0].events[0].sigma_h = 1e12;
    s.flights[0].events[1].lat = 89.99999;
    s.flights[0].events[1].lon = -179.9999;
    s.events = s.flights[0].events;
    s.times = {0.0, 1e-12, 2e9};
    // Each value is finite, but 1e308 minus -1e308 overflows a double to infinity, so a range
    // taken as max minus min breaks unless the chart handles it. The second series is flat and has
    // no name.
    s.series = {{{1e308, -1e308, 5.0}, "#0d9488", kName}, {{0, 0, 0}, "#f59e0b", ""}};
    s.heights = {1e12, -1e12, 0, 5, 6, 7};
    // Paired with the longitudes below, these give a repeated position, two points near opposite
    // poles on either side of the 180 degree meridian, and two points 1e-9 degrees apart.
    s.lats = {39.9, 39.9, -89.9, 89.9, 0, 0};
    s.lons = {32.8, 32.8, 179.99, -179.99, 0, 1e-9};
    s.counts = {{"fixed", 2000000000}, {"none", 1}};
    out.push_back(std::move(s));
  }
  {
    Scenario s;
    s.label = "nan and inf";
    // Multiples of 7 are tested first, so k + i = 77 gives NaN although 11 divides it too.
    s.diag = diag(120, 8, [](int k, int i) {
      return (k + i) % 7 == 0 ? kNaN : ((k + i) % 11 == 0 ? kInf : 41.0);
    });
    s.diag.t_rel[5] = kNaN;
    s.diag.t_rel[6] = kInf;
    s.diag.sats.begin()->second.samples[2] = {kNaN, kInf, kNaN};
    // The 3 makes 13 of the 40 solution times NaN; the lines below then spoil single event fields
    // and the base position.
    s.flights = {flight(40, kName, 3)};
    s.flights[0].events[2].sigma_h = kNaN;
    s.flights[0].events[3].lat = kInf;
    s.flights[0].base_ecef = Vec3(kNaN, 0, 0);
    s.events = s.flights[0].events;
    s.times = {0, 1, kNaN, 3, kInf, 5};
    s.series = {{{1, kNaN, 3, kInf, -kInf, 2}, "#0d9488", kName}};
    s.heights = {1, kNaN, 3, 4, kInf, 6, 7, 8};
    s.lats = {39.9, 39.9001, 39.9002, kNaN, 39.9003, 39.9004, 39.9005, 39.9006};
    s.lons = {32.8, 32.8001, 32.8002, 32.8003, 32.8004, 32.8005, 32.8006, 32.8007};
    s.counts = {{"fixed", 3}, {"float", 1}};
    out.push_back(std::move(s));
  }
  return out;
}

// Adapts one chart function to a common call. shows_name marks the charts whose text must contain
// kName, which proves that markup characters in a name survive escaping.
struct Chart {
  std::string name;
  std::function<std::string(const Scenario&)> draw;
  bool shows_name = false;
};

std::vector<Chart> charts() {
  // The name stands in for the "fixed" label, so it reaches the donut and the comparison through
  // their legends. The lambdas capture this map by value because they outlive this function.
  const std::map<std::string, std::string> labels = {
      {"fixed", kName}, {"float", "Float"}, {"single", "Single"}, {"none", "None"}};
  return {
      {"line",
       [](const Scenario& s) {
         return _line_chart(s.times, s.series, 900, 170, std::nullopt, std::nullopt, kName);
       },
       true},
      {"area", [](const Scenario& s) { return _area_stack(s.diag, "GRECJ"); }},
      {"pie", [](const Scenario& s) { return _sat_pie(s.diag); }},
      {"heatmap", [](const Scenario& s) { return _snr_heatmap(s.diag); }},
      {"sky", [](const Scenario& s) { return _skyplot(s.diag); }},
      {"donut", [labels](const Scenario& s) { return _svg_donut(s.counts, labels); }, true},
      {"timeline", [](const Scenario& s) { return _svg_timeline(s.flights); }},
      {"compare", [labels](const Scenario& s) { return _svg_flight_compare(s.flights, labels); },
       true},
      {"hist", [](const Scenario& s) { return _svg_accuracy_hist(s.events); }},
      {"route", [](const Scenario& s) { return _svg_route(s.flights); }},
      {"terrain", [](const Scenario& s) { return _terrain_svg(s.heights, s.lats, s.lons, "tr"); }},
  };
}

TEST(Charts, EveryChartIsWellFormedSvgOrEmptyForEveryInput) {
  for (const auto& sc : scenarios())
    for (const auto& ch : charts()) {
      SCOPED_TRACE(sc.label + " / " + ch.name);
      const std::string svg = ch.draw(sc);
      if (sc.label == "empty") {
        // The status ring alone stays: an empty ring reading 0.0 %.
        if (ch.name == "donut") {
          // With no counts at all the share must still be a number, so 0/0 may not leak into the
          // label.
          EXPECT_NE(svg.find(">0.0%<"), std::string::npos) << svg;
        } else {
          EXPECT_EQ(svg, "");
        }
        continue;
      }
      if (sc.expect_all) {
        EXPECT_FALSE(svg.empty());
      }
      if (svg.empty()) continue;
      // A plain substring search works because neither kName nor the other labels contain these
      // letters. A new label such as "info" would fail here without any bad number.
      EXPECT_EQ(svg.find("nan"), std::string::npos);
      EXPECT_EQ(svg.find("inf"), std::string::npos);
      const auto txt = xml_text(svg);
      // Stops the whole test on malformed XML, since the next check dereferences the result.
      ASSERT_TRUE(txt) << svg.substr(0, 400);
      if (ch.shows_name) {
        EXPECT_NE(txt->find(kName), std::string::npos) << *txt;
      }
    }
}

TEST(Charts, LongFlightNameIsCutBeforeEscaping) {
  // The 24th character is '&': escaping first and cutting afterwards would split "&amp;".
  const std::string name = "Uçuş-ĞÜŞİÖÇ-abcdefghijk&<tail>";
  std::vector<FlightReport> flights = {flight(10, name)};
  const std::string svg = _svg_flight_compare(flights, {});
  const auto txt = xml_text(svg);
  ASSERT_TRUE(txt);
  EXPECT_NE(txt->find(" Uçuş-ĞÜŞİÖÇ-abcdefghijk&"), std::string::npos);
  EXPECT_EQ(txt->find("<tail"), std::string::npos);
  // The limit counts characters, not bytes: these 24 characters take 32 bytes in UTF-8, as eight
  // of them need two bytes.
  EXPECT_EQ(_cut_chars(name, 24), "Uçuş-ĞÜŞİÖÇ-abcdefghijk&");
}

TEST(Charts, EscapeReplacesMarkupOnceAndCleansBadBytes) {
  EXPECT_EQ(_esc("<b>&\"'"), "&lt;b&gt;&amp;&quot;&#x27;");
  // Text that is already escaped gets escaped again, so callers must apply _esc exactly once.
  EXPECT_EQ(_esc("&amp;"), "&amp;amp;");
  EXPECT_EQ(_esc("Ğüş"), "Ğüş");
  // The literal is split because a hex escape would otherwise swallow the following "b" as another
  // digit. The invalid byte 0xFF becomes U+FFFD, while the control character 0x01, which XML 1.0
  // forbids, is dropped.
  EXPECT_EQ(_esc(std::string("a\xff"
                             "b\x01"
                             "c",
                             5)),
            "a\xEF\xBF\xBD"
            "bc");
  EXPECT_EQ(_char_count("Ğüş"), 3u);
  EXPECT_EQ(_base64("Man"), "TWFu");
  EXPECT_EQ(_base64("Ma"), "TWE=");
  EXPECT_EQ(_base64("M"), "TQ==");
}

// Zero and NaN share the grey for no data. The scale passes its middle colour at 34 and is clamped
// above 46, so 60 looks the same as 46.
TEST(Charts, SnrColourScale) {
  EXPECT_EQ(_snr_color(0), "#e5e9f0");
  EXPECT_EQ(_snr_color(kNaN), "#e5e9f0");
  EXPECT_EQ(_snr_color(22), "rgb(220,60,40)");
  EXPECT_EQ(_snr_color(34), "rgb(220,165,60)");
  EXPECT_EQ(_snr_color(46), "rgb(45,165,60)");
  EXPECT_EQ(_snr_color(60), "rgb(45,165,60)");
}

TEST(Charts, LineChartRangesAndAbsentValues) {
  // All values equal with y from 0: labels run 0.0 ... 1.0 in steps of 0.2.
  const std::vector<double> t = {0, 1, 2};
  const std::vector<LineSeries> zero = {{{0, 0, 0}, "#000", ""}};
  const std::string svg = _line_chart(t, zero, 900, 170, 0.0);
  EXPECT_NE(svg.find(">1.0</text>"), std::string::npos);
  EXPECT_NE(svg.find(">0.0</text>"), std::string::npos);
  // An absent value splits nothing: one polyline joining the neighbours.
  const std::vector<LineSeries> gap = {{{1, kNaN, 3}, "#000", ""}};
  const std::string g = _line_chart(t, gap);
  // Equal first and last positions mean at most one polyline; the next check proves that it
  // exists. Its points are t = 0 and t = 2, with value 1 at y 130 and value 3 at y 16, because SVG
  // y grows downwards.
  EXPECT_EQ(g.find("<polyline"), g.rfind("<polyline"));
  EXPECT_NE(g.find("points=\"48.0,130.0 888.0,16.0\""), std::string::npos) << g;
  EXPECT_EQ(_line_chart(t, std::vector<LineSeries>{{{kNaN, kNaN, kNaN}, "#000", ""}}), "");
}

// The "tick" texts of a chart, in document order.
std::vector<std::string> tick_texts(const std::string& svg) {
  std::vector<std::string> out;
  const std::string open = "class=\"tick\"";
  for (std::size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
    // Both searches start at the class attribute, so the text runs from the end of the opening tag
    // to the next closing tag. Entities stay encoded.
    const std::size_t gt = svg.find('>', at), end = svg.find("</text>", at);
    if (gt == std::string::npos || end == std::string::npos) break;
    out.push_back(svg.substr(gt + 1, end - gt - 1));
  }
  return out;
}

// The expected steps are the smallest 1, 2 or 5 times a power of ten not below a fifth of the
// range: 5.3 / 5 = 1.06 gives 2, and 0.4 / 5 = 0.08 gives 0.1. A flat range counts as one unit
// wide.
TEST(Charts, NiceTicksAreDistinctOneTwoFiveSteps) {
  struct Case {
    double lo, hi;
    double step;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {0.0, 1.4, 0.5, {"0.0", "0.5", "1.0", "1.5"}},         // accuracy in cm: was "0 0 0 1 1 1 1"
      {0.0, 5.3, 2.0, {"0", "2", "4", "6"}},                 // minutes: was "0 1 2 2 3"
      {0.9, 1.3, 0.1, {"0.9", "1.0", "1.1", "1.2", "1.3"}},  // DOP near 1
      {0.0, 37.0, 10.0, {"0", "10", "20", "30", "40"}},
      {5.0, 5.0, 0.2, {"5.0", "5.2", "5.4", "5.6", "5.8", "6.0"}},  // flat: lo .. lo + 1
  };
  for (const auto& c : cases) {
    // The last argument widens the axis to whole steps, so the ticks enclose the data. With false,
    // as in the final check, 0.3 to 5.3 keeps the ticks 1 to 5.
    const Ticks t = _nice_ticks(c.lo, c.hi, 5, true);
    EXPECT_DOUBLE_EQ(t.step, c.step) << c.lo << ".." << c.hi;
    EXPECT_EQ(t.labels, c.labels) << c.lo << ".." << c.hi;
    EXPECT_LE(t.lo, c.lo);
    EXPECT_GE(t.hi, c.hi);
  }
  // Inside-only ticks never leave the range.
  const Ticks inside = _nice_ticks(0.3, 5.3, 5, false);
  EXPECT_EQ(inside.labels, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST(Charts, ClockTicksAreWholeUtcTimes) {
  // 2026-03-01 10:07:30 UTC; 0 to 25 minutes later: 10:10, 10:15, ... 10:30.
  const double start = 1772359650.0;
  const Ticks t = _clock_ticks(start, 0.0, 25.0, 6);
  EXPECT_EQ(t.labels, (std::vector<std::string>{"10:10", "10:15", "10:20", "10:25", "10:30"}));
  // Ticks sit on round clock times, not round offsets: 10:07:30 plus 2.5 minutes is 10:10.
  EXPECT_NEAR(t.values.front(), 2.5, 1e-9);  // in the caller's minutes
  // Under two minutes: seconds appear.
  const Ticks s = _clock_ticks(start, 0.0, 1.5, 6);
  ASSERT_FALSE(s.labels.empty());
  EXPECT_EQ(s.labels.front(), "10:07:30");
}

// Ranges that used to give repeated or glued labels now give distinct numeric ticks, the unit
// stands in its own axis title, and the accuracy histogram has a labelled y axis.
TEST(Charts, AxesReadWithoutRepeatsOrGluedUnits) {
  std::vector<ppk::EventSolution> events;
  for (int i = 0; i < 40; ++i) {
    ppk::EventSolution e;
    e.status = ppk::FIXED;
    e.sigma_h = 0.0035 * (i % 5);  // 0 .. 1.4 cm
    events.push_back(e);
  }
  const std::string hist = _svg_accuracy_hist(events, 900, 170, 18, "Photos");
  ASSERT_FALSE(hist.empty());
  EXPECT_NE(hist.find(">σh (cm)</text>"), std::string::npos);
  EXPECT_NE(hist.find(">Photos</text>"), std::string::npos);
  const auto ticks = tick_texts(hist);
  const std::set<std::string> unique(ticks.begin(), ticks.end());
  // y labels (counts) and x labels (cm) are each distinct; together at least 6 labels.
  EXPECT_GE(ticks.size(), 6u);
  // The largest error is 0.0035 * 4 m = 1.4 cm, so an axis with a step of 0.5 has to end at 1.5.
  EXPECT_NE(unique.count("1.5"), 0u);

  std::vector<double> t, dop;
  for (int i = 0; i <= 318; ++i) {  // 0 .. 5.3 min
    t.push_back(i / 60.0);
    dop.push_back(0.9 + 0.4 * i / 318.0);
  }
  // Draws the same data twice, first with plain minutes and then with a UTC start time, which
  // changes both the x labels and the axis title.
  for (std::optional<double> clock : {std::optional<double>(), std::optional<double>(1.7e9)}) {
    const std::string svg = _line_chart(t, std::vector<LineSeries>{{dop, "#000", "PDOP"}}, 480, 220,
                                        std::nullopt, std::nullopt, "min", "", clock);
    auto labels = tick_texts(svg);
    // The legend text shares the "tick" class, so the series name is removed before the numeric
    // check.
    labels.erase(std::remove(labels.begin(), labels.end(), "PDOP"), labels.end());
    const std::set<std::string> distinct(labels.begin(), labels.end());
    EXPECT_EQ(distinct.size(), labels.size()) << svg;
    for (const auto& l : labels)
      EXPECT_EQ(l.find_first_not_of("0123456789.:-"), std::string::npos) << l;
    EXPECT_NE(svg.find(clock ? ">UTC</text>" : ">min</text>"), std::string::npos);
    // y labels below 2 keep their decimal: near 1 the ticks are 0.1 apart.
    if (!clock) EXPECT_NE(std::find(labels.begin(), labels.end(), "1.1"), labels.end());
  }
  // Text stays readable: the tick style is at least 10 px and half-width charts are drawn at
  // their own width, so they are not scaled down.
  EXPECT_NE(std::string(kCss).find(".chart .tick{font-size:12px"), std::string::npos);
}

TEST(Charts, HeatMapRowsFollowTimeAndBarHasValues) {
  Diagnostics d;
  for (char sys : kSysOrder) d.nsat_by_sys[sys] = {1, 1, 1};
  d.t_rel = {0, 5, 10};
  d.start_utc_s = 1772359650.0;
  d.mean_snr_overall = 40;
  SatStat s;
  s.sat = "G07";
  s.epochs = 301;
  s.snr_track = {{0, 40}, {5, 42}, {10, 41}};  // no sky samples (no navigation data)
  d.sats["G07"] = s;
  const std::string heat = _snr_heatmap(d);
  ASSERT_FALSE(heat.empty());
  // The satellite's row is filled although it has no sky samples.
  EXPECT_NE(heat.find("height=\"13\""), std::string::npos);
  // The colour bar is labelled from 22 to 46 in steps of 6, the same span that _snr_color grades.
  for (const char* v : {">22<", ">28<", ">34<", ">40<", ">46<", ">dB-Hz<", ">UTC<"})
    EXPECT_NE(heat.find(v), std::string::npos) << v;
}

TEST(Charts, RingsAndSmallInputs) {
  Diagnostics one;
  for (char sys : kSysOrder) one.nsat_by_sys[sys] = {0, 0};
  one.t_rel = {0, 1};
  one.nsat_total = {9, 11};
  one.nsat_by_sys['G'] = {9, 11};
  // A full turn needs its own shape, because an SVG arc whose start and end coincide draws
  // nothing.
  const std::string pie = _sat_pie(one);
  EXPECT_NE(pie.find("<circle"), std::string::npos);  // one constellation: a full circle
  EXPECT_EQ(pie.find("<path"), std::string::npos);

  const std::string donut = _svg_donut({{"fixed", 12}}, {{"fixed", "Fixed"}});
  EXPECT_NE(donut.find("100.0%"), std::string::npos);
  EXPECT_NE(donut.find("<circle"), std::string::npos);

  // No strength at all: no heat map, still a sky plot.
  Diagnostics nosnr = one;
  SatStat s;
  s.sat = "G01";
  s.epochs = 2;
  // Strength 0 counts as absent, which empties the heat map, while the sky plot still has two
  // directions to draw.
  s.samples = {{45, 10, 0}, {46, 12, 0}};
  nosnr.sats["G01"] = s;
  EXPECT_EQ(_snr_heatmap(nosnr), "");
  EXPECT_NE(_skyplot(nosnr), "");

  // A flight with nothing solved draws no timeline and no route.
  EXPECT_EQ(_svg_timeline(std::vector{FlightReport{}}), "");
  EXPECT_EQ(_svg_route(std::vector{FlightReport{}}), "");

  // Two solved events: no histogram. One hovering position: the 10 m minimum span.
  FlightReport f = flight(2, "a");
  // The second event starts out as float. Making both fixed shows that two events are too few for
  // a histogram, whatever their status.
  for (auto& e : f.events) e.status = ppk::FIXED;
  EXPECT_EQ(_svg_accuracy_hist(f.events), "");
  f.base_ecef = Vec3::Zero();
  f.events.resize(1);
  const std::string route = _svg_route(std::vector{f});
  // The scale bar fits the picture: 2 m of the 10 m span, 118.4 px.
  EXPECT_NE(route.find("x2=\"162.4\""), std::string::npos) << route;
  EXPECT_NE(route.find(">2 m<"), std::string::npos) << route;
}

TEST(RouteMap, FramedOnThePhotosWithAFarBaseAsAnArrow) {
  FlightReport f = flight(40, "a");  // photos over about 70 x 40 m
  for (auto& e : f.events) e.status = ppk::FIXED;
  std::vector<double> xs;
  const auto circle_xs = [](const std::string& svg) {
    std::vector<double> v;
    for (auto at = svg.find("<circle cx=\""); at != std::string::npos;
         at = svg.find("<circle cx=\"", at + 1))
      v.push_back(std::stod(svg.substr(at + 12)));
    return v;
  };
  // Base 5.3 km to the south: shown as an arrow with its distance, the photos fill the frame.
  f.base_ecef =
      core::geodetic_to_ecef((39.9 - 5300.0 / 110540.0) * core::DEG2RAD, 32.8 * core::DEG2RAD, 900);
  const std::string far = _svg_route(std::vector{f});
  ASSERT_TRUE(xml_text(far)) << far;
  EXPECT_NE(far.find("class=\"farbase\""), std::string::npos);
  EXPECT_NE(far.find(">5.3 km<"), std::string::npos) << far;
  xs = circle_xs(far);
  // One circle per photo, so the base must not be drawn as a circle.
  ASSERT_EQ(xs.size(), 40u);
  // The photos span about 67 m from west to east. A frame stretched to hold a base 5.3 km away
  // would squeeze them far below 400 px.
  EXPECT_GT(*std::max_element(xs.begin(), xs.end()) - *std::min_element(xs.begin(), xs.end()),
            400.0);
  // A base beside the flight stays on the map as a triangle.
  f.base_ecef = core::geodetic_to_ecef(39.9 * core::DEG2RAD, 32.8 * core::DEG2RAD, 900);
  const std::string near = _svg_route(std::vector{f});
  EXPECT_EQ(near.find("class=\"farbase\""), std::string::npos);
  EXPECT_NE(near.find("<polygon"), std::string::npos);
}

// The y labels of a chart: the text of every "tick" element right-aligned at the plot's left edge.
std::vector<std::string> y_labels(const std::string& svg) {
  std::vector<std::string> out;
  // Includes the closing bracket, so the label starts right after the match. Only this exact
  // attribute order is found.
  const std::string open = "class=\"tick\" text-anchor=\"end\">";
  for (auto at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
    const auto b = at + open.size();
    out.push_back(svg.substr(b, svg.find('<', b) - b));
  }
  return out;
}

TEST(RatioChart, HugeRatiosKeepShortLabelsAndTheThresholdIsDrawn) {
  const std::vector<double> t = {0, 1, 2, 3, 4, 5};
  struct Case {
    std::vector<double> ratio;
    std::string top_label;
  };
  // The axis is logarithmic and ends at the power of ten above the largest ratio: 3.5 gives 10 and
  // 60 gives 100, capped at 10M.
  const Case cases[] = {
      {{2.2e6, 2.1e6, 0.0, 1.2e6, 9e5, 2.2e6}, "10M"},  // a held fix: ratios in the millions
      {{1.1, 2.0, 4.0, 8.0, 25.0, 60.0}, "100"},
      {{1.5, 1.7, 1.9, 2.5, 2.9, 3.5}, "10"},
      {{1e12, 1e12, 1e12, 1e12, 1e12, 1e12}, "10M"},  // beyond the top decade: on the top line
  };
  for (const auto& c : cases) {
    const std::string svg = _ratio_chart(t, c.ratio, 3.0, "threshold 3.0");
    ASSERT_TRUE(xml_text(svg)) << svg;
    const auto labels = y_labels(svg);
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.front(), "1");
    for (const auto& l : labels) EXPECT_LE(l.size(), 4u) << l;
    EXPECT_LE(labels.size(), 6u);
    EXPECT_NE(svg.find("class=\"threshold\""), std::string::npos);
    EXPECT_NE(svg.find("threshold 3.0"), std::string::npos);
    // From 1 to 10M there are eight powers of ten but at most six labels, so some are skipped and
    // the last one written may be 1M.
    if (c.top_label == "10M")
      EXPECT_TRUE(labels.back() == "10M" || labels.back() == "1M");
    else
      EXPECT_EQ(labels.back(), c.top_label);
  }
  // A zero ratio (no search) breaks the line instead of dropping it to the axis.
  const std::string gap = _ratio_chart(t, std::vector<double>{5, 5, 0, 5, 5, 5}, 3.0, "x");
  std::size_t lines = 0;
  for (auto at = gap.find("<polyline"); at != std::string::npos; at = gap.find("<polyline", at + 1))
    ++lines;
  // Epochs 0 to 1 and 3 to 5 form separate lines, unlike _line_chart, which joins the neighbours
  // of a NaN.
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(_ratio_chart(t, std::vector<double>(6, 0.0), 3.0, "x"), "");
}

TEST(RatioChart, ShareBelowTheThresholdCountsSearchedEpochsOnly) {
  // Four epochs have a ratio and two of them, 2 and 1, lie below 3, giving 0.5. Counting the zeros
  // as well would give 4 / 6.
  EXPECT_DOUBLE_EQ(_ratio_share_below(std::vector<double>{0, 0, 5, 2, 9, 1}, 3.0), 0.5);
  // With no searched epoch the share is 0, not the NaN of 0/0.
  EXPECT_DOUBLE_EQ(_ratio_share_below(std::vector<double>{0, kNaN}, 3.0), 0.0);
  EXPECT_DOUBLE_EQ(_ratio_share_below(std::vector<double>{4, 5}, 3.0), 0.0);
}

}  // namespace
}  // namespace corvane::report
