#include "rinex/obs_reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "support/test_support.h"

namespace corvane::rinex {
namespace {

// One 16-column field: value F14.3, then LLI and SNR characters.
std::string field(double v, char lli = ' ', char snr = ' ') {
  // The widths 14 + 1 + 1 give the 16 columns. The 14 is a minimum, so a value needing more
  // characters would shift the fields after it.
  return fmt::format("{:14.3f}{}{}", v, lli, snr);
}

std::string v3_header(const std::string& time_system = "GPS") {
  // Only G and E get a type list. Tests rely on this: a satellite of another system has no types
  // to read its fields by.
  return header_line("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
         header_line("G    3 C1C L1C S1C", "SYS / # / OBS TYPES") +
         header_line("E    2 C1C L1C", "SYS / # / OBS TYPES") +
         header_line("  2024     6    24     8    20    0.0000000     " + time_system,
                     "TIME OF FIRST OBS") +
         header_line("", "END OF HEADER");
}

std::string v3_epoch(int sec, int nsat, int flag = 0) {
  // nsat is written as given and not checked against the lines that follow, which lets a test
  // announce more satellites than it supplies.
  return fmt::format("> 2024 06 24 08 20 {:2d}.0000000  {} {:2d}\n", sec, flag, nsat);
}

std::string gps_line(const char* id, double c1) {
  // Dividing by 0.19, roughly the L1 wavelength in metres, gives a phase in cycles of plausible
  // size. Only this field carries indicators, LLI 1 and SNR 7.
  return std::string(id) + field(c1) + field(c1 / 0.19, '1', '7') + field(45.0) + "\n";
}

std::vector<EpochObs> read_all_epochs(ObsReader& r) {
  std::vector<EpochObs> out;
  // The same object is passed to each call, so next has to clear what the previous epoch left in
  // it.
  EpochObs ep;
  while (r.next(ep)) out.push_back(ep);
  return out;
}

// Same instant as v3_epoch(0, ...), so expected times can be written as seconds after T0.
const core::GPSTime T0 = *gps_time_from_calendar(2024, 6, 24, 8, 20, 0.0);

TEST(ObsReaderV3, FieldsMissingValuesAndIndicators) {
  const std::string text = v3_header() + v3_epoch(0, 3) + gps_line("G05", 20000000.123) + "E11" +
                           field(0.0) + field(123.456, ' ', '5') + "\n" + "G 7" +
                           field(21000000.5) + "              " + "\n";
  ObsReader r(text, "a.obs");
  const auto eps = read_all_epochs(r);
  ASSERT_EQ(eps.size(), 1u);
  const EpochObs& ep = eps[0];
  EXPECT_EQ(ep.time, T0);
  ASSERT_EQ(ep.nsats(), 3u);
  EXPECT_EQ(ep.sats[0].sat, SatId("G05"));
  ASSERT_EQ(ep.sats[0].count, 3u);
  EXPECT_EQ(ep.obs(ep.sats[0])[0].code, ObsCode("C1C"));
  EXPECT_DOUBLE_EQ(ep.obs(ep.sats[0])[0].obs.value, 20000000.123);
  const ObsValue* l1 = ep.find("G05", "L1C");
  ASSERT_NE(l1, nullptr);
  EXPECT_EQ(l1->lli, 1);
  EXPECT_EQ(l1->snr, 7);
  EXPECT_EQ(ep.find("G05", "S1C")->lli, 0);
  // 0.000 is missing; blank LLI gives 0, SNR digit is kept.
  EXPECT_EQ(ep.find("E11", "C1C"), nullptr);
  EXPECT_EQ(ep.find("E11", "L1C")->snr, 5);
  EXPECT_EQ(ep.find("E11", "L1C")->lli, 0);
  // "G 7" is padded with a blank instead of a zero and must give the same satellite as G07.
  EXPECT_EQ(ep.sats[2].sat, SatId("G07"));
  // The L1C field is blank and the line ends before S1C, so C1C is the only value stored.
  EXPECT_EQ(ep.sats[2].count, 1u);
  EXPECT_EQ(r.skipped_epochs(), 0);
}

TEST(ObsReaderV3, SpecialRecordsCutShortEpochsAndBadDates) {
  const std::string text = v3_header() +
                           // flag 4 with three header-type lines: skipped silently
                           v3_epoch(0, 3, 4) + header_line("a", "COMMENT") +
                           header_line("b", "COMMENT") + header_line("c", "COMMENT") +
                           // announces 12, holds 2, the next epoch line follows
                           v3_epoch(1, 12) + gps_line("G01", 2e7) + gps_line("G02", 2.1e7) +
                           // impossible date
                           "> 2023 02 30 00 00  0.0000000  0  1\n" + gps_line("G03", 2e7) +
                           // unknown system and invalid identifier only: no satellite
                           v3_epoch(3, 2) + gps_line("C05", 2e7) + gps_line("X01", 2e7) +
                           "> garbage epoch line\n" +
                           // a normal epoch, CR LF ends, file truncated in the last line
                           v3_epoch(4, 2) + gps_line("G04", 2e7) + "G05" + field(2e7).substr(0, 9);
  // After flag 4 the count gives the number of lines to skip, not satellites. The epoch announcing
  // 12 ends early at the next ">" line and is kept with the 2 satellites it has. C05 has no type
  // list and X01 no known system, so their epoch ends up empty and is dropped.
  ObsReader r(text, "a.obs");
  const auto eps = read_all_epochs(r);
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].time, T0.add_seconds(1));
  EXPECT_EQ(eps[0].nsats(), 2u);
  EXPECT_EQ(eps[1].time, T0.add_seconds(4));
  ASSERT_EQ(eps[1].nsats(), 2u);
  // Nine characters of the field are left, two blanks and seven digits, so 20000000.000 is read as
  // 2000000.
  EXPECT_DOUBLE_EQ(eps[1].find("G05", "C1C")->value, 2000000.0);
  // bad date, the epoch without satellites, the garbage line
  EXPECT_EQ(r.skipped_epochs(), 3);
  // A second pass starts again and resets the count.
  r.epochs();
  // A count that was not reset would stand at 6 after this second pass.
  EXPECT_EQ(read_all_epochs(r).size(), 2u);
  EXPECT_EQ(r.skipped_epochs(), 3);
}

TEST(ObsReaderV3, WindowAndDecimation) {
  std::string text = v3_header();
  for (double s : {0.0, 1.0, 5.0, 5.0008, 10.0, 11.0, 3.0}) {
    text += fmt::format("> 2024 06 24 08 20 {:10.7f}  0  1\n", s) + gps_line("G01", 2e7);
  }
  ObsReader r(text, "a.obs");
  auto times = [&] {
    std::vector<double> out;
    for (const auto& e : read_all_epochs(r)) out.push_back(e.time - T0);
    return out;
  };
  // The step keeps epochs close to a multiple of 5 s. The match has a tolerance, since 5.0008
  // passes although it is 0.8 ms off.
  r.epochs(std::nullopt, std::nullopt, 5.0);
  const std::vector<double> dec = times();
  ASSERT_EQ(dec.size(), 4u);  // 0, 5, 5.0008, 10 pass; 1, 11 and 3 do not
  EXPECT_DOUBLE_EQ(dec[0], 0.0);
  EXPECT_DOUBLE_EQ(dec[1], 5.0);
  EXPECT_NEAR(dec[2], 5.0008, 1e-6);
  EXPECT_DOUBLE_EQ(dec[3], 10.0);
  // The end ends the pass at the first later epoch, even though 3 s follows it.
  r.epochs(T0.add_seconds(1.0), T0.add_seconds(10.0));
  const std::vector<double> win = times();
  // Both limits belong to the window: 1, 5, 5.0008 and 10 are returned. That 1 s passes also shows
  // that the earlier step no longer applies.
  ASSERT_EQ(win.size(), 4u);
  EXPECT_DOUBLE_EQ(win.front(), 1.0);
  EXPECT_DOUBLE_EQ(win.back(), 10.0);
}

TEST(ObsReaderV3, TimeSystemsMovedOntoGpsTime) {
  // 2024: GPS - UTC = 18 s; BDT runs 14 s behind GPS.
  struct Case {
    const char* system;
    double shift;
  } cases[] = {{"GPS", 0.0}, {"GAL", 0.0}, {"UTC", 18.0}, {"GLO", 18.0}, {"BDT", 14.0}};
  // The shift is positive because GPS time is ahead of the written label. GLO gives the same 18 s
  // as UTC, so its labels are taken as UTC and not as Moscow time, three hours later.
  for (const auto& c : cases) {
    ObsReader r(v3_header(c.system) + v3_epoch(0, 1) + gps_line("G01", 2e7), "a.obs");
    EpochObs ep;
    ASSERT_TRUE(r.next(ep)) << c.system;
    EXPECT_DOUBLE_EQ(ep.time - T0, c.shift) << c.system;
  }
}

TEST(ObsReaderV2, MultiLineSatellitesAndValues) {
  // 7 types: each satellite spans two lines (5 + 2 fields); 15 satellites: 12 + 3 identifiers.
  std::string text =
      header_line("     2.11           OBSERVATION DATA    R (GLONASS)", "RINEX VERSION / TYPE") +
      header_line("     7    L1    L2    C1    P1    P2    S1", "# / TYPES OF OBSERV") +
      header_line("          S2", "# / TYPES OF OBSERV") + header_line("", "END OF HEADER");
  std::string ids, more;
  // Each identifier is three columns wide with a blank system letter, so the system R has to come
  // from the header.
  for (int i = 1; i <= 12; ++i) ids += fmt::format("{:>3}", i);
  for (int i = 13; i <= 15; ++i) more += fmt::format("{:>3}", i);
  // The first line has room for 12 identifiers; the 32 blanks put the other 3 under the same
  // columns.
  text += " 23  1  1  0  0  0.0000000  0 15" + ids + "\n" + std::string(32, ' ') + more + "\n";
  for (int i = 1; i <= 15; ++i) {
    text += field(1e8 + i, '1', '6') + field(2e8) + field(2e7 + i) + field(0.0) + field(2e7) + "\n";
    text += field(40.0) + field(35.0) + "\n";
  }
  text += " 23  1  1  0  0 30.0000000  0  1 5\n" + field(1.0) + "\n";  // truncated: one line of two
  ObsReader r(text, "b.obs");
  const auto eps = read_all_epochs(r);
  ASSERT_EQ(eps.size(), 2u);
  ASSERT_EQ(eps[0].nsats(), 15u);
  EXPECT_EQ(eps[0].sats[0].sat, SatId("R01"));
  EXPECT_EQ(eps[0].sats[14].sat, SatId("R15"));
  // Seven types less the one missing value leave 6.
  EXPECT_EQ(eps[0].sats[14].count, 6u);  // P1 was 0.000
  EXPECT_EQ(eps[0].find("R15", "P1"), nullptr);
  EXPECT_DOUBLE_EQ(eps[0].find("R15", "C1")->value, 2e7 + 15);
  EXPECT_EQ(eps[0].find("R03", "L1")->lli, 1);
  EXPECT_DOUBLE_EQ(eps[0].find("R03", "S2")->value, 35.0);
  EXPECT_EQ(eps[0].time, *gps_time_from_calendar(2023, 1, 1, 0, 0, 0.0));
  // The second line of this satellite is gone, but the value on the first is enough to keep it,
  // and the epoch does not count as skipped.
  EXPECT_EQ(eps[1].nsats(), 1u);
  EXPECT_EQ(r.skipped_epochs(), 0);
}

TEST(ObsReader, BadFilesGiveClearErrors) {
  test::TempDir dir;
  EXPECT_THROW(ObsReader(dir.path()), Error);
  EXPECT_THROW(ObsReader(dir / "missing.obs"), Error);
  test::write_file(dir / "empty.obs", "");
  // A try block is used instead of EXPECT_THROW because the message is checked as well: it names
  // the file without its folder.
  try {
    ObsReader r(dir / "empty.obs");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "empty.obs: no observation types found in header");
  }
  std::string junk;
  // 7919 is odd, so the low byte runs through all 256 values before it repeats, line ends and ">"
  // included.
  for (int i = 0; i < 5000; ++i) junk.push_back(static_cast<char>((i * 7919) & 0xFF));
  EXPECT_THROW(ObsReader(junk, "junk.obs"), Error);
  // Junk after a good header: no epochs, never a crash.
  ObsReader r(v3_header() + junk, "tail.obs");
  EXPECT_TRUE(read_all_epochs(r).empty());
}

