// Folder scanning, classification, grouping into flights and base pairing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "core/output_rules.h"
#include "ingest/grouping.h"
#include "ingest/scanner.h"
#include "rinex/header.h"
#include "support/test_support.h"

namespace corvane::ingest {
namespace {

namespace fs = std::filesystem;

// A RINEX 3 observation file with a minimal header and epochs every `step` seconds.
std::string rinex3_obs(const std::string& marker, int hour0, int minute0, int n_epochs, int step,
                       bool header_times = false, const std::string& comment = "") {
  // RINEX keeps the label of a header record in columns 61 to 80, so content and label are passed
  // separately and the helper joins them into one record.
  const auto label = rinex::header_line;
  std::string s;
  s += label("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE");
  // An extra COMMENT record lets a test describe the station in the header without touching the
  // marker name.
  if (!comment.empty()) s += label(comment, "COMMENT");
  s += label(marker, "MARKER NAME");
  s += label("  4000000.0000  3000000.0000  3900000.0000", "APPROX POSITION XYZ");
  s += label("G    2 C1C L1C", "SYS / # / OBS TYPES");
  // With header_times set and n_epochs 0, the file names a first observation time yet holds no
  // epoch record. The rover choice test below depends on that combination.
  if (header_times) {
    s += label(
        fmt::format("  2024     3     5    {:2d}    {:2d}    0.0000000     GPS", hour0, minute0),
        "TIME OF FIRST OBS");
  }
  s += label("", "END OF HEADER");
  for (int i = 0; i < n_epochs; ++i) {
    // Seconds of the day, split into hour, minute and second again below: a start of 10:00 with i
    // = 3 and step 30 gives 36090, printed as 10 01 30. The date is fixed, so callers must keep
    // the last epoch before 24:00.
    int t = hour0 * 3600 + minute0 * 60 + i * step;
    // The epoch record ends with flag 0 and a satellite count of 1, so exactly one satellite line
    // must follow it. Change the count together with the line below.
    s += fmt::format("> 2024 03 05 {:02d} {:02d} {:010.7f}  0  1\n", t / 3600, (t / 60) % 60,
                     static_cast<double>(t % 60));
    s += "G05  21000000.123   110000000.123\n";
  }
  return s;
}

TEST(Scanner, ClassifyByName) {
  test::TempDir d;
  struct Case {
    const char* name;
    const char* kind;
  };
  // Upper and lower case count alike, and a RINEX 2 style extension needs its two year digits:
  // "base.26N" is navigation data, while "FLIGHT1.O" stays unknown. Meteorological "24m" files are
  // expected under the navigation kind.
  for (const auto& c :
       {Case{"FLIGHT1.24o", "rinex_obs"}, Case{"base.26N", "rinex_nav"}, Case{"x.25g", "rinex_nav"},
        Case{"met.24m", "rinex_nav"}, Case{"FLIGHT1.O", "unknown"}, Case{"DJI_0001.JPG", "photo"},
        Case{"a.DNG", "photo"}, Case{"100_0001_Timestamp.MRK", "mrk"}, Case{"log.bin", "raw_rover"},
        Case{"log.RTK", "raw_rover"}, Case{"x.LDR", "lidar"}, Case{"x.rpos", "lidar"},
        Case{"notes.txt", "unknown"}}) {
    // None of these files exist: classification by name never opens them.
    EXPECT_EQ(classify_file(d / c.name), c.kind) << c.name;
  }
}

TEST(Scanner, ClassifyByContent) {
  test::TempDir d;
  // The extensions .rnx, .obs and .nav do not settle the kind by themselves here, so these files
  // need real content: the type in the first header record has to agree with the expected kind.
  test::write_file(d / "ANKR00TUR_R_20240010000_01D_30S_MO.rnx", rinex3_obs("ANKR", 0, 0, 1, 30));
  test::write_file(d / "rover.obs", rinex3_obs("R", 0, 0, 1, 30));
  test::write_file(
      d / "brdc.nav",
      "     3.04           N: GNSS NAV DATA    M                   RINEX VERSION / TYPE\n");
  test::write_file(d / "orbit.sp3",
                   "#dP2024  3  5  0  0  0.00000000      96 ORBIT IGS20 HLM  IGS\n");
  // The same extension as rover.obs but no RINEX header, which shows that .obs alone does not make
  // an observation file.
  test::write_file(d / "junk.obs", "hello\nworld\n");
  EXPECT_EQ(classify_file(d / "ANKR00TUR_R_20240010000_01D_30S_MO.rnx"), "rinex_obs");
  EXPECT_EQ(classify_file(d / "rover.obs"), "rinex_obs");
  EXPECT_EQ(classify_file(d / "brdc.nav"), "rinex_nav");
  EXPECT_EQ(classify_file(d / "orbit.sp3"), "unknown");
  EXPECT_EQ(classify_file(d / "junk.obs"), "unknown");
  // A file that cannot be opened is classified as unknown; the call must not throw.
  EXPECT_EQ(classify_file(d / "missing.obs"), "unknown");
}

TEST(Scanner, InspectNotesAndTimes) {
  test::TempDir d;
  // Five epochs 30 s apart span 4 * 30 = 120 s, the difference checked below. The header also
  // carries a reference station comment, which the later files do not have.
  test::write_file(d / "ref.24o", rinex3_obs("SITE", 10, 0, 5, 30, false, "REFERENCE STATION"));
  test::write_file(d / "tusaga.24o", rinex3_obs("ANKR_TUSAGA", 10, 0, 2, 30));
  // No TIME OF FIRST/LAST OBS: both come from the data, the last from the file's tail.
  auto ref = _inspect_rinex(d / "ref.24o", "rinex_obs");
  EXPECT_EQ(ref.note, "base");
  ASSERT_TRUE(ref.time_first && ref.time_last);
  EXPECT_NEAR(*ref.time_last - *ref.time_first, 120.0, 1e-6);
  // No COMMENT record this time: the station word is in the marker (and in the file name), and the
  // file must still be noted as a base.
  EXPECT_EQ(_inspect_rinex(d / "tusaga.24o", "rinex_obs").note, "base");

  // A large file: the last epoch is found from the last 64 KiB only.
  test::write_file(d / "long.24o", rinex3_obs("LONG", 8, 0, 5000, 1));
  auto lng = _inspect_rinex(d / "long.24o", "rinex_obs");
  ASSERT_TRUE(lng.time_first && lng.time_last);
  // One epoch takes 70 bytes (36 for the epoch line, 34 for the satellite line), so the file is
  // about 350,000 bytes and its start lies far outside the 64 KiB tail. 5000 epochs at 1 s end
  // 4999 s after the first.
  EXPECT_NEAR(*lng.time_last - *lng.time_first, 4999.0, 1e-6);
  EXPECT_EQ(lng.note, "");

  auto missing = _inspect_rinex(d / "nope.24o", "rinex_obs");
  // rfind with position 0 is a prefix test. A missing file is reported through the note instead of
  // an exception, so one bad path does not end the caller's loop.
  EXPECT_EQ(missing.note.rfind("error: ", 0), 0u);
}

TEST(Scanner, EpochLinePatterns) {
  // The same instant in both layouts: RINEX 3 has a leading ">" and a four-digit year, RINEX 2 a
  // two-digit year that must become 2024. The version argument goes with the layout, and the two
  // times must agree.
  auto v3 = epoch_line_time("> 2024 03 05 10 00 30.0000000  0 12", 3.04);
  ASSERT_TRUE(v3);
  auto v2 = epoch_line_time(" 24  3  5 10  0 30.0000000  0 12G05G06G07", 2.11);
  ASSERT_TRUE(v2);
  EXPECT_NEAR(*v3 - *v2, 0.0, 1e-9);
  // The text has the right shape but 30 February does not exist, so matching the pattern is not
  // enough: the date itself must be valid.
  EXPECT_FALSE(epoch_line_time("> 2023 02 30 10 00 30.0000000  0 12", 3.04));
  EXPECT_FALSE(epoch_line_time("G05  21000000.123", 3.04));
}

TEST(Scanner, FolderScanRulesAndRoverMarking) {
  test::TempDir d;
  test::write_file(d / "F1" / "100_0001_Timestamp.MRK", "1\t1.0\t[2300]\n");
  test::write_file(d / "F1" / "100_0001_Rinex.obs", rinex3_obs("ROVER", 10, 0, 3, 1));
  test::write_file(d / "F1" / "DJI_0001.JPG", "x");
  // This observation file, the photo under Corvane and the one under _rtcm_cache lie in folders
  // the scan must skip. Were any of them entered, the counts of one photo and one observation file
  // below would be too high.
  test::write_file(d / "F1" / "Corvane_Output" / "a.24o", rinex3_obs("X", 10, 0, 1, 1));
  test::write_file(d / "Corvane" / "F1" / "DJI_0001.JPG", "x");
  test::write_file(d / "_rtcm_cache" / "F1_log.obs", rinex3_obs("X", 10, 0, 1, 1));
  // A folder a job wrote into under another name: its preview is no photo of the next run.
  test::write_file(d / "F1" / "Corvane_2" / core::JOB_MARKER, "");
  test::write_file(d / "F1" / "Corvane_2" / "Corvane_Orto_Onizleme.jpg", "x");
  // F2 holds a raw log but no observation file, so scanning it alone gives a different warning
  // from scanning the whole tree.
  test::write_file(d / "F2" / "log.bin", "raw");
  test::write_file(d / "F2" / "data.crx", "1.0                 COMPACT RINEX FORMAT\n");

  auto ff = scan_folder(d.path());
  EXPECT_EQ(ff.photos.size(), 1u);
  EXPECT_EQ(ff.mrk_files.size(), 1u);
  ASSERT_EQ(ff.obs_files.size(), 1u);
  EXPECT_EQ(ff.obs_files[0].note, "rover");
  EXPECT_EQ(ff.raw_rover_files.size(), 1u);
  auto sum = ff.summary();
  EXPECT_EQ(sum["obs"], 1u);
  EXPECT_EQ(sum["raw"], 1u);
  // A rover exists, so no conversion warning; the compact file is unknown with a warning.
  EXPECT_EQ(std::count(ff.warnings.begin(), ff.warnings.end(), "raw_rover_needs_conversion"), 0);
  EXPECT_EQ(ff.other_files.size(), 1u);
  EXPECT_TRUE(std::any_of(ff.warnings.begin(), ff.warnings.end(), [](const std::string& w) {
    return w.find("decompressed") != std::string::npos;
  }));

  auto f2 = scan_folder(d / "F2");
  // Without the rover of F1 in view, the raw log of F2 now asks for conversion, and the warning
  // appears once.
  EXPECT_EQ(std::count(f2.warnings.begin(), f2.warnings.end(), "raw_rover_needs_conversion"), 1);

  // A path that is no folder gives a result with a single warning and does not throw.
  auto bad = scan_folder(d / "nope");
  ASSERT_EQ(bad.warnings.size(), 1u);
  EXPECT_EQ(bad.warnings[0], "not a directory: " + (d / "nope").string());
}

TEST(Scanner, FileLimitAndLinksToFolders) {
  test::TempDir d;
  // Six files against a limit of five. Folder order is not defined by the standard library, so the
  // test checks how many files were kept, not which.
  for (int i = 0; i < 6; ++i) test::write_file(d / fmt::format("p{}.txt", i), "x");
  auto ff = scan_folder(d.path(), true, 5);
  EXPECT_EQ(ff.other_files.size(), 5u);
  EXPECT_EQ(ff.warnings, std::vector<std::string>{"file limit reached; scan truncated"});

  test::TempDir e;
  test::write_file(e / "sub" / "a.jpg", "x");
  // The link leads back to the root of the scan. If it were followed, a.jpg would be found again
  // as sub/loop/sub/a.jpg, and the photo count would exceed one.
  fs::create_directory_symlink(e.path(), e / "sub" / "loop");
  auto le = scan_folder(e.path());
  EXPECT_EQ(le.photos.size(), 1u);
}

TEST(Scanner, UnreadableFilesAreNamedWithTheSystemsReason) {
  test::TempDir d;
  test::write_file(d / "F" / "F_Timestamp.MRK", "");
  test::write_file(d / "F" / "DJI_0001.JPG", "x");
  // A dangling link is listed by the folder but fails to open, which gives an unreadable file even
  // when the test runs as root.
  fs::create_symlink(d / "nowhere.obs", d / "F" / "ROVER.obs");
  // Without read permission (root reads everything, so that part needs another user).
  const bool root = ::geteuid() == 0;
  if (!root) {
    test::write_file(d / "F" / "DJI_0002.JPG", "x");
    fs::permissions(d / "F" / "DJI_0002.JPG", fs::perms::none);
  }
  const auto ff = scan_folder(d.path());
  // The texts are built from the system's own messages, so they match whatever wording the
  // platform uses. The vectors are compared whole, which fixes the order too: ROVER.obs before
  // DJI_0002.JPG.
  std::vector<std::string> expected = {
      fmt::format("cannot read {}: {}", (d / "F" / "ROVER.obs").string(),
                  std::make_error_code(std::errc::no_such_file_or_directory).message())};
  if (!root)
    expected.push_back(fmt::format("cannot read {}: {}", (d / "F" / "DJI_0002.JPG").string(),
                                   std::make_error_code(std::errc::permission_denied).message()));
  EXPECT_EQ(ff.warnings, expected);
  EXPECT_EQ(ff.unreadable.size(), expected.size());
  EXPECT_EQ(ff.photos, std::vector<fs::path>{d / "F" / "DJI_0001.JPG"});
  EXPECT_TRUE(ff.obs_files.empty());
  if (root) std::cout << "[ SKIPPED  ] permission part: running as root\n";
}

TEST(Grouping, FlightsBasesAndNesting) {
  test::TempDir d;
  // Flight A: MRK + rover + photo; a nested tool output folder with obs and nav.
  test::write_file(d / "A" / "A_Timestamp.MRK", "1\t1.0\t[2300]\n");
  test::write_file(d / "A" / "a1.24o", rinex3_obs("ROVA", 10, 0, 3, 1));
  test::write_file(d / "A" / "a2.24o", rinex3_obs("ROVA2", 10, 0, 3, 1));
  test::write_file(d / "A" / "DJI_0001.JPG", "x");
  // The two files in this subfolder must turn up neither as a base nor as navigation data,
  // although their content would qualify in a folder of their own.
  test::write_file(d / "A" / "out" / "x.24o", rinex3_obs("X", 10, 0, 3, 1));
  test::write_file(
      d / "A" / "out" / "x.24n",
      "     3.04           N: GNSS NAV DATA    G                   RINEX VERSION / TYPE\n");
  // Flight B: photos + obs, no MRK.
  test::write_file(d / "B" / "DJI_0002.JPG", "x");
  test::write_file(d / "B" / "b.24o", rinex3_obs("ROVB", 10, 0, 3, 1));
  // Photos only: not a flight.
  test::write_file(d / "C" / "DJI_0003.JPG", "x");
  // Bases: a byte-identical copy under another extension is listed once.
  const auto base = rinex3_obs("BASE1", 9, 0, 4, 600);
  test::write_file(d / "Base" / "BASE.26O", base);
  // Same bytes as BASE.26O, so the copy is dropped and the first name is the one kept.
  test::write_file(d / "Base" / "BASE.OBS", base);
  test::write_file(
      d / "Base" / "brdc.24n",
      "     3.04           N: GNSS NAV DATA    G                   RINEX VERSION / TYPE\n");

  auto g = group_flights({scan_folder(d.path())});
  ASSERT_EQ(g.flights.size(), 2u);
  EXPECT_EQ(g.flights[0].name, "A");
  EXPECT_EQ(g.flights[1].name, "B");
  ASSERT_TRUE(g.flights[0].rover);
  // A has two usable observation files, and the first by name becomes the rover.
  EXPECT_EQ(g.flights[0].rover->name(), "a1.24o");
  // One base remains out of several candidates: a2.24o and b.24o belong to flights, x.24o lies
  // below flight A, and BASE.OBS is the duplicate.
  ASSERT_EQ(g.bases.size(), 1u);
  EXPECT_EQ(g.bases[0].name(), "BASE.26O");
  ASSERT_EQ(g.nav_files.size(), 1u);
  EXPECT_EQ(g.nav_files[0].name(), "brdc.24n");
}

// `text` as UTF-16 (little-endian, with its byte-order mark), as some editors save it.
std::string utf16(const std::string& text) {
  // The braces build a two-character string, the character and a zero byte; a "\0" literal would
  // end at its zero and add nothing. This is correct for ASCII input, where the code unit's high
  // byte is zero.
  std::string out = "\xFF\xFE";
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

// Files named as observation data that hold none are listed with why, read from their start only.
TEST(Scanner, FilesNamedAsObservationDataThatHoldNoneSayWhy) {
  test::TempDir d;
  const std::string good = rinex3_obs("ROV", 10, 0, 3, 1);
  // Control bytes with a zero among the first few, and no byte-order mark, so the file must be
  // called binary rather than UTF-16.
  std::string binary(600, '\x01');
  binary[7] = '\0';
  test::write_file(d / "a_empty.obs", "");
  test::write_file(d / "b_wide.obs", utf16(good));
  test::write_file(d / "c_binary.rnx", binary);
  test::write_file(d / "d_text.obs", "hello\nworld\n");
  test::write_file(d / "e_good.obs", good);
  test::write_file(d / "notes.txt", "");  // not named as RINEX: not listed
  const auto scanned = scan_folder(d.path());
  const std::vector<std::pair<fs::path, std::string>> expected = {
      {d / "a_empty.obs", "empty file"},
      {d / "b_wide.obs", "UTF-16 text; RINEX must be saved as plain ASCII text"},
      {d / "c_binary.rnx", "binary data, not RINEX text"},
      {d / "d_text.obs", "no RINEX header (its first lines have no \"RINEX VERSION / TYPE\")"}};
  // A whole-vector comparison, so order matters as well; the a_ to e_ prefixes make the expected
  // order plain.
  EXPECT_EQ(scanned.not_rinex, expected);
  ASSERT_EQ(scanned.obs_files.size(), 1u);
  EXPECT_EQ(scanned.obs_files[0].name(), "e_good.obs");
}

TEST(Grouping, RoverIsFirstUsableObservationFile) {
  const std::string good = rinex3_obs("ROV", 10, 0, 3, 1);
  // The header promises 10:00 as the first time, but there are no epochs. Trusting the header
  // alone would make this file the rover.
  const std::string header_only = rinex3_obs("ROV", 10, 0, 0, 1, true);
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> files;  // name, content (sorted by name)
    const char* rover;                                       // "" = none
    std::vector<std::string> ignored;
  };
  const std::vector<Case> cases = {
      {"empty stray first",
       {{"A.26O", ""}, {"B.26O", good}},
       "B.26O",
       {"F/A.26O: ignored (unreadable: empty file)"}},
      {"text that is not RINEX",
       {{"A.26O", "hello\nworld\n"}, {"B.26O", good}},
       "B.26O",
       {"F/A.26O: ignored (unreadable: no RINEX header (its first lines have no \"RINEX VERSION "
        "/ TYPE\"))"}},
      {"RINEX saved as UTF-16",
       {{"A.26O", utf16(good)}, {"B.26O", good}},
       "B.26O",
       {"F/A.26O: ignored (unreadable: UTF-16 text; RINEX must be saved as plain ASCII text)"}},
      {"header naming a first time but no epoch record",
       {{"A.26O", header_only}, {"B.26O", good}},
       "B.26O",
       {"F/A.26O: ignored (no epochs)"}},
      {"two good files: the first stays",
       {{"A.26O", good}, {"B.26O", good}},
       "A.26O",
       {"F/B.26O: ignored (the rover is A.26O)"}},
      {"nothing usable",
       {{"A.26O", ""}, {"B.26O", header_only}},
       "",
       {"F/A.26O: ignored (unreadable: empty file)", "F/B.26O: ignored (no epochs)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir d;
    // The MRK makes F a flight in each case, even in the one where no observation file is usable.
    test::write_file(d / "F" / "F_Timestamp.MRK", "1\t1.0\t[2300]\n");
    for (const auto& [name, content] : c.files) test::write_file(d / "F" / name, content);
    auto g = group_flights({scan_folder(d.path())});
    ASSERT_EQ(g.flights.size(), 1u);
    // Tests the first character, so the empty string means that no rover is expected.
    if (*c.rover) {
      ASSERT_TRUE(g.flights[0].rover);
      EXPECT_EQ(g.flights[0].rover->name(), c.rover);
      EXPECT_TRUE(g.flights[0].time_first);
    } else {
      EXPECT_FALSE(g.flights[0].rover);
    }
    EXPECT_EQ(g.ignored, c.ignored);
    // Files turned down as rover must not come back as base stations.
    EXPECT_TRUE(g.bases.empty());
  }
}

TEST(Grouping, PairingByLargestOverlap) {
  // Times count from second 100000 of the week, so even 21:00 gives 175600, well below the 604800
  // s at which a week ends.
  auto t = [](int h, int m) { return core::GPSTime(2300, 100000.0 + h * 3600 + m * 60); };
  Flight f;
  f.time_first = t(10, 0);
  f.time_last = t(10, 30);
  auto mk = [](const char* name, core::GPSTime a, core::GPSTime b) {
    ScannedFile s;
    s.path = name;
    s.time_first = a;
    s.time_last = b;
    return s;
  };
  // Against the flight from 10:00 to 10:30, "early" shares 600 s and "late" 1500 s, from 10:05 on.
  // "late" must win although "early" comes first in the list and already covers the start.
  std::vector<ScannedFile> bases = {mk("early", t(9, 0), t(10, 10)), mk("late", t(10, 5), t(12, 0)),
                                    mk("otherday", t(20, 0), t(21, 0))};
  auto b = pair_flight_to_base(f, bases);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, "late");
  // The chosen base is returned and also stored in the flight, so the call changes its first
  // argument.
  EXPECT_EQ(f.base->path, "late");

  // Equal overlaps: the earlier base stays. Apart or unknown ranges: no base.
  std::vector<ScannedFile> tie = {mk("first", t(10, 0), t(10, 30)),
                                  mk("second", t(10, 0), t(10, 30))};
  EXPECT_EQ(pair_flight_to_base(f, tie)->path, "first");
  EXPECT_FALSE(pair_flight_to_base(f, {mk("apart", t(11, 0), t(12, 0))}));
  // A flight without times cannot overlap anything, so no base is picked.
  Flight nospan;
  EXPECT_FALSE(pair_flight_to_base(nospan, bases));
  // One missing end makes the overlap unknown, which is different from zero.
  EXPECT_FALSE(_overlap_seconds(t(1, 0), std::nullopt, t(1, 0), t(2, 0)));
  // Ranges that do not touch give a negative value, the size of the gap: the earlier end at 2:00
  // minus the later start at 3:00 is -3600 s.
  EXPECT_DOUBLE_EQ(*_overlap_seconds(t(1, 0), t(2, 0), t(3, 0), t(4, 0)), -3600.0);
}

}  // namespace
}  // namespace corvane::ingest
