// Diagnostics of the real static short baseline, checked against what the files' own text says.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <fstream>
#include <map>
#include <string>

#include "core/constants.h"
#include "ppk/engine.h"
#include "ppk/passes.h"
#include "report/charts.h"
#include "report/diagnostics.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "support/test_support.h"

namespace corvane::report {
namespace {

namespace fs = std::filesystem;
using core::Vec3;

// Checks the diagnostics collector on a recorded static baseline against figures gained by a
// second route. raw_counts scans the observation text itself, so satellite counts and slips do not
// lean on the reader, while expect_band_strengths recomputes the band means from the decoded
// epochs and thus checks only the averaging. data loads the files once and both tests share that
// constant set. The rover test solves the baseline forwards and backwards and merges the passes
// before collecting; the base test makes up its samples at the known position.
Vec3 read_position(const fs::path& p) {
  std::ifstream in(p);
  double lat = 0, lon = 0, h = 0;
  in >> lat >> lon >> h;
  return core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD, h);
}

// What the text of a RINEX 3 file says, read line by line without the reader: satellites per
// system in every epoch, and satellite-epochs with a loss-of-lock digit whose bit 0 is set.
struct RawCounts {
  std::vector<std::map<char, int>> per_epoch;
  int lli_sat_epochs = 0;
};
// The first character of a body line decides: '>' opens an epoch, and a non-empty line of another
// kind counts as one satellite of the system with that letter. An epoch line must come before the
// first satellite line, since back() needs an entry.
RawCounts raw_counts(const fs::path& p) {
  RawCounts r;
  std::ifstream in(p);
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    // Without this a blank line of a CRLF file would still hold '\r', pass the empty test and be
    // counted as a satellite.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!body) {
      body = line.find("END OF HEADER") != std::string::npos;
      continue;
    }
    if (line.empty()) continue;
    if (line[0] == '>') {
      r.per_epoch.emplace_back();
      continue;
    }
    ++r.per_epoch.back()[line[0]];
    bool lli = false;
    // After the three-character satellite name come 16-column fields: 14 of value, the
    // loss-of-lock digit, then the strength digit. The wanted digits so stand at index 17, 33, 49
    // and on; a line cut short just ends the loop. A 3 counts because it is odd, a 2 or a blank
    // does not.
    for (std::size_t col = 3 + 14; col < line.size(); col += 16)
      if (line[col] >= '1' && line[col] <= '9' && ((line[col] - '0') & 1)) lli = true;
    if (lli) ++r.lli_sat_epochs;
  }
  return r;
}

struct Set {
  rinex::NavData nav;
  std::vector<rinex::EpochObs> rover, base;
  Vec3 base_pos;
  RawCounts rover_raw, base_raw;
};

// The static is filled on the first call, so only that call's directory is read and a later one is
// ignored.
const Set& data(const fs::path& dir) {
  static const Set s = [&] {
    Set x;
    const fs::path set = dir / "static_short_baseline";
    x.nav = rinex::read_nav(set / "base.nav");
    x.rover = rinex::read_all_epochs(set / "rover.obs");
    x.base = rinex::read_all_epochs(set / "base.obs");
    x.base_pos = read_position(set / "base_position.txt");
    x.rover_raw = raw_counts(set / "rover.obs");
    x.base_raw = raw_counts(set / "base.obs");
    return x;
  }();
  return s;
}

// Every band's mean lies within the file's own strength values of that band, and equals the
// mean of those values.
void expect_band_strengths(const Diagnostics& d, const std::vector<rinex::EpochObs>& epochs,
                           std::string_view systems) {
  std::map<std::pair<char, char>, std::pair<double, int>> sums;
  std::map<std::pair<char, char>, std::pair<double, double>> range;
  for (const auto& ep : epochs)
    for (const auto& s : ep.sats) {
      if (systems.find(s.sat.system()) == std::string_view::npos) continue;
      for (const auto& co : ep.obs(s)) {
        if (co.code.type() != 'S' || co.obs.value <= 0) continue;
        const auto key = std::make_pair(s.sat.system(), co.code.band());
        auto& [sum, n] = sums[key];
        // try_emplace starts both ends at the band's first value; from a zeroed pair the minimum
        // would stay at 0.
        auto [it, fresh] = range.try_emplace(key, co.obs.value, co.obs.value);
        it->second.first = std::min(it->second.first, co.obs.value);
        it->second.second = std::max(it->second.second, co.obs.value);
        sum += co.obs.value;
        ++n;
      }
    }
  // Equal sizes catch a missing band, the key lookup below an unexpected one.
  ASSERT_EQ(d.snr_by_band.size(), sums.size());
  for (const auto& b : d.snr_by_band) {
    const auto key = std::make_pair(b.sys, b.band);
    SCOPED_TRACE(std::string(1, b.sys) + b.band);
    ASSERT_TRUE(sums.count(key));
    EXPECT_GE(b.mean(), range[key].first);
    EXPECT_LE(b.mean(), range[key].second);
    EXPECT_NEAR(b.mean(), sums[key].first / sums[key].second, 1e-9);
    EXPECT_EQ(b.n, sums[key].second);
  }
}