// Walks over the index of a file longer than a block, with a comment line, an event record and a
// corrupt epoch line among the epochs: forward, backward and by position, each the epochs
// read_all_epochs gives, whether the index holds them or reads them again.
TEST(ObsEpochIndex, WalksGiveTheFileEpochsForwardBackwardAndByPosition) {
  std::string text = v3_header();
  for (int k = 0; k < 300; ++k) {
    const int sec = k % 60, min = 20 + k / 60;
    if (k == 7) text += "this line is a comment between epochs\n";
    if (k == 150) text += "> 2024 06 24 08 22 30.0000000  4  1\n" + header_line("x", "COMMENT");
    if (k == 200) text += "> 2024 06 24 xx\n";
    text += fmt::format("> 2024 06 24 08 {:02d} {:2d}.0000000  0  {}\n", min, sec, 1 + k % 3);
    for (int s = 0; s < 1 + k % 3; ++s)
      text += gps_line(s == 0 ? "G05" : s == 1 ? "G07" : "G09", 20000000.0 + 1000.0 * k + s);
  }
  test::TempDir dir;
  const auto path = dir / "walk.obs";
  test::write_file(path, text);
  const auto all = rinex::read_all_epochs(path);
  ASSERT_EQ(all.size(), 300u);
  // Held in memory (the default budget) and walked from the file (no budget): the same epochs.
  for (const std::size_t budget : {ObsEpochIndex::DEFAULT_HOLD_BYTES, std::size_t{0}}) {
    const ObsEpochIndex index(path, budget);
    EXPECT_EQ(index.holds_epochs(), budget > 0);
    ASSERT_EQ(index.size(), all.size());
    const auto same = [&](const EpochObs* got, std::size_t k) {
      ASSERT_NE(got, nullptr) << k;
      EXPECT_EQ(got->time, all[k].time) << k;
      ASSERT_EQ(got->nsats(), all[k].nsats()) << k;
      ASSERT_EQ(got->values.size(), all[k].values.size()) << k;
      for (std::size_t i = 0; i < got->values.size(); ++i) {
        EXPECT_EQ(got->values[i].code, all[k].values[i].code);
        EXPECT_EQ(got->values[i].obs.value, all[k].values[i].obs.value);
        EXPECT_EQ(got->values[i].obs.lli, all[k].values[i].obs.lli);
      }
    };
    for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(index.times()[k], all[k].time);

    ObsEpochWalk forward(index);
    for (std::size_t k = 0; k < all.size(); ++k) same(forward.next(), k);
    EXPECT_EQ(forward.next(), nullptr);
    ObsEpochWalk backward(index, true);
    for (std::size_t k = all.size(); k-- > 0;) same(backward.next(), k);
    EXPECT_EQ(backward.next(), nullptr);
    ObsEpochWalk by_position(index);
    for (std::size_t k : {0u, 1u, 3u, 90u, 149u, 150u, 199u, 200u, 201u, 299u, 12u, 13u})
      same(by_position.at(k), k);
    EXPECT_EQ(by_position.at(300), nullptr);
  }
}

}  // namespace
}  // namespace corvane::rinex
