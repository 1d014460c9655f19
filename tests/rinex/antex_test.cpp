// ANTEX calibrations: antenna keys, block parsing rules, gzip detection, PCV interpolation, range
// corrections and the default-table loading rule.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <zlib.h>

#include "core/error.h"
#include "core/frames.h"
#include "core/log.h"
#include "rinex/antex.h"
#include "rinex/header.h"
#include "support/test_support.h"

namespace corvane::rinex {
namespace {

using core::DEG2RAD;

// ANTEX lines have the RINEX header layout.
std::string L(const std::string& content, const std::string& label) {
  return header_line(content, label);
}

// Pads or cuts the type and the serial to 20 characters each, so the satellite code starts at
// column 40. Receiver blocks leave that field blank.
std::string type_line(const std::string& type20, const std::string& serial20,
                      const std::string& satcode = "") {
  std::string s = type20;
  s.resize(20, ' ');
  std::string ser = serial20;
  ser.resize(20, ' ');
  return L(s + ser + satcode, "TYPE / SERIAL NO");
}

// A receiver block; `extra` goes between the zenith grid and the frequencies.
std::string receiver_block(const std::string& type20, const std::string& serial,
                           const std::string& freqs) {
  // The frequency count is fixed at 2 whatever freqs holds. The TRM59800.00 block of sample_table
  // passes three and all of them are expected back, so the parser must not stop at the stated
  // number.
  return L("", "START OF ANTENNA") + type_line(type20, serial) +
         L("FIELD               Test                    3    01-JAN-24", "METH / BY / # / DATE") +
         L("     0.0", "DAZI") + L("     0.0  90.0   5.0", "ZEN1 / ZEN2 / DZEN") +
         L("     2", "# OF FREQUENCIES") + freqs + L("", "END OF ANTENNA");
}

std::string freq_block(const std::string& code, const std::string& neu, const std::string& noazi) {
  // The RMS section repeats the NORTH / EAST / UP label and the NOAZI tag of the real one. A
  // parser that did not track which section it is in would replace the offsets with 0.10 mm and
  // the pattern with 9.99 mm.
  return L("   " + code, "START OF FREQUENCY") + L(neu, "NORTH / EAST / UP") + "   NOAZI" + noazi +
         "\n" + "     0.0" + noazi + "\n" +  // azimuth row: ignored
         L("   " + code, "END OF FREQUENCY") + L("   " + code, "START OF FREQ RMS") +
         L("      0.10      0.10      0.10", "NORTH / EAST / UP") + "   NOAZI    9.99    9.99\n" +
         L("   " + code, "END OF FREQ RMS");
}

// 19 NOAZI values 0, -1, -2, ... -18 mm (zenith 0 to 90 in 5 degree steps).
std::string noazi_ramp() {
  std::string s;
  for (int i = 0; i < 19; ++i) {
    char buf[16];
    // Values sit in columns eight characters wide. The first one prints as -0.00, which compares
    // equal to zero after parsing.
    std::snprintf(buf, sizeof buf, "%8.2f", -1.0 * i);
    s += buf;
  }
  return s;
}

// Each file is parsed on its own, so the supplement in the loading test starts with this header
// too.
std::string header() {
  return L("     1.4            M", "ANTEX VERSION / SYST") + L("A", "PCV TYPE / REFANT") +
         L("a test table", "COMMENT") + L("", "END OF HEADER");
}

// Seven blocks of which three types survive: TRM59800.00, LEIAR25.R3 and ASH701945E_M. Several
// tests below expect a size of 3, and the supplement test expects 4, so a new receiver type here
// changes those numbers.
std::string sample_table() {
  const std::string sat =
      L("", "START OF ANTENNA") + type_line("BLOCK IIF", "G01", "G063      2011-036A") +
      freq_block("G01", "    279.00      0.00   2319.50", noazi_ramp()) + L("", "END OF ANTENNA");
  const std::string trm = receiver_block(
      "TRM59800.00     NONE", "",
      freq_block("G01", "      1.00      2.00     60.00", noazi_ramp()) +
          freq_block("G02", "     -1.00      0.50     57.00", "    0.00    1.00    2.00") +
          // PCV but no PCO for E05: no correction on that band.
          L("   E05", "START OF FREQUENCY") + "   NOAZI    5.00    5.00\n" +
          L("   E05", "END OF FREQUENCY"));
  // Individual calibration first, then the type mean: the type mean wins.
  const std::string lei_ind =
      receiver_block("LEIAR25.R3      LEIT", "12345",
                     freq_block("G01", "      9.00      9.00     99.00", "    1.00    1.00"));
  // The up offset tells the two blocks apart: 155 mm here against 99 mm in the individual
  // calibration.
  const std::string lei_mean =
      receiver_block("LEIAR25.R3      LEIT", "",
                     freq_block("G01", "      0.50      0.50    155.00", "    0.00    0.00"));
  // Type mean first, then an individual one: the type mean stays.
  const std::string ash_mean =
      receiver_block("ASH701945E_M    SCIS", "",
                     freq_block("G01", "      0.00      0.00     90.00", "    0.00    0.00"));
  // Its 11 mm must not show up in the result, where the type mean's 90 mm is expected.
  const std::string ash_ind =
      receiver_block("ASH701945E_M    SCIS", "999",
                     freq_block("G01", "      0.00      0.00     11.00", "    0.00    0.00"));
  // A block without a type record is dropped.
  const std::string no_type = L("", "START OF ANTENNA") + L("   G01", "START OF FREQUENCY") +
                              L("      1.00      1.00      1.00", "NORTH / EAST / UP") +
                              L("   G01", "END OF FREQUENCY") + L("", "END OF ANTENNA");
  // The order is part of the test: the individual LEIAR25.R3 block precedes its type mean, while
  // the ASH701945E_M pair comes the other way round.
  return header() + sat + trm + lei_ind + lei_mean + ash_mean + ash_ind + no_type;
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void write_gzip(const std::filesystem::path& p, const std::string& text) {
  gzFile f = gzopen(p.string().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // gzwrite returns the number of uncompressed bytes taken, or 0 on error, so it is compared with
  // the text size and not with the file size.
  ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  gzclose(f);
}

// Collects what the module logs.
struct LogCapture {
  // Declared before the sink, which keeps a reference to it: members are destroyed in reverse
  // order, so the stream outlives this struct's hold on the sink.
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink =
      std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  std::shared_ptr<spdlog::logger> log = core::logger("rinex.antex");
  LogCapture() {
    // Only the bare message is written, without time or level, so the tests can search for plain
    // text.
    sink->set_pattern("%v");
    log->sinks().push_back(sink);
  }
  // Removes the last sink in the list, which is this one only if captures end in reverse order of
  // their creation and nobody else adds a sink meanwhile. A sink left behind would write to a
  // destroyed stream.
  ~LogCapture() { log->sinks().pop_back(); }
  std::string text() {
    log->flush();
    return out.str();
  }
};

TEST(Antex, AntennaKeys) {
  const std::string trm = "TRM59800.00     NONE";
  // A key is 20 characters: 16 for the model and 4 for the radome, both padded with blanks. "MY
  // ANT XY" becomes "MY ANT" filled up to 16 and "XY" filled up to 4; without a radome the last
  // four are NONE.
  const std::pair<std::string, std::string> cases[] = {
      {"TRM59800.00     NONE", trm},
      {"TRM59800.00 NONE", trm},
      {"TRM59800.00", trm},
      {"trm59800.00     none\r\n", trm},
      {"TRM59800.00         ", trm},  // blank radome columns
      {"LEIAR25.R3 LEIT", "LEIAR25.R3      LEIT"},
      {"ABC 12345", "ABC 12345       NONE"},  // a number is no radome
      {"MY ANT XY", "MY ANT          XY  "},
      {"A-VERY-LONG-MODEL-NAME-XYZ", "A-VERY-LONG-MODEL-NA"},  // columns 17-20 are the radome
  };
  for (const auto& [raw, want] : cases) {
    const std::string k = normalize_antenna_key(raw);
    EXPECT_EQ(k, want) << "'" << raw << "'";
    EXPECT_EQ(k.size(), 20u);
  }
}

TEST(Antex, ParsesReceiverBlocksAndPrefersTypeMeans) {
  test::TempDir dir;
  test::write_file(dir / "t.atx", sample_table());
  const AntexTable t = parse_antex(dir / "t.atx");
  EXPECT_EQ(t.size(), 3u);  // satellite and untyped blocks left out
  EXPECT_EQ(t.lookup("BLOCK IIF"), nullptr);

  const AntennaCal* trm = t.lookup("TRM59800.00 NONE");
  ASSERT_NE(trm, nullptr);
  EXPECT_EQ(trm->key, "TRM59800.00     NONE");
  EXPECT_TRUE(t.type_mean.at(trm->key));
  ASSERT_EQ(trm->pco.count("G01"), 1u);
  // The table gives millimetres and the calibration holds metres, with north, east and up in x, y
  // and z: 1.00, 2.00 and 60.00 become 0.001, 0.002 and 0.060.
  EXPECT_NEAR(trm->pco.at("G01").x(), 0.001, 1e-15);
  EXPECT_NEAR(trm->pco.at("G01").y(), 0.002, 1e-15);
  EXPECT_NEAR(trm->pco.at("G01").z(), 0.060, 1e-15);
  ASSERT_EQ(trm->pcv_noazi.at("G01").size(), 19u);  // the RMS section did not overwrite it
  // Index 18 is zenith 18 * 5 = 90 degrees, the last value of the ramp.
  EXPECT_NEAR(trm->pcv_noazi.at("G01")[18], -0.018, 1e-15);
  EXPECT_EQ(trm->pco.count("E05"), 0u);
  EXPECT_EQ(trm->pcv_noazi.at("E05").size(), 2u);

  const AntennaCal* lei = t.lookup("LEIAR25.R3 LEIT");
  ASSERT_NE(lei, nullptr);
  EXPECT_NEAR(lei->pco.at("G01").z(), 0.155, 1e-15);
  EXPECT_TRUE(t.type_mean.at(lei->key));
  const AntennaCal* ash = t.lookup("ASH701945E_M    SCIS");
  ASSERT_NE(ash, nullptr);
  EXPECT_NEAR(ash->pco.at("G01").z(), 0.090, 1e-15);
}

TEST(Antex, GzipIsDetectedByContentNotName) {
  test::TempDir dir;
  // Name and content disagree on purpose: gzip data without a .gz ending here, and plain text
  // under a .gz name in the next file.
  write_gzip(dir / "plainname.atx", sample_table());
  test::write_file(dir / "fake.atx.gz", sample_table());
  // CR LF line ends are read the same way.
  std::string crlf;
  for (char c : sample_table()) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
  test::write_file(dir / "crlf.atx", crlf);
  for (const char* name : {"plainname.atx", "fake.atx.gz", "crlf.atx"}) {
    const AntexTable t = parse_antex(dir / name);
    EXPECT_EQ(t.size(), 3u) << name;
    ASSERT_NE(t.lookup("TRM59800.00"), nullptr) << name;
  }
}

TEST(Antex, UnreadableFilesThrow) {
  test::TempDir dir;
  EXPECT_THROW(parse_antex(dir / "missing.atx"), Error);
  // gzip magic followed by garbage, and a gzip stream cut short.
  test::write_file(dir / "bad.atx", std::string("\x1f\x8b\x08\x00garbage-bytes-here", 22));
  // The length of 22 given above counts the zero byte inside the literal; without it the string
  // would end after three bytes.
  EXPECT_THROW(parse_antex(dir / "bad.atx"), Error);
  write_gzip(dir / "whole.gz", sample_table());
  const std::string whole = test::read_file(dir / "whole.gz");
  // Half a stream begins correctly, so the damage shows only when the data runs out. The parser
  // has to throw then and not return the blocks read so far.
  test::write_file(dir / "cut.atx", whole.substr(0, whole.size() / 2));
  EXPECT_THROW(parse_antex(dir / "cut.atx"), Error);
}

TEST(Antex, PcvInterpolation) {
  // Filled by hand with the default zen1 and dzen, which these expectations need to be 0 and 5
  // degrees.
  AntennaCal c;
  c.pcv_noazi["G01"] = {0.0, -0.001, -0.002, -0.003};  // zenith 0..15 with zen2 = 15
  c.zen2 = 15.0;
  EXPECT_DOUBLE_EQ(c.pcv("G01", 90.0), 0.0);
  // pcv takes the elevation in degrees, unlike range_correction, which takes radians. Elevation
  // 87.5 is zenith 2.5, halfway between the values 0 and -1 mm, hence -0.5 mm.
  EXPECT_DOUBLE_EQ(c.pcv("G01", 87.5), -0.0005);  // mean of the first two
  EXPECT_DOUBLE_EQ(c.pcv("G01", 80.0), -0.002);
  EXPECT_DOUBLE_EQ(c.pcv("G01", 10.0), -0.003);  // below 90 - zen2: value at zen2
  EXPECT_DOUBLE_EQ(c.pcv("G01", 100.0), 0.0);    // zenith clamped to zen1
  EXPECT_DOUBLE_EQ(c.pcv("G02", 45.0), 0.0);
  c.dzen = 0.0;
  // A zero grid step gives no correction instead of a division by zero.
  EXPECT_DOUBLE_EQ(c.pcv("G01", 80.0), 0.0);
}

TEST(Antex, RangeCorrection) {
  test::TempDir dir;
  test::write_file(dir / "t.atx", sample_table());
  const AntexTable t = parse_antex(dir / "t.atx");
  const double el = 32.5 * DEG2RAD, az = 120.0 * DEG2RAD;
  // By hand: zenith 57.5 -> between grid points 11 (-11 mm) and 12 (-12 mm): -11.5 mm.
  const double n = std::cos(el) * std::cos(az), e = std::cos(el) * std::sin(az), u = std::sin(el);
  const double want = -0.0115 - (0.001 * n + 0.002 * e + 0.060 * u);
  EXPECT_NEAR(t.range_correction("TRM59800.00", 'G', 1, el, az), want, 1e-12);
  EXPECT_NEAR(t.range_correction("TRM59800.00 NONE", 'G', 2, 90.0 * DEG2RAD, 0.0), -0.057, 1e-12);
  // By hand, G01 with PCO (north 1, east 2, up 60 mm) and the PCV ramp (-1 mm per 5 degrees of
  // zenith angle): the phase centre sits nearer the satellite by the PCO's projection on the line
  // of sight, so the range shortens by it, and the PCV is added.
  struct Case {
    double el_deg, az_deg, want_mm;
  };
  for (const Case& c : {Case{90.0, 0.0, -60.0},        // zenith: up offset only, PCV 0
                        Case{30.0, 0.0, -42.8660},     // north: -(0.8660 x 1 + 0.5 x 60) - 12
                        Case{30.0, 90.0, -43.7321},    // east: -(0.8660 x 2 + 0.5 x 60) - 12
                        Case{30.0, 180.0, -41.1340},   // south: -(-0.8660 x 1 + 30) - 12
                        Case{10.0, 270.0, -24.4493}})  // west: -(-0.9848 x 2 + 0.1736 x 60) - 16
    EXPECT_NEAR(
        t.range_correction("TRM59800.00", 'G', 1, c.el_deg * DEG2RAD, c.az_deg * DEG2RAD) * 1000.0,
        c.want_mm, 1e-3)
        << c.el_deg << " " << c.az_deg;
  EXPECT_EQ(t.range_correction("TRM59800.00", 'G', 9, el, az), 0.0);  // no frequency code
  EXPECT_EQ(t.range_correction("TRM59800.00", 'E', 5, el, az), 0.0);  // PCV without PCO
  EXPECT_EQ(t.range_correction("TRM59800.00", 'R', 1, el, az), 0.0);  // no R01 calibration
  EXPECT_EQ(t.range_correction("DJI M3E BUILTIN", 'G', 1, el, az), 0.0);
  EXPECT_EQ(t.range_correction("", 'G', 1, el, az), 0.0);
}

TEST(Antex, FrequencyCodes) {
  // An empty string marks a band without a code in that system. The last two cases keep a negative
  // and a two-digit band from being turned into a code.
  const std::tuple<char, int, std::string> cases[] = {
      {'G', 1, "G01"}, {'G', 5, "G05"}, {'G', 9, ""},    {'R', 2, "R02"}, {'R', 3, ""},
      {'E', 8, "E08"}, {'E', 2, ""},    {'C', 7, "C07"}, {'C', 5, ""},    {'J', 6, "J06"},
      {'I', 9, "I09"}, {'S', 5, "S05"}, {'X', 1, ""},    {'G', -1, ""},   {'G', 11, ""}};
  for (const auto& [s, b, want] : cases) EXPECT_EQ(antex_frequency_code(s, b), want) << s << b;
}

TEST(Antex, DefaultTableLoadingRule) {
  test::TempDir dir;
  {
    // The inner braces end this capture, so its sink is gone before the next case adds its own and
    // the messages do not mix.
    LogCapture cap;
    EXPECT_EQ(_load_antex_files(dir / "igs20.atx.gz", dir / "antex_supplement.atx"), nullptr);
    EXPECT_NE(cap.text().find("bundled igs20.atx missing at " + (dir / "igs20.atx.gz").string()),
              std::string::npos)
        << cap.text();
  }
  {
    test::write_file(dir / "broken.atx.gz", std::string("\x1f\x8b\x08\x00zzzz", 8));
    LogCapture cap;
    EXPECT_EQ(_load_antex_files(dir / "broken.atx.gz", dir / "none.atx"), nullptr);
    EXPECT_NE(cap.text().find("bundled igs20.atx unusable:"), std::string::npos) << cap.text();
  }
  // Written only now because the first case above needs this path to be absent.
  write_gzip(dir / "igs20.atx.gz", sample_table());
  // The supplement replaces a calibration and adds one.
  const std::string supp =
      header() +
      receiver_block("TRM59800.00     NONE", "77",
                     freq_block("G01", "      0.00      0.00     10.00", "    0.00    0.00")) +
      receiver_block("DJI-RTK-NEW     NONE", "",
                     freq_block("G01", "      0.00      0.00     20.00", "    0.00    0.00"));
  test::write_file(dir / "antex_supplement.atx", supp);
  auto t = _load_antex_files(dir / "igs20.atx.gz", dir / "antex_supplement.atx");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->size(), 4u);
  // The supplement's block has serial 77, so it is an individual calibration, yet it replaces the
  // type mean: 10 mm instead of 60. The preference for type means holds within one file, not
  // between the two.
  EXPECT_NEAR(t->lookup("TRM59800.00")->pco.at("G01").z(), 0.010, 1e-15);
  EXPECT_NE(t->lookup("DJI-RTK-NEW"), nullptr);
  // An unusable supplement leaves the default table alone.
  test::write_file(dir / "bad_supp.atx", std::string("\x1f\x8b\x08\x00zzzz", 8));
  LogCapture cap;
  auto t2 = _load_antex_files(dir / "igs20.atx.gz", dir / "bad_supp.atx");
  ASSERT_NE(t2, nullptr);
  // Back to the three types of the sample table; the failed supplement shows only in the log.
  EXPECT_EQ(t2->size(), 3u);
  EXPECT_NE(cap.text().find("antex_supplement.atx unusable:"), std::string::npos);
}

// The program ships without igs20.atx.gz here: the default table is absent and is asked for again.
TEST(Antex, BundledTableAbsentWithoutFile) {
  // An installed table would make the null checks below fail, so the test is skipped then.
  if (std::filesystem::exists(bundled_antex_path())) GTEST_SKIP() << "igs20.atx.gz installed";
  EXPECT_EQ(bundled_antex_path().filename(), "igs20.atx.gz");
  EXPECT_EQ(supplemental_antex_path().filename(), "antex_supplement.atx");
  EXPECT_EQ(load_bundled_antex(), nullptr);
  EXPECT_EQ(load_bundled_antex(), nullptr);
}

}  // namespace
}  // namespace corvane::rinex
