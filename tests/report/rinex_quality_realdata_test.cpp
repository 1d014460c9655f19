// Verdicts on the shared recordings, on a copy cut to two minutes and on a single-frequency copy.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "i18n/translator.h"
#include "report/rinex_quality.h"
#include "rinex/header.h"
#include "support/test_support.h"

namespace corvane::report {
namespace {

namespace fs = std::filesystem;

// Strips one trailing CR per line, so CR LF recordings are cut at the same columns as LF ones. A
// file that does not open gives an empty vector, not an error.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Puts a newline after the last line too; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The first `epochs` epochs of a RINEX 3 file.
std::string cut_epochs(const fs::path& p, int epochs) {
  std::vector<std::string> out;
  int seen = 0;
  for (const auto& l : lines_of(p)) {
    // Only lines starting with '>' advance the counter, so header and data lines pass freely. With
    // epochs = 120 the loop stops at the 121st '>' line before storing it, and the 120th epoch
    // keeps all its satellites.
    if (!l.empty() && l[0] == '>' && ++seen > epochs) break;
    out.push_back(l);
  }
  return join(out);
}

// A RINEX 3 file reduced to the first band of every system: the observation types after the
// first band's four (and the receiver channel "X1" in front) are removed from the header and
// from every data line; phase-shift lines go with them.
std::string first_band_only(const fs::path& p) {
  const auto lines = lines_of(p);
  std::vector<std::string> out;
  std::map<char, int> keep;  // fields kept per system
  bool body = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // Header labels start at column 60; shorter lines get an empty label and match none of the
    // tests below.
    const std::string label = l.size() > 60 ? l.substr(60) : "";
    if (!body && label.rfind("SYS / # / OBS TYPES", 0) == 0) {
      if (l[0] == ' ') continue;  // continuation line, rebuilt below
      // The count is read only to step over it: the names are taken until the text runs out, and
      // the continuation lines then add theirs.
      std::istringstream in(l.substr(1, 59));
      int n = 0;
      in >> n;
      std::vector<std::string> types;
      std::string t;
      while (in >> t) types.push_back(t);
      for (std::size_t j = i + 1; j < lines.size() && lines[j][0] == ' ' &&
                                  lines[j].substr(60).rfind("SYS / # / OBS TYPES", 0) == 0;
           ++j) {
        std::istringstream more(lines[j].substr(0, 60));
        while (more >> t) types.push_back(t);
      }
      std::vector<std::string> kept;
      // Zero means no band chosen yet; the first type that is not an X type sets it. A list X1 C1C
      // L1C D1C S1C C2W keeps five entries and stops at C2W.
      char band = 0;
      for (const auto& ty : types) {
        if (ty[0] == 'X') {
          kept.push_back(ty);
          continue;
        }
        if (!band) band = ty[1];
        if (ty[1] != band) break;
        kept.push_back(ty);
      }
      keep[l[0]] = static_cast<int>(kept.size());
      std::string content = fmt::format("{}  {:3d}", l[0], kept.size());
      for (const auto& ty : kept) content += fmt::format(" {:<3}", ty);
      // header_line ends its text with a newline and join adds one as well; without the trimming a
      // blank line would land in the header.
      std::string line = rinex::header_line(content, "SYS / # / OBS TYPES");
      while (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
      continue;
    }
    if (!body && label.rfind("SYS / PHASE SHIFT", 0) == 0) continue;
    if (!body) {
      // The END OF HEADER line is itself still copied here; only the lines after it reach the
      // field cutting.
      body = label.rfind("END OF HEADER", 0) == 0;
      out.push_back(l);
      continue;
    }
    if (l.empty() || l[0] == '>' || !keep.count(l[0])) {
      out.push_back(l);
      continue;
    }
    // A data line is a three-character satellite name followed by 16-character fields, so five
    // kept types leave 3 + 16 * 5 = 83 characters. Lines that end earlier keep their length.
    out.push_back(l.substr(0, std::min(l.size(), 3 + 16 * static_cast<std::size_t>(keep[l[0]]))));
  }
  return join(out);
}

void expect_clean_report(const RinexQuality& q) {
  test::TempDir dir;
  const auto path = build_rinex_report(q, dir / "r.html", i18n::Translator("tr"));
  const std::string html = test::read_file(path);
  // The infinity patterns carry a tag bracket or a sign because a bare "inf" would also match
  // ordinary words such as "info".
  for (const char* bad : {"nan", "NaN", ">inf", "inf<", "-inf"})
    EXPECT_EQ(html.find(bad), std::string::npos) << bad;
  // Self-contained: nothing for a browser to fetch.
  for (const char* ref : {"src=\"http", "href=", "url(", "@import", "<link", "<script"})
    EXPECT_EQ(html.find(ref), std::string::npos) << ref;
}

TEST(RinexQualityRealData, StaticShortBaselineIsSuitable) {
  CORVANE_REQUIRE_REALDATA(dir);
  const fs::path set = dir / "static_short_baseline";
  for (const char* name : {"rover.obs", "base.obs"}) {
    SCOPED_TRACE(name);
    const auto navs = rinex_nav_candidates(set / name);
    // The rover has to find base.nav as well, so the search cannot depend on equal file stems.
    // ASSERT stops here because the PDOP checks below need this navigation file.
    ASSERT_EQ(navs, std::vector<fs::path>{set / "base.nav"});
    const auto q = analyze_rinex(set / name, navs);
    EXPECT_EQ(q.ppk_verdict, SUITABLE);
    EXPECT_EQ(q.rtk_verdict, SUITABLE);
    EXPECT_EQ(q.n_epochs, 301);
    EXPECT_DOUBLE_EQ(*q.completeness_pct, 100.0);
    EXPECT_TRUE(q.nav_available);
    EXPECT_GT(q.dop_samples, 5);
    EXPECT_LT(*q.pdop_mean, 2.0);
    EXPECT_TRUE(q.multipath_rms);
    EXPECT_GT(*q.snr_mean, 40.0);
    expect_clean_report(q);
  }
}

TEST(RinexQualityRealData, MediumBaselineVersion2GetsAVerdictWithoutNaN) {
  CORVANE_REQUIRE_REALDATA(dir);
  const fs::path set = dir / "medium_baseline";
  for (const char* name : {"07590920.05o", "30400920.05o"}) {
    SCOPED_TRACE(name);
    const auto navs = rinex_nav_candidates(set / name);
    EXPECT_EQ(navs.size(), 2u);
    const auto q = analyze_rinex(set / name, navs);
    EXPECT_FALSE(q.rtk_verdict.empty());
    EXPECT_FALSE(q.ppk_verdict.empty());
    EXPECT_FALSE(q.snr_mean);  // L1 C1 L2 P2 only: no strength at all
    EXPECT_DOUBLE_EQ(*q.interval_s, 30.0);
    // PDOP needs satellite positions, so a value here shows that the navigation candidates were
    // really used.
    EXPECT_TRUE(q.pdop_mean);
    EXPECT_TRUE(std::isfinite(q.rtk_score) && std::isfinite(q.ppk_score));
    expect_clean_report(q);
  }
}

TEST(RinexQualityRealData, TwoMinuteCutIsUnsuitableForPpk) {
  CORVANE_REQUIRE_REALDATA(dir);
  test::TempDir tmp;
  test::write_file(tmp / "short.obs", cut_epochs(dir / "static_short_baseline/rover.obs", 120));
  const auto q = analyze_rinex(tmp / "short.obs", {dir / "static_short_baseline/base.nav"});
  EXPECT_EQ(q.n_epochs, 120);
  // 120 epochs one second apart span 119 s, or 1.98 minutes: below the limit of 2, yet printed as
  // 2.0 in the sentence checked below.
  EXPECT_LT(q.duration_min, 2.0);
  EXPECT_EQ(q.ppk_verdict, UNSUITABLE);
  // The index ties the test to the order of the reasons: the duration sentence has to come second.
  EXPECT_NE(q.ppk_reasons[1].tr.find("Kayıt süresi sadece 2.0 dk"), std::string::npos)
      << q.ppk_reasons[1].tr;
  expect_clean_report(q);
}

TEST(RinexQualityRealData, SingleFrequencyCopyLosesItsMultipathMetric) {
  CORVANE_REQUIRE_REALDATA(dir);
  test::TempDir tmp;
  test::write_file(tmp / "l1.obs", first_band_only(dir / "static_short_baseline/rover.obs"));
  // The uncut recording serves only as the reference for the satellite count: cutting fields must
  // not lose a satellite.
  const auto full = analyze_rinex(dir / "static_short_baseline/rover.obs");
  const auto q = analyze_rinex(tmp / "l1.obs", {dir / "static_short_baseline/base.nav"});
  EXPECT_EQ(q.n_epochs, 301);
  EXPECT_EQ(q.distinct_sats, full.distinct_sats);
  // The multipath combination needs code and phase on two bands, so one band gives no sample and
  // the RMS stays unset.
  EXPECT_EQ(q.mp_samples, 0);
  EXPECT_FALSE(q.multipath_rms);
  // The scoring rules have no frequency criterion: a 5-minute single-frequency recording with
  // many strong satellites is still rated on satellites, strength, slips, completeness and
  // duration only.
  EXPECT_EQ(q.ppk_verdict, SUITABLE);
  expect_clean_report(q);
}

}  // namespace
}  // namespace corvane::report
