// Pairing photos with triggers under the faults a real flight brings: missing and extra photos,
// triggers outside the rover log, clock offsets, bursts, restarted trigger numbers, foreign
// files. Each case states the outcome of every photo: its own trigger, or a reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>

#include "core/gps_time.h"
#include "photo_fixtures.h"
#include "photos/quality.h"
#include "photos/tagger.h"
#include "support/test_support.h"

namespace corvane::photos {
namespace {

namespace fs = std::filesystem;

constexpr int kWeek = 2312;                      // 2024-04-28 to 2024-05-04
constexpr double kTow0 = 3 * 86400.0 + 36000.0;  // Wednesday 10:00 GPS time

// A flight of triggers about 2 s apart (irregular by up to a quarter second, as when the aircraft
// triggers by distance) and one photo per trigger, its camera time the trigger's UTC time plus
// the camera clock offset and a few milliseconds. Each photo's true trigger is in `truth`.
struct Flight {
  // Helpers that rename or remove photos must update truth as well, since it is keyed by path.
  std::vector<ppk::EventSolution> events;
  std::vector<PhotoFacts> photos;
  std::map<std::string, std::string> truth;  // photo -> "seq@tow" of its trigger
  bool regular = false;
};

std::string id(const ppk::EventSolution& e) {
  return fmt::format("{}@{:.3f}", e.seq, e.time_tow);
}

// GPS time runs ahead of UTC by the leap seconds, so the conversion is needed before a trigger can
// be compared with a camera time.
double utc_seconds(const ppk::EventSolution& e) {
  const auto t = core::GPSTime::from_week_tow(e.week, e.time_tow).to_utc_datetime();
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Names a photo without digits, so that no number can be read from it. Adding 26 forces at least
// two letters: 1 gives "bb", 20 gives "bu", 26 gives "ca". For the 60 photos used here
// alphabetical order is therefore flight order.
std::string letters(int k) {
  std::string s;
  for (k += 26; k > 0; k /= 26) s.insert(s.begin(), static_cast<char>('a' + k % 26));
  return s;
}

Flight make_flight(int n, double clock = 0.0, bool numbered = true, bool regular = false) {
  Flight f;
  f.regular = regular;
  // The fixed seed repeats the same flight on each run. The standard fixes the generator's output
  // but not that of the distributions, so no case should rely on exact wobble or jitter values.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> wobble(-0.25, 0.25), jitter(-0.004, 0.004),
      metres(-3.0, 3.0);
  double tow = kTow0;
  for (int k = 1; k <= n; ++k) {
    ppk::EventSolution e;
    e.seq = k;
    e.week = kWeek;
    e.time_tow = tow;
    // One degree of latitude is taken as 111320 m, so a step is about 0.00018 degrees. The same
    // factor turns the scatter of up to 3 m in the photo positions into degrees.
    e.lat = 39.9 + k * 20.0 / 111320.0;  // 20 m apart, northwards
    e.lon = 32.8;
    e.status = ppk::FIXED;
    f.events.push_back(e);
    PhotoFacts p;
    p.path = numbered ? fmt::format("DJI_{:04d}.JPG", k) : "img_" + letters(k) + ".jpg";
    // A regular flight has no jitter and exactly 2 s between triggers. Its times then look the
    // same when shifted by one trigger, which the last cases depend on.
    p.time = utc_seconds(e) + clock + (regular ? 0.0 : jitter(rng));
    p.position = std::make_pair(e.lat + metres(rng) / 111320.0, e.lon);
    f.truth[p.path.string()] = id(e);
    f.photos.push_back(p);
    tow += regular ? 2.0 : 2.0 + wobble(rng);
  }
  return f;
}

// The name must belong to a photo of the flight. The reference points into the vector, so it is
// lost once a photo is added or removed; copy the facts first if the list will change.
PhotoFacts& photo(Flight& f, const std::string& name) {
  const auto it = std::find_if(f.photos.begin(), f.photos.end(),
                               [&](const PhotoFacts& p) { return p.path == name; });
  EXPECT_NE(it, f.photos.end()) << name;
  return *it;
}

// The trigger stays in events, so the matcher sees a trigger that no photo belongs to.
void remove_photo(Flight& f, const std::string& name) {
  std::erase_if(f.photos, [&](const PhotoFacts& p) { return p.path == name; });
  f.truth.erase(name);
}

// Every photo numbered above k one higher, as the camera numbers the photos after an extra shot.
void renumber_above(Flight& f, int k) {
  // Built as a new map because renaming in place would collide: the entry moved from DJI_0021 to
  // DJI_0022 would overwrite the old DJI_0022 before that one had moved.
  std::map<std::string, std::string> truth;
  for (auto& p : f.photos) {
    const std::string old = p.path.string();
    if (const auto num = _photo_number(p.path); num && *num > k)
      p.path = fmt::format("DJI_{:04d}.JPG", *num + 1);
    // The count() check keeps photos without a true trigger out of the map; operator[] would add
    // them with an empty id.
    if (f.truth.count(old)) truth[p.path.string()] = f.truth[old];
  }
  f.truth = truth;
}

// A shot without a trigger, `after` s after the photo of trigger k.
void manual_shot(Flight& f, int k, double after = 1.0) {
  // The shot copies the position of photo k too, so its position alone does not give it away. It
  // gets no truth entry and is therefore expected as "photo_unmatched".
  PhotoFacts shot = photo(f, fmt::format("DJI_{:04d}.JPG", k));
  // Frees the name k + 1 before the shot takes it. With k = 20 the old photo 21 becomes 22 and the
  // shot becomes 21.
  renumber_above(f, k);
  shot.path = fmt::format("DJI_{:04d}.JPG", k + 1);
  *shot.time += after;
  f.photos.push_back(shot);
}

// Outcome of every photo: "seq@tow" of its trigger, or its reason code.
std::map<std::string, std::string> outcomes(const MatchResult& r) {
  // emplace reports false for a path already present, so a photo that is matched twice, or both
  // matched and skipped, fails here. One that is missing altogether shows up in the comparison
  // with expected().
  std::map<std::string, std::string> out;
  for (const auto& [p, e] : r.matched) EXPECT_TRUE(out.emplace(p.string(), id(e)).second) << p;
  for (const auto& [p, why] : r.skipped)
    EXPECT_TRUE(out.emplace(p.string(), std::string(skip_reason_code(why))).second) << p;
  return out;
}

struct Case {
  std::string name;
  // A function rather than a finished flight, so each flight is built when its test runs and no
  // test can alter another's data.
  std::function<Flight()> build;
  // Photos that do not get their true trigger, with their reason; photos without a true trigger
  // are "photo_unmatched" unless listed.
  std::map<std::string, std::string> reasons;
  // Set when the matcher must give up on the flight as a whole: every photo that has a time then
  // gets the same reason.
  bool undecided = false;
};

// Takes the flight by value because it changes the photos. Numbers are read here, after the case
// has finished renaming, so they agree with the final names.
MatchResult run(Flight f) {
  for (auto& p : f.photos) p.number = _photo_number(p.path);
  // The order of the input must not matter.
  std::reverse(f.photos.begin(), f.photos.end());
  return _match_facts(f.photos, f.events);
}

std::map<std::string, std::string> expected(const Flight& f, const Case& c) {
  std::map<std::string, std::string> out;
  for (const auto& p : f.photos) {
    const std::string name = p.path.string();
    // The order of these checks is the priority of the reasons. A missing time comes first, even
    // in an undecided flight, and a listed reason wins over the true trigger.
    if (!p.time)
      out[name] = "photo_no_exif_time";
    else if (c.undecided)
      out[name] = "photo_pairing_undecided";
    else if (c.reasons.count(name))
      out[name] = c.reasons.at(name);
    else if (f.truth.count(name))
      out[name] = f.truth.at(name);
    else
      out[name] = "photo_unmatched";
  }
  return out;
}

const std::vector<Case>& cases() {
  // A local static is built on first use, so the list is ready when the suite is instantiated
  // during static initialization, and the index means the same case there and in the test body.
  static const std::vector<Case> all = {
      {"every photo present", [] { return make_flight(60); }},
      {"first photo missing",
       [] {
         // DJI_0002 still belongs to trigger 2, so pairing the first photo with the first trigger
         // would put all 59 remaining photos one trigger off.
         auto f = make_flight(60);
         remove_photo(f, "DJI_0001.JPG");
         return f;
       }},
      {"middle photo missing",
       [] {
         auto f = make_flight(176);
         remove_photo(f, "DJI_0050.JPG");
         return f;
       }},
      {"last photo missing",
       [] {
         auto f = make_flight(60);
         remove_photo(f, "DJI_0060.JPG");
         return f;
       }},
      {"extra photo without a trigger",
       [] {
         auto f = make_flight(60);
         manual_shot(f, 20);
         return f;
       }},
      {"one missing and one extra: equal counts",
       [] {
         // Leaves 60 photos for 60 triggers, so the counts give no hint. Pairing by rank would
         // give photos 11 to 40 the trigger before their own.
         auto f = make_flight(60);
         remove_photo(f, "DJI_0010.JPG");
         manual_shot(f, 40);
         return f;
       }},
      {"first photo missing and an extra one at the end: equal counts",
       [] {
         // 1.9 s is within the normal 1.75 to 2.25 s spacing, so the extra shot looks like the
         // next photo of the line and a pairing shifted by one trigger nearly fits.
         auto f = make_flight(60);
         remove_photo(f, "DJI_0001.JPG");
         manual_shot(f, 60, 1.9);
         return f;
       }},
      {"first three triggers before the rover log: kept unsolved",
       [] {
         // The unsolved triggers stay in the list and truth is left alone: the first three photos
         // must still be paired with them, not moved on to the first solved ones.
         auto f = make_flight(44);
         for (int k = 0; k < 3; ++k) f.events[static_cast<std::size_t>(k)].status = ppk::NONE;
         return f;
       }},
      {"first three triggers before the rover log: lines lost",
       [] {
         // Here the triggers are gone, so the first three photos lose their truth and must come
         // out unmatched while the others keep their own.
         auto f = make_flight(44);
         f.events.erase(f.events.begin(), f.events.begin() + 3);
         for (int k = 1; k <= 3; ++k) f.truth.erase(fmt::format("DJI_{:04d}.JPG", k));
         return f;
       }},
      {"camera clock 3 h and 2.4 s ahead", [] { return make_flight(60, 3 * 3600.0 + 2.4); }},
      {"camera clock 3 h ahead, a photo missing",
       [] {
         // The 2.4 s left after whole hours is longer than one trigger interval, so removing only
         // the hours would still leave the photos nearest to a wrong trigger.
         auto f = make_flight(60, 3 * 3600.0 + 2.4);
         remove_photo(f, "DJI_0031.JPG");
         return f;
       }},
      {"two photos with the same time (burst)",
       [] {
         auto f = make_flight(60);
         // Trigger 31 a third of a second after 30; the camera wrote both photos at one time.
         const double dt = f.events[30].time_tow - f.events[29].time_tow - 0.3;
         // Triggers from 31 on move earlier by dt, and the photos with them, so only the gap
         // between 30 and 31 changes. A gap of 2.1 s gives dt = 1.8 and leaves 0.3 s.
         for (std::size_t k = 30; k < f.events.size(); ++k) f.events[k].time_tow -= dt;
         for (auto& p : f.photos)
           if (*_photo_number(p.path) > 30) *p.time -= dt;
         // The ids contain the trigger time, so truth must be rebuilt whenever event times change.
         f.truth.clear();
         for (std::size_t k = 0; k < f.events.size(); ++k)
           f.truth[fmt::format("DJI_{:04d}.JPG", k + 1)] = id(f.events[k]);
         // With equal times the two photos can be told apart only by number and position.
         photo(f, "DJI_0031.JPG").time = photo(f, "DJI_0030.JPG").time;
         return f;
       }},
      {"two trigger files whose numbers restart at 1",
       [] {
         auto f = make_flight(60);
         // Index 30 is trigger 31, which becomes number 1 again two minutes later. From here on a
         // photo's number no longer equals its trigger's number.
         for (std::size_t k = 30; k < 60; ++k) {
           f.events[k].seq -= 30;
           f.events[k].time_tow += 120.0;  // the second battery
         }
         for (auto& p : f.photos)
           if (*_photo_number(p.path) > 30) *p.time += 120.0;
         f.truth.clear();
         for (std::size_t k = 0; k < f.events.size(); ++k)
           f.truth[fmt::format("DJI_{:04d}.JPG", k + 1)] = id(f.events[k]);
         // Takes away the first photo after the restart, so the first one left in the second part
         // belongs to trigger number 2, not 1.
         remove_photo(f, "DJI_0031.JPG");
         return f;
       }},
      {"photo names without numbers, one missing",
       [] {
         auto f = make_flight(60, 0.0, false);
         remove_photo(f, "img_" + letters(20) + ".jpg");
         return f;
       }},
      {"an extra ground photo before take-off",
       [] {
         auto f = make_flight(60);
         // Moves every photo up by one, so DJI_0002 is now the photo of trigger 1 and DJI_0001 is
         // free for the ground shot, which is taken five minutes earlier.
         renumber_above(f, 0);
         PhotoFacts ground = photo(f, "DJI_0002.JPG");
         ground.path = "DJI_0001.JPG";
         *ground.time -= 300.0;
         f.photos.push_back(ground);
         return f;
       }},
      {"a duplicated trigger line",
       [] {
         // The copy of trigger 21 sits next to the original. It must neither use up a second photo
         // nor push the later photos along by one.
         auto f = make_flight(60);
         f.events.insert(f.events.begin() + 20, f.events[20]);
         return f;
       }},
      {"a garbage line read as a trigger",
       [] {
         // The false trigger is 0.9 s after trigger 25, between two real ones, and is added at the
         // end, so the list is not in time order either.
         auto f = make_flight(60);
         ppk::EventSolution junk = f.events[24];
         junk.seq = 517;
         junk.time_tow += 0.9;
         f.events.push_back(junk);
         return f;
       }},
      {"one photo's clock an hour off",
       [] {
         // The number still fits trigger 20, but a number must not outvote a time that is an hour
         // wrong. The neighbours keep their own triggers.
         auto f = make_flight(60);
         *photo(f, "DJI_0020.JPG").time += 3600.0;
         return f;
       },
       {{"DJI_0020.JPG", "photo_unmatched"}}},
      {"a photo without EXIF time",
       [] {
         auto f = make_flight(60);
         photo(f, "DJI_0020.JPG").time.reset();
         return f;
       }},
      {"a linked duplicate of a photo",
       [] {
         // Number, time and position are identical and only the path differs. The linked copy has
         // no truth entry, so the original must win the trigger and the link stays unmatched.
         auto f = make_flight(60);
         PhotoFacts dup = photo(f, "DJI_0020.JPG");
         dup.path = "link/DJI_0020.JPG";
         f.photos.push_back(dup);
         return f;
       }},
      {"photo names swapped: time and sequence disagree",
       [] {
         auto f = make_flight(60);
         // The temporary name is needed because photo() finds by path, and two photos called
         // DJI_0021.JPG could not be told apart.
         photo(f, "DJI_0021.JPG").path = "tmp";
         photo(f, "DJI_0020.JPG").path = "DJI_0021.JPG";
         photo(f, "tmp").path = "DJI_0020.JPG";
         std::swap(f.truth["DJI_0020.JPG"], f.truth["DJI_0021.JPG"]);
         return f;
       },
       {{"DJI_0020.JPG", "photo_sequence_mismatch"}, {"DJI_0021.JPG", "photo_sequence_mismatch"}}},
      {"a photo's own position far from its trigger",
       [] {
         auto f = make_flight(60);
         // 80 m is four trigger spacings and far more than the 3 m scatter. Time and number still
         // point to trigger 15, so the position works as a veto and not as a way to choose another
         // trigger.
         photo(f, "DJI_0015.JPG").position->first += 80.0 / 111320.0;
         return f;
       },
       {{"DJI_0015.JPG", "photo_far_from_trigger"}}},
      {"camera date two days off", [] { return make_flight(60, 2 * 86400.0); }, {}, true},
      {"regular triggers: first photo missing, numbers decide",
       [] {
         // With exact 2 s spacing the 59 photos fit triggers 2 to 60 with a correct clock and
         // triggers 1 to 59 with a clock 2 s off. The names, which start at 0002, settle it.
         auto f = make_flight(60, 0.0, true, true);
         remove_photo(f, "DJI_0001.JPG");
         return f;
       }},
      {"regular triggers: first photo missing, no numbers: never a guess",
       [] {
         // The same two solutions fit and there is no number to choose between them, so the whole
         // flight must be reported as undecided.
         auto f = make_flight(60, 0.0, false, true);
         remove_photo(f, "img_" + letters(1) + ".jpg");
         return f;
       },
       {},
       true},
      {"regular triggers, every photo present, no numbers",
       [] { return make_flight(60, 0.0, false, true); }},
  };
  return all;
}

class Pairing : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Pairing, EveryPhotoGetsItsOwnTriggerOrAReason) {
  const Case& c = cases()[GetParam()];
  const Flight f = c.build();
  const MatchResult r = run(f);
  // Comparing whole maps also catches a photo that is absent from the result and one that was not
  // in the input.
  EXPECT_EQ(outcomes(r), expected(f, c)) << c.name;
  EXPECT_EQ(r.undecided.has_value(), c.undecided) << c.name << ": " << r.undecided.value_or("");
}

// The end of Range is exclusive, so the indices run from 0 to the last case.
INSTANTIATE_TEST_SUITE_P(Faults, Pairing, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // "first photo missing" becomes "first_photo_missing". Case names must
                           // therefore differ in more than punctuation.
                           std::string n = cases()[info.param].name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(PairingNumbers, CameraFileNames) {
  EXPECT_EQ(_photo_number("DJI_0050.JPG"), 50);
  // The 14-digit time stamp, the folder and the trailing letter are all passed over; the
  // four-digit group is the photo's number.
  EXPECT_EQ(_photo_number("a/DJI_20260607045947_0050_D.JPG"), 50);
  EXPECT_EQ(_photo_number("IMG-1234.jpg"), 1234);
  EXPECT_EQ(_photo_number("DJI_0050_2.JPG"), std::nullopt);  // a renamed copy
  EXPECT_EQ(_photo_number("photo.jpg"), std::nullopt);
  EXPECT_EQ(_photo_number("img_ab.jpg"), std::nullopt);
  EXPECT_EQ(_photo_number("12345.jpg"), std::nullopt);
}

// The photo facts come from the file: EXIF time, EXIF GPS and the number in the name.
TEST(PairingFacts, ReadFromTheFile) {
  test::TempDir dir;
  test::ExifSpec s;
  // The fixture's own GPS tags are switched off, so the position read back can come only from the
  // tags added below.
  s.thumbnail = s.maker_note = s.old_gps = false;
  s.datetime_original = "2024:05:01 10:00:12";
  s.subsec = "5";
  Exiv2::ExifData ed;
  std::string tiff = test::make_exif_tiff(s);
  // Add a GPS position by re-encoding with the tags.
  Exiv2::ExifParser::decode(ed, reinterpret_cast<const Exiv2::byte*>(tiff.data()),
                            static_cast<std::uint32_t>(tiff.size()));
  ed["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  ed["Exif.GPSInfo.GPSLongitudeRef"] = "W";
  auto v = Exiv2::Value::create(Exiv2::unsignedRational);
  // 39 + 54/60 + 36/3600 = 39.91 degrees. The longitude below is 32 + 48/60 = 32.8, and its
  // reference W makes it -32.8.
  v->read("39/1 54/1 36/1");
  ed.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), v.get());
  // Reusing v is fine because add() stores a clone, so the latitude already added does not change.
  v->read("32/1 48/1 0/1");
  ed.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), v.get());
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, ed);
  tiff.assign(reinterpret_cast<const char*>(blob.data()), blob.size());
  const fs::path p = dir / "DJI_20240501100012_0007_D.JPG";
  test::write_file(p, test::assemble(test::make_jpeg(8, 8), {test::exif_app1(tiff)}));
  const PhotoFacts f = _photo_facts(p);
  EXPECT_EQ(f.number, 7);
  ASSERT_TRUE(f.time);
  // Compared with _capture_seconds instead of a fixed number, so this checks that the two
  // functions agree on the time, not which time it is.
  EXPECT_NEAR(*f.time - *_capture_seconds(p), 0.0, 1e-9);
  ASSERT_TRUE(f.position);
  EXPECT_NEAR(f.position->first, 39.91, 1e-9);
  EXPECT_NEAR(f.position->second, -32.8, 1e-9);
}

