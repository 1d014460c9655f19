/*
 * Follows the path from raw text to a RinexHeader: TextReader cuts the text into lines, and
 * parse_header recognises each line by its label and fills the matching field. Header cases build
 * their text with header_line and compare values, warnings and the number of lines consumed, while
 * the helpers for labels, numbers, dates and data lines are called directly. Two cases keep the
 * reader after parsing, because epoch data is read on from the point where the header stopped.
 */
#include "rinex/header.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "support/test_support.h"

namespace corvane::rinex {
namespace {

RinexHeader parse(const std::string& text) {
  // The reader lives only for this call, so a test that checks what follows the header creates its
  // own reader instead.
  auto in = TextReader::from_string(text);
  return parse_header(in);
}

// identify_label returns the content left of the label, then the label. The label comes back in
// one fixed spelling, so callers can compare it exactly, while the content keeps its trailing
// blanks and so its column positions.
TEST(IdentifyLabel, DriftedLowerCaseTabbedAndComment) {
  // Label a few columns left of 61.
  auto [c1, l1] =
      identify_label("TESTMARK                                             MARKER NAME\n");
  EXPECT_EQ(l1, "MARKER NAME");
  EXPECT_EQ(c1, "TESTMARK                                             ");
  // Lower case with tabs between the words; CR LF line end.
  auto [c2, l2] = identify_label(
      "     3.04           OBSERVATION DATA    M                 rinex\tversion \t/ type\r\n");
  EXPECT_EQ(l2, "RINEX VERSION / TYPE");
  EXPECT_EQ(c2, "     3.04           OBSERVATION DATA    M                 ");
  // A comment mentioning another label stays a comment.
  auto [c3, l3] = identify_label(header_line("set MARKER NAME by hand", "COMMENT"));
  // MARKER NAME starts at the fifth character of this line, so finding a known label somewhere in
  // the text is not enough to choose it.
  EXPECT_EQ(l3, "COMMENT");
  EXPECT_EQ(c3.substr(0, 23), "set MARKER NAME by hand");
  // The longer label wins at the same start.
  EXPECT_EQ(identify_label(header_line("G L1C", "SYS / PHASE SHIFTS")).second,
            "SYS / PHASE SHIFTS");
  // Nothing known: whole line, empty label.
  auto [c4, l4] = identify_label("just text\r\n");
  EXPECT_EQ(l4, "");
  // The CR LF is stripped even though no label was found.
  EXPECT_EQ(c4, "just text");
}

// Numbers are found without needing separators. A sign after a complete exponent starts the next
// number, which splits run-together fields; a second decimal point does the same, so 1.2.3 gives
// 1.2 and 0.3. Letters are passed over, so G05 gives 5 and e5 gives 5. A lone sign or point gives
// nothing, and an exponent letter without digits is dropped, so 1e gives 1.
TEST(Floats, ScannerTable) {
  struct Case {
    const char* text;
    std::vector<double> want;
  } cases[] = {
      {"1.5 -2 .5 +3.", {1.5, -2.0, 0.5, 3.0}},
      {"-1.774230040610D-04-1.364242052659d-12", {-1.774230040610e-4, -1.364242052659e-12}},
      {"  7.2E+01abc x 4", {72.0, 4.0}},
      {"G05 2024", {5.0, 2024.0}},
      {"1.2.3", {1.2, 0.3}},
      {"- . e5 1e", {5.0, 1.0}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = _floats(c.text);
    // The sizes must agree before the loop, which indexes want by the length of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.text;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << c.text;
  }
}

// The century turns between 79 and 80: 79 becomes 2079 and 80 becomes 1980. 30 February gives no
// time, and neither does the last row, whose five numbers lack the seconds.
TEST(HeaderTime, TwoDigitYearsAndInvalidDates) {
  struct Case {
    const char* text;
    int year;  // 0: absent
  } cases[] = {{"79 1 1 0 0 0.0", 2079},
               {"80 1 1 0 0 0.0", 1980},
               {"99 1 1 0 0 0", 1999},
               {"2023 2 30 0 0 0", 0},
               {"2024 6 24 8 20", 0}};
  for (const auto& c : cases) {
    auto t = _parse_header_time(c.text);
    if (c.year == 0) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text;
      // The valid rows are midnight on 1 January, so the year alone fixes the expected time.
      EXPECT_EQ(*t, *gps_time_from_calendar(c.year, 1, 1, 0, 0, 0.0)) << c.text;
    }
  }
  // 2024-06-24 08:20:00 GPS is week 2320, Monday.
  auto t = _parse_header_time("  2024     6    24     8    20    0.0000000     GPS");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->week(), 2320);
  // GPS weeks start on Sunday, so Monday adds one day: 86400 + 28800 + 1200 = 116400 s.
  EXPECT_DOUBLE_EQ(t->tow(), 86400.0 + 8 * 3600 + 20 * 60);
}

// The G list announces 17 types: 13 stand on its first line, counting the two-character X1, and
// the line without a system letter adds the last 4. The reader stays in a local variable because
// the test ends by checking that the epoch line is still unread.
TEST(ParseHeader, Version3Fields) {
  const std::string text =
      header_line("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
      header_line("sbf2rin-15.9.0      runby               20240624 104205 UTC",
                  "PGM / RUN BY / DATE") +
      header_line("SEPT", "MARKER NAME") + header_line("SEPT", "MARKER NUMBER") +
      header_line("3604480             SEPT MOSAIC-X5      4.14.4", "REC # / TYPE / VERS") +
      header_line("123                 TRM59800.00     NONE", "ANT # / TYPE") +
      header_line(" -3817680.9841  3562840.0688  3650158.4543", "APPROX POSITION XYZ") +
      header_line("        1.5000        0.0000        0.0000", "ANTENNA: DELTA H/E/N") +
      header_line("G   17 X1  C1C L1C D1C S1C C2W L2W D2W S2W C2L L2L D2L S2L",
                  "SYS / # / OBS TYPES") +
      header_line("       C5Q L5Q D5Q S5Q", "SYS / # / OBS TYPES") +
      header_line("R    4 C1C L1C D1C S1C", "SYS / # / OBS TYPES") +
      header_line("     1.000", "INTERVAL") +
      header_line("  2024     6    24     8    20    0.0000000     GLO", "TIME OF FIRST OBS") +
      header_line("    18", "LEAP SECONDS") +
      header_line("  3 R01  1 R02 -4 R3   5", "GLONASS SLOT / FRQ #") +
      header_line("GPSA   1.8626E-08  2.2352E-08 -1.1921E-07 -5.9605E-08", "IONOSPHERIC CORR") +
      header_line("GPSB   1.2902E+05  1.6384E+05 -1.9661E+05 -2.6214E+05", "IONOSPHERIC CORR") +
      header_line("  a comment  ", "COMMENT") + header_line("", "END OF HEADER") +
      "> 2024 06 24 08 20  0.0 0 1\n";
  auto in = TextReader::from_string(text);
  const RinexHeader h = parse_header(in);
  EXPECT_DOUBLE_EQ(h.version, 3.04);
  EXPECT_EQ(h.file_type, 'O');
  EXPECT_EQ(h.system, 'M');
  EXPECT_TRUE(h.is_observation());
  EXPECT_FALSE(h.is_navigation());
  // Program, receiver and antenna values sit in 20-column fields and are trimmed at the ends only.
  // Inner blanks belong to the value, so SEPT MOSAIC-X5 must not be split at its blank.
  EXPECT_EQ(h.program, "sbf2rin-15.9.0");
  EXPECT_EQ(h.marker_name, "SEPT");
  EXPECT_EQ(h.receiver_type, "SEPT MOSAIC-X5");
  EXPECT_EQ(h.receiver_version, "4.14.4");
  EXPECT_EQ(h.antenna_type, "TRM59800.00     NONE");
  ASSERT_TRUE(h.approx_xyz);
  EXPECT_DOUBLE_EQ(h.approx_xyz->x(), -3817680.9841);
  EXPECT_DOUBLE_EQ(h.antenna_delta_hen[0], 1.5);
  // types_for returns a pointer; this assertion ends the test before a null one could be
  // dereferenced.
  ASSERT_NE(h.types_for('G'), nullptr);
  EXPECT_EQ(h.types_for('G')->size(), 17u);
  EXPECT_EQ(h.types_for('G')->back(), ObsCode("S5Q"));
  EXPECT_EQ(h.types_for('R')->size(), 4u);
  EXPECT_EQ(*h.interval, 1.0);
  EXPECT_EQ(h.time_system, "GLO");
  EXPECT_EQ(*h.leap_seconds, 18);
  EXPECT_EQ(h.glonass_fcn.at("R01"), 1);
  EXPECT_EQ(h.glonass_fcn.at("R02"), -4);
  // The file writes R3, but the key is padded to two digits, so lookups need the form R03.
  EXPECT_EQ(h.glonass_fcn.at("R03"), 5);
  EXPECT_EQ(h.iono_alpha.size(), 4u);
  EXPECT_DOUBLE_EQ(h.iono_beta[3], -2.6214e5);
  EXPECT_EQ(h.comments, std::vector<std::string>{"a comment"});
  EXPECT_TRUE(h.warnings.empty());
  // END OF HEADER is counted; the epoch line after it is not.
  EXPECT_EQ(h.header_lines, 19);
  std::string_view next;
  ASSERT_TRUE(in.next_line(next));
  EXPECT_EQ(next.substr(0, 6), "> 2024");
}

TEST(ParseHeader, ContinuationThatLostItsLabelAndVersion2Types) {
  // The list is still 4 types short when the unlabelled line arrives, and exactly 4 codes stand on
  // it, so it is taken as the continuation and raises no warning.
  const RinexHeader h3 =
      parse(header_line("     3.04           OBSERVATION DATA    G", "RINEX VERSION / TYPE") +
            header_line("G   17 X1  C1C L1C D1C S1C C2W L2W D2W S2W C2L L2L D2L S2L",
                        "SYS / # / OBS TYPES") +
            "       C5Q L5Q D5Q S5Q\n" + header_line("", "END OF HEADER"));
  EXPECT_EQ(h3.types_for('G')->size(), 17u);
  EXPECT_EQ(h3.system, 'G');
  EXPECT_TRUE(h3.warnings.empty());

  const RinexHeader h2 =
      parse(header_line("     2.11           OBSERVATION DATA    G (GPS)", "RINEX VERSION / TYPE") +
            header_line("     6    L1    L2    C1    P2    S1    S2", "# / TYPES OF OBSERV") +
            header_line("  0.0000        0.0000        0.0000", "APPROX POSITION XYZ") +
            header_line("some junk", "") + header_line("", "END OF HEADER"));
  const std::vector<ObsCode> want{"L1", "L2", "C1", "P2", "S1", "S2"};
  // Version 2 has one type list for the file instead of one per system; it is stored under '*'.
  ASSERT_NE(h2.types_for('*'), nullptr);
  EXPECT_EQ(*h2.types_for('*'), want);
  // Three zeros stand for an unknown position, so the field stays unset.
  EXPECT_FALSE(h2.approx_xyz);
  ASSERT_EQ(h2.warnings.size(), 1u);
  // The line number counts from 1, and the quoted text is trimmed of its padding.
  EXPECT_EQ(h2.warnings[0], "unrecognised header line 4: 'some junk'");
}

// With no end line, the parser has to recognise the first epoch line as data and hand it back, so
// that the caller loses no epoch and gets one warning.
TEST(ParseHeader, MissingEndOfHeaderLeavesFirstEpoch) {
  const std::string text =
      header_line("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
      header_line("G    2 C1C L1C", "SYS / # / OBS TYPES") +
      "> 2023 01 01 00 00  0.0000000  0  1\n";
  auto in = TextReader::from_string(text);
  const RinexHeader h = parse_header(in);
  EXPECT_EQ(h.header_lines, 2);
  EXPECT_EQ(h.warnings, std::vector<std::string>{"END OF HEADER missing"});
  std::string_view next;
  ASSERT_TRUE(in.next_line(next));
  EXPECT_EQ(next, "> 2023 01 01 00 00  0.0000000  0  1");
}

// The version line and 1999 comments reach the limit of 2000 lines; the other 101 comments stay
// unread. Stopping here gives no END OF HEADER warning, unlike running into data.
TEST(ParseHeader, StopsAfter2000LinesWithoutWarning) {
  std::string text =
      header_line("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE");
  for (int i = 0; i < 2100; ++i) text += header_line("c", "COMMENT");
  const RinexHeader h = parse(text);
  EXPECT_EQ(h.header_lines, 2000);
  EXPECT_EQ(h.comments.size(), 1999u);
  EXPECT_TRUE(h.warnings.empty());
}

TEST(ParseHeader, UndecodableBytesAndJunkNeverFail) {
  // The literal is split before A because a hex escape takes in as many hex digits as follow, and
  // A is one. The junk string needs its explicit length since it begins with a NUL.
  const RinexHeader h = parse(header_line("ST\xff\xfe"
                                          "A",
                                          "MARKER NAME") +
                              std::string("\0\x01\x02\r\r", 5) + header_line("", "END OF HEADER"));
  EXPECT_EQ(h.marker_name,
            "ST\xEF\xBF\xBD\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(parse("").header_lines, 0);
}

// A satellite identifier marks data only from the first column and not in version 2, where the
// epoch line itself is recognised by its layout. A version of 0.0 still accepts the identifier.
TEST(LooksLikeData, Table) {
  EXPECT_TRUE(_looks_like_data("  > 2023", 3.04));
  EXPECT_TRUE(_looks_like_data("G05  2023 ...", 3.04));
  EXPECT_TRUE(_looks_like_data("G 5", 0.0));
  EXPECT_FALSE(_looks_like_data(" G05", 3.04));
  EXPECT_TRUE(_looks_like_data(" 23  1  1  0  0  0.0000000  0  8G05G07", 2.11));
  EXPECT_FALSE(_looks_like_data("G05 junk", 2.11));
}

TEST(TextReader, AnyLineEndAcrossBlockBoundaries) {
  const std::string text = "a\r\nbb\rccc\n\ndd\r\n\r\neee";
  // Small blocks put a CR and its LF into different blocks: with size 2 the first block is "a" and
  // CR, the next starts with LF. That pair must still count as one line end, or an extra empty
  // line would appear.
  for (std::size_t block : {1u, 2u, 3u, 5u, 1024u}) {
    auto r = TextReader::from_string(text, block);
    std::vector<std::string> lines;
    std::string_view l;
    while (r.next_line(l)) lines.emplace_back(l);
    const std::vector<std::string> want{"a", "bb", "ccc", "", "dd", "", "eee"};
    EXPECT_EQ(lines, want) << "block " << block;
  }
  auto r = TextReader::from_string(text, 2);
  std::string_view l;
  r.next_line(l);
  // Taken after the first line, so it marks the start of "bb". Both unread and a seek to this
  // offset must deliver that line again.
  const auto off = r.offset();
  r.next_line(l);
  r.unread();
  ASSERT_TRUE(r.next_line(l));
  EXPECT_EQ(l, "bb");
  r.seek(off);
  ASSERT_TRUE(r.next_line(l));
  EXPECT_EQ(l, "bb");
}

// The constructor itself throws, so a bad path shows up before the first read.
TEST(TextReader, MissingFileAndFolderThrow) {
  test::TempDir dir;
  EXPECT_THROW(TextReader(dir.path()), Error);
  EXPECT_THROW(TextReader(dir / "none.obs"), Error);
}

}  // namespace
}  // namespace corvane::rinex
