#include "report/rinex_quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/constants.h"
#include "core/error.h"
#include "i18n/translator.h"
#include "rinex/header.h"
#include "support/test_support.h"

namespace corvane::report {
namespace {

namespace fs = std::filesystem;
using rinex::header_line;

// A small RINEX 3.04 observation file written by hand.
struct FileSpec {
  int epochs = 180;
  double step = 1.0;
  int nsat = 30;          // GPS satellites G01.. (and Galileo above 32)
  double snr = 45.0;      // 0: no strength columns at all
  bool interval = true;   // INTERVAL header line
  std::set<int> skip;     // epoch indices left out (gaps)
  std::set<int> lli;      // epoch indices where the first satellite flags loss of lock
  bool dual = true;       // second band present
  double mp_noise = 0.0;  // metres of code noise that alternates in sign
};

FileSpec make(int epochs, const std::function<void(FileSpec&)>& set = {}) {
  FileSpec f;
  f.epochs = epochs;
  if (set) set(f);
  return f;
}

std::string obs_file(const FileSpec& f) {
  std::string types = f.dual ? "C1C L1C C2W L2W" : "C1C L1C";
  int ntypes = f.dual ? 4 : 2;
  if (f.snr > 0) {
    types += " S1C";
    ++ntypes;
  }
  std::string s;
  s += header_line("     3.04           OBSERVATION DATA    G", "RINEX VERSION / TYPE");
  s += header_line("TEST", "MARKER NAME");
  s += header_line(fmt::format("G  {:3d} {}", ntypes, types), "SYS / # / OBS TYPES");
  if (f.interval) s += header_line(fmt::format("{:10.3f}", f.step), "INTERVAL");
  s += header_line("", "END OF HEADER");
  const double l1 = core::wavelength('G', 1), l2 = core::wavelength('G', 2);
  for (int k = 0; k < f.epochs; ++k) {
    if (f.skip.count(k)) continue;
    const double t = k * f.step;
    const int hh = static_cast<int>(t / 3600), mm = static_cast<int>(std::fmod(t, 3600) / 60);
    const double ss = std::fmod(t, 60.0);
    s += fmt::format("> 2024 06 24 {:02d} {:02d}{:11.7f}  0{:3d}\n", 8 + hh, mm, ss, f.nsat);
    for (int i = 1; i <= f.nsat; ++i) {
      const double rho = 2.1e7 + 1e5 * i + 3.0 * k;
      const double noise = (k % 2 ? 1 : -1) * f.mp_noise;
      const char lli = (i == 1 && f.lli.count(k)) ? '1' : ' ';
      s += fmt::format("G{:02d}{:14.3f}  {:14.3f}{} ", i, rho + noise, rho / l1 + 1000 * i, lli);
      if (f.dual) s += fmt::format("{:14.3f}  {:14.3f}  ", rho + noise, rho / l2 + 700 * i);
      if (f.snr > 0) s += fmt::format("{:14.3f}  ", f.snr);
      s += "\n";
    }
  }
  return s;
}

RinexQuality analyze_text(const std::string& text, const std::string& name = "site.24o") {
  // A folder of its own: tests of this file run in parallel processes.
  test::TempDir dir;
  test::write_file(dir / name, text);
  return analyze_rinex(dir / name);
}

// The Turkish texts of the analysis's sentences.
std::vector<std::string> turkish(const std::vector<QualityText>& v) {
  std::vector<std::string> out;
  for (const auto& t : v) out.push_back(t.tr);
  return out;
}

bool has(const std::vector<QualityText>& v, std::string_view text) {
  for (const auto& s : turkish(v))
    if (s.find(text) != std::string::npos) return true;
  return false;
}

TEST(RinexQuality, BucketsAndCombination) {
  EXPECT_EQ(_bucket(8.0, 8, 5, true), 2);
  EXPECT_EQ(_bucket(5.0, 8, 5, true), 1);
  EXPECT_EQ(_bucket(4.9, 8, 5, true), 0);
  EXPECT_EQ(_bucket(4.0, 4, 6, false), 2);
  EXPECT_EQ(_bucket(6.0, 4, 6, false), 1);
  EXPECT_EQ(_bucket(6.1, 4, 6, false), 0);
  EXPECT_EQ(_bucket(std::nullopt, 4, 6, false), std::nullopt);
  EXPECT_EQ(_bucket(std::nan(""), 4, 6, false), std::nullopt);
  const std::vector<std::pair<std::optional<int>, double>> none = {{std::nullopt, 3}};
  EXPECT_DOUBLE_EQ(_combine(none), 0.5);
  const std::vector<std::pair<std::optional<int>, double>> some = {
      {2, 3}, {1, 1}, {std::nullopt, 5}};
  EXPECT_DOUBLE_EQ(_combine(some), 7.0 / 8.0);
}

TEST(RinexQuality, MultipathIsCodeMinusCarrierOnTheLowestBand) {
  const double l1 = core::wavelength('G', 1), l2 = core::wavelength('G', 2);
  const double rho = 2.2e7, iono1 = 3.0, mp = 0.7;
  const double alpha = std::pow(l2 / l1, 2);
  // Code: range + iono + multipath; phase: range - iono (scaled by band) + ambiguity.
  const double n1 = 123456, n2 = -4567;
  const std::vector<rinex::CodedObs> obs = {
      {"C1C", {rho + iono1 + mp, 0, 0}},
      {"L1C", {(rho - iono1) / l1 + n1, 0, 0}},
      {"C2W", {rho + alpha * iono1, 0, 0}},
      {"L2W", {(rho - alpha * iono1) / l2 + n2, 0, 0}},
  };
  const auto v = _try_multipath('G', obs, 0);
  ASSERT_TRUE(v);
  // Constant ambiguity terms remain; the iono-free, geometry-free combination leaves mp + const.
  const double constant = -n1 * l1 - 2.0 / (alpha - 1.0) * (n1 * l1 - n2 * l2);
  EXPECT_NEAR(*v - constant, mp, 1e-6);
  EXPECT_FALSE(_try_multipath('G', std::vector<rinex::CodedObs>(obs.begin(), obs.begin() + 2), 0));
}

TEST(RinexQuality, ThreeMinutesWithoutNavigationIsCappedNotRejected) {
  const auto q = analyze_text(obs_file(make(181)));
  EXPECT_NEAR(q.duration_min, 3.0, 1e-9);
  EXPECT_EQ(q.ppk_verdict, RISKY);
  EXPECT_TRUE(has(q.ppk_reasons, "Kayıt süresi sadece 3.0 dk"));
  EXPECT_TRUE(has(q.rtk_reasons, "PDOP hesaplanamadı (nav dosyası verilmedi)."));
  EXPECT_EQ(q.rtk_verdict, SUITABLE);
  EXPECT_NEAR(q.mean_sats, 30.0, 1e-12);
  EXPECT_DOUBLE_EQ(*q.snr_mean, 45.0);
}

// Two hours of a dual-frequency GPS-only file at 30 s with 9 satellites and a slip every ten
// minutes: a full GPS sky, usable for PPK; the reasons say what limits it, and 0.1 slips a
// minute is not called high.
TEST(RinexQuality, NineGpsSatellitesAreUsableForPpk) {
  const auto q = analyze_text(obs_file(make(240, [](FileSpec& f) {
    f.step = 30.0;
    f.nsat = 9;
    f.snr = 42.0;
    for (int k = 10; k < 240; k += 20) f.lli.insert(k);
  })));
  EXPECT_NEAR(q.slips_per_min, 0.1, 0.01);
  EXPECT_EQ(q.ppk_verdict, SUITABLE);
  EXPECT_TRUE(has(q.ppk_reasons, "Tek uydu sistemi")) << fmt::format("{}", turkish(q.ppk_reasons));
  EXPECT_FALSE(has(q.ppk_reasons, "az;"));
  EXPECT_FALSE(has(q.ppk_reasons, "Kayma oranı"));
  EXPECT_FALSE(has(q.rtk_reasons, "yüksek"));
  // Seven at the weakest moment reads "7'ye", with the right Turkish suffix.
  const auto seven = analyze_text(obs_file(make(600, [](FileSpec& f) { f.nsat = 7; })));
  EXPECT_TRUE(has(seven.rtk_reasons, "7'ye düşüyor"))
      << fmt::format("{}", turkish(seven.rtk_reasons));
  // English reads the bare number.
  ASSERT_FALSE(seven.rtk_reasons.empty());
  EXPECT_NE(seven.rtk_reasons.front().en.find("drops to 7 (between 5 and 8)"), std::string::npos)
      << seven.rtk_reasons.front().en;
}

TEST(RinexQuality, VerdictCaps) {
  struct Case {
    std::string label;
    FileSpec spec;
    std::string_view rtk, ppk;
  };
  const std::vector<Case> cases = {
      {"1.5 minutes", make(91), SUITABLE, UNSUITABLE},
      {"4 satellites", make(1200, [](FileSpec& f) { f.nsat = 4; }), UNSUITABLE, RISKY},
      {"weak strength", make(1200, [](FileSpec& f) { f.snr = 30; }), RISKY, RISKY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto q = analyze_text(obs_file(c.spec));
    EXPECT_EQ(q.rtk_verdict, c.rtk);
    EXPECT_EQ(q.ppk_verdict, c.ppk);
  }
  // PDOP: 9 rejects RTK, 7 caps it (set directly, as no navigation is given here).
  for (const auto& [pdop, expected] :
       std::vector<std::pair<double, std::string_view>>{{9.0, UNSUITABLE}, {7.0, RISKY}}) {
    RinexQuality q = analyze_text(obs_file(make(1200)));
    q.pdop_mean = pdop;
    q.nav_available = true;
    _score(q);
    EXPECT_EQ(q.rtk_verdict, expected) << pdop;
  }
}

TEST(RinexQuality, NoSlipInSixHundredEpochs) {
  const auto q = analyze_text(obs_file(make(600, [](FileSpec& f) { f.nsat = 10; })));
  EXPECT_EQ(q.total_slips, 0);
  EXPECT_FALSE(q.obs_per_slip);
  EXPECT_TRUE(has(q.warnings, "Kayma (cycle-slip) sayısı 0 çıktı"));
  EXPECT_FALSE(has(q.rtk_reasons, "Kayma"));
  const auto slips = analyze_text(obs_file(make(600, [](FileSpec& f) {
    f.nsat = 10;
    f.lli = {10, 11, 300};
  })));
  EXPECT_EQ(slips.total_slips, 3);
  EXPECT_DOUBLE_EQ(*slips.obs_per_slip, 6000.0 / 3);
}

TEST(RinexQuality, CompletenessFromTheHeaderInterval) {
  FileSpec f = make(600, [](FileSpec& x) { x.nsat = 8; });
  for (int k = 100; k < 160; ++k) f.skip.insert(k);  // 540 epochs over 599 s
  const auto q = analyze_text(obs_file(f));
  EXPECT_EQ(q.n_epochs, 540);
  EXPECT_EQ(*q.expected_epochs, 600);
  EXPECT_NEAR(*q.completeness_pct, 90.0, 1e-12);
  EXPECT_EQ(q.gap_count, 1);
  EXPECT_DOUBLE_EQ(q.max_gap_s, 61.0);
  EXPECT_TRUE(has(q.ppk_reasons, "Veri tamlığı %90.0"));
  // Without the header line the interval is the median spacing.
  f.interval = false;
  EXPECT_DOUBLE_EQ(*analyze_text(obs_file(f)).interval_s, 1.0);
}

TEST(RinexQuality, MultipathNeedsThreeValuesPerArcAndThirtySamples) {
  // One satellite, 32 epochs: arcs count residuals from their fourth value on -> 29 samples.
  const auto few = analyze_text(obs_file(make(32, [](FileSpec& f) {
    f.nsat = 1;
    f.mp_noise = 0.2;
  })));
  EXPECT_EQ(few.mp_samples, 29);
  EXPECT_FALSE(few.multipath_rms);
  const auto enough = analyze_text(obs_file(make(33, [](FileSpec& f) {
    f.nsat = 1;
    f.mp_noise = 0.2;
  })));
  EXPECT_EQ(enough.mp_samples, 30);
  ASSERT_TRUE(enough.multipath_rms);
  EXPECT_GT(*enough.multipath_rms, 0.1);
  EXPECT_LT(*enough.multipath_rms, 0.5);
  // Single frequency: no multipath at all.
  const auto single = analyze_text(obs_file(make(100, [](FileSpec& f) {
    f.nsat = 5;
    f.dual = false;
  })));
  EXPECT_EQ(single.mp_samples, 0);
}

TEST(RinexQuality, NoStrengthIsAbsentNeverZeroOverZero) {
  const auto q = analyze_text(obs_file(make(60, [](FileSpec& f) {
    f.nsat = 9;
    f.snr = 0;
  })));
  EXPECT_FALSE(q.snr_available);
  EXPECT_FALSE(q.snr_mean);
  EXPECT_FALSE(q.snr_median);
  EXPECT_TRUE(has(q.rtk_reasons, "SNR verisi yok"));
  EXPECT_TRUE(has(q.warnings, "Dosyada SNR (S1C/S2W vb.) gözlemi yok"));
  test::TempDir dir;
  const auto path = build_rinex_report(q, dir / "r.html", i18n::Translator("tr"));
  const std::string html = test::read_file(path);
  EXPECT_NE(html.find("Dosyada SNR gözlemi yok."), std::string::npos);
  EXPECT_EQ(html.find("nan"), std::string::npos);
  EXPECT_EQ(html.find("inf"), std::string::npos);
}

TEST(RinexQuality, FileWithoutEpochsAndUnreadableFiles) {
  const auto q = analyze_text(obs_file(make(0)));
  EXPECT_EQ(q.rtk_verdict, UNSUITABLE);
  EXPECT_EQ(q.ppk_verdict, UNSUITABLE);
  EXPECT_EQ(turkish(q.ppk_reasons), std::vector<std::string>{"Dosyada geçerli GNSS gözlemi yok."});
  EXPECT_EQ(q.ppk_reasons.front().en, "The file holds no valid GNSS observation.");
  EXPECT_DOUBLE_EQ(q.ppk_score, 0.5);
  EXPECT_TRUE(has(q.warnings, "Dosyada okunabilir epok bulunamadı."));
  EXPECT_THROW(analyze_rinex("/nonexistent/site.24o"), corvane::Error);
  EXPECT_THROW(analyze_text("not a rinex file\n"), corvane::Error);
}

TEST(RinexQuality, ReportNamesNeverOverwriteAnEarlierReport) {
  test::TempDir dir;
  const std::string text = obs_file(make(30, [](FileSpec& f) { f.nsat = 6; }));
  test::write_file(dir / "SITE.24O", text);
  test::write_file(dir / "SITE.rnx", text);
  const i18n::Translator tr("tr");
  std::vector<fs::path> written;
  for (const char* name : {"SITE.24O", "SITE.rnx", "SITE.24O"}) {
    const auto q = analyze_rinex(dir / name);
    written.push_back(build_rinex_report(q, rinex_report_path(dir / name), tr));
  }
  EXPECT_EQ(written[0].filename(), "SITE_RINEX_Analizi.html");
  EXPECT_EQ(written[1].filename(), "SITE_RINEX_Analizi_2.html");
  EXPECT_EQ(written[2].filename(), "SITE_RINEX_Analizi_3.html");
  // Into another folder when one is given.
  test::TempDir out;
  EXPECT_EQ(rinex_report_path(dir / "SITE.24O", out.path()),
            out.path() / "SITE_RINEX_Analizi.html");
}

// Every sentence, label and unit of the report in the translator's language: a short, weak file
// without navigation data brings out most of the sentences, and the English report holds none of
// the Turkish ones.
TEST(RinexQuality, ReportFollowsTheTranslatorsLanguage) {
  const auto weak = analyze_text(obs_file(make(150, [](FileSpec& f) {
    f.nsat = 4;
    f.snr = 33.0;
    for (int k = 5; k < 150; k += 4) f.lli.insert(k);
  })));
  const auto quiet = analyze_text(obs_file(make(700, [](FileSpec& f) {
    f.snr = 0.0;
    f.interval = false;
  })));
  ASSERT_FALSE(weak.rtk_reasons.empty());
  ASSERT_FALSE(quiet.warnings.empty());
  test::TempDir dir;
  for (const RinexQuality* q : {&weak, &quiet}) {
    const std::string en =
        test::read_file(build_rinex_report(*q, dir / "en.html", i18n::Translator("en")));
    EXPECT_EQ(test::turkish_catalogue_keys_in(en), std::vector<std::string>{});
    EXPECT_FALSE(test::has_turkish_letters(en));
    EXPECT_NE(en.find("RINEX Data Quality Analysis"), std::string::npos);
    EXPECT_NE(en.find(" min"), std::string::npos);
    for (const auto& r : q->rtk_reasons) EXPECT_NE(en.find(r.en), std::string::npos) << r.en;
    for (const auto& w : q->warnings) EXPECT_NE(en.find(w.en), std::string::npos) << w.en;
    fs::remove(dir / "en.html");
  }
  // The Turkish report keeps its own words.
  const std::string tr =
      test::read_file(build_rinex_report(weak, dir / "tr.html", i18n::Translator("tr")));
  EXPECT_NE(tr.find("RINEX Veri Kalite Analizi"), std::string::npos);
  EXPECT_NE(tr.find("UYGUN DEĞ"), std::string::npos);
  EXPECT_NE(tr.find(" dk"), std::string::npos);
}

TEST(RinexQuality, LongFilesGiveThinnedChartSeries) {
  const auto q = analyze_text(obs_file(make(6000, [](FileSpec& f) { f.nsat = 4; })));
  test::TempDir dir;
  const std::string html =
      test::read_file(build_rinex_report(q, dir / "r.html", i18n::Translator("tr")));
  // The strength chart's mean line: every second epoch of 6000.
  const auto at = html.find("<polyline points=\"");
  ASSERT_NE(at, std::string::npos);
  const auto end = html.find('"', at + 18);
  const std::string pts = html.substr(at + 18, end - at - 18);
  EXPECT_EQ(std::count(pts.begin(), pts.end(), ','), 3000);
}

}  // namespace
}  // namespace corvane::report