// Files that cannot be a photo are found without decoding them, before matching.
TEST(PhotoFileChecks, ForeignAndCutFilesAreCorrupt) {
  test::TempDir dir;
  const std::string jpeg = test::assemble(test::make_jpeg(16, 16), {});
  // Zero bytes after the end-of-image marker are accepted, while losing the last 30 bytes, marker
  // included, is not. The PNG is judged by its content despite its name, and the TIFF passes on
  // its signature although its structure leads nowhere.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"whole.JPG", jpeg},
      {"padded.JPG", jpeg + std::string(300, '\0')},
      {"cut.JPG", jpeg.substr(0, jpeg.size() - 30)},
      {"png.JPG", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x')},
      {"tiff.TIF", std::string("II*\0", 4) + std::string(64, '\x07')},
      {"empty.JPG", ""},
  };
  std::vector<fs::path> paths;
  for (const auto& [name, bytes] : files) {
    test::write_file(dir / name, bytes);
    paths.push_back(dir / name);
  }
  // Never written, so it tests a file that cannot be opened, which has a different reason from one
  // that is empty.
  paths.push_back(dir / "gone.JPG");
  std::vector<std::string> got;
  // Results are collected as they come, so the comparison also requires one result per path in
  // input order. The first reason is read only for files that are not ok.
  for (const auto& q : check_photo_files(paths, 2))
    got.push_back(q.path.filename().string() + ":" +
                  std::string(q.ok ? "ok" : skip_reason_code(q.reasons.front())));
  EXPECT_EQ(got,
            (std::vector<std::string>{"whole.JPG:ok", "padded.JPG:ok", "cut.JPG:photo_corrupt",
                                      "png.JPG:photo_corrupt", "tiff.TIF:ok",
                                      "empty.JPG:photo_zero_byte", "gone.JPG:photo_unreadable"}));
}

}  // namespace
}  // namespace corvane::photos