// A system outside `systems` is expected at 0 even where the file has it, and at() needs a series
// for every system of kSysOrder, observed or not.
void expect_counts_match(const Diagnostics& d, const RawCounts& raw, std::string_view systems) {
  ASSERT_EQ(d.t_rel.size(), raw.per_epoch.size());  // 301 epochs: no thinning
  for (std::size_t k = 0; k < raw.per_epoch.size(); ++k) {
    int total = 0;
    for (char sys : kSysOrder) {
      const auto it = raw.per_epoch[k].find(sys);
      const int expected =
          systems.find(sys) != std::string_view::npos && it != raw.per_epoch[k].end() ? it->second
                                                                                      : 0;
      EXPECT_EQ(d.nsat_by_sys.at(sys)[k], expected) << "epoch " << k << " system " << sys;
      total += expected;
    }
    EXPECT_EQ(d.nsat_total[k], total) << "epoch " << k;
  }
}

TEST(DiagnosticsRealData, RoverOfTheStaticShortBaseline) {
  CORVANE_REQUIRE_REALDATA(dir);
  const Set& s = data(dir);
  ppk::PPKEngine engine(s.nav, s.base_pos);
  auto [fwd, bwd] = engine._run_forward_backward_sequential(s.rover, s.base, 1.0);
  const auto merged = ppk::_merge_passes(fwd, bwd, s.base_pos);
  const auto samples = solution_samples(
      merged, [](const ppk::SolutionEpoch& e) { return ppk::status_name(e.status); });
  const std::string systems = "GRECJ";
  const Diagnostics d = collect_diagnostics(s.rover, samples, s.nav, s.base_pos, systems);

  expect_counts_match(d, s.rover_raw, systems);
  expect_band_strengths(d, s.rover, systems);
  // The receiver itself flags loss of lock on G07 and E09 a few times; nothing else slips.
  EXPECT_EQ(d.total_slips, s.rover_raw.lli_sat_epochs);
  for (const auto* st : d.sat_list())
    if (st->sat != "G07" && st->sat != "E09") {
      EXPECT_EQ(st->slips, 0) << st->sat;
    }
  // 301 epochs one second apart span 300 s, which is 5.0 minutes.
  EXPECT_NEAR(d.duration_min, 5.0, 1e-9);
  EXPECT_DOUBLE_EQ(*d.interval_s, 1.0);
  EXPECT_DOUBLE_EQ(*d.completeness_pct, 100.0);
  EXPECT_EQ(d.gap_count, 0);
  // Sky samples: every satellite with a navigation record is above the horizon somewhere.
  int sampled = 0;
  for (const auto* st : d.sat_list()) {
    if (st->samples.empty()) continue;
    ++sampled;
    EXPECT_GT(st->el_max, 0.0);
    EXPECT_LE(st->el_max, 90.0);
  }
  // Keeps the loop above from passing with hardly a satellite sampled.
  EXPECT_GT(sampled, 20);
  EXPECT_GT(d.mean_snr_overall, 30.0);
  EXPECT_LT(d.mean_snr_overall, 60.0);
  // A static receiver 1 m from the base: the receiver position's height stays near the base's.
  for (std::size_t k = 0; k < d.agl.size(); ++k)
    if (d.status[k] == "fixed") {
      EXPECT_NEAR(d.agl[k], 0.0, 0.1);
    }

  for (const std::string& svg :
       {_area_stack(d, systems), _sat_pie(d), _snr_heatmap(d), _skyplot(d),
        _line_chart(d.t_rel, std::vector<LineSeries>{{d.pdop, "#7c3aed", "PDOP"}})}) {
    ASSERT_FALSE(svg.empty());
    // Without a recover option libxml2 gives null for text that is not well formed, and xmlFreeDoc
    // accepts null, so the check before it need not be fatal.
    xmlDoc* doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "c.svg", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(doc, nullptr);
    xmlFreeDoc(doc);
  }
}

TEST(DiagnosticsRealData, BaseOfTheStaticShortBaseline) {
  CORVANE_REQUIRE_REALDATA(dir);
  const Set& s = data(dir);
  // The base has no solution of its own: its epochs at the surveyed position.
  std::vector<SolutionSample> samples;
  // One sample an epoch, at the epoch's own time and on the base itself; that is why the heights
  // below must vanish to 1e-9.
  for (const auto& ep : s.base) {
    SolutionSample x;
    x.time = ep.time;
    x.position = s.base_pos;
    x.status = "single";
    samples.push_back(x);
  }
  const std::string systems = "GRECJ";
  const Diagnostics d = collect_diagnostics(s.base, samples, s.nav, s.base_pos, systems);
  expect_counts_match(d, s.base_raw, systems);
  expect_band_strengths(d, s.base, systems);
  EXPECT_EQ(d.total_slips, s.base_raw.lli_sat_epochs);
  for (const auto& a : d.agl) EXPECT_NEAR(a, 0.0, 1e-9);
}

}  // namespace
}  // namespace corvane::report
