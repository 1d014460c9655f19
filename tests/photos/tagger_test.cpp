#include "photos/tagger.h"

#include <gtest/gtest.h>

#include "core/gps_time.h"
#include "core/output_rules.h"
#include "photo_fixtures.h"
#include "photos/exif_io.h"
#include "support/test_support.h"

namespace corvane::photos {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A tiny JPEG whose camera clock reads 2024-04-28 00:00:00 (the start of GPS week 2312) plus
// `seconds` (absent: no time).
fs::path photo(const TempDir& dir, const std::string& name, std::optional<double> seconds) {
  test::ExifSpec s;
  s.thumbnail = s.maker_note = s.old_gps = false;
  s.datetime_original.clear();
  s.subsec.clear();
  if (seconds) {
    const auto whole = static_cast<long>(std::floor(*seconds));
    const long cs = std::lround((*seconds - whole) * 100);
    const auto day = core::calendar_fields(core::make_datetime(2024, 4, 28 + whole / 86400));
    const long rest = whole % 86400;
    s.datetime_original = fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", day.year, day.month,
                                      day.day, rest / 3600, rest / 60 % 60, rest % 60);
    s.subsec = fmt::format("{:02}", cs);
  }
  const fs::path p = dir / name;
  test::write_file(
      p, test::assemble(test::make_jpeg(8, 8), {test::exif_app1(test::make_exif_tiff(s))}));
  return p;
}

ppk::EventSolution event(int seq, double tow, ppk::SolutionStatus status = ppk::FIXED,
                         int week = 2312) {
  ppk::EventSolution e;
  e.seq = seq;
  e.week = week;
  e.time_tow = tow;
  e.lat = 40.0 + seq * 1e-4;
  e.lon = 30.0;
  e.height_ell = 100.0 + seq;
  e.status = status;
  e.sigma_h = 0.02;
  e.sigma_v = 0.03;
  return e;
}

std::vector<std::pair<std::string, int>> pairs(const MatchResult& m) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [p, e] : m.matched) out.emplace_back(p.filename().string(), e.seq);
  return out;
}
std::vector<std::pair<std::string, std::string>> reasons(const std::vector<PhotoReason>& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [p, why] : r)
    out.emplace_back(p.filename().string(), std::string(skip_reason_code(why)));
  return out;
}
using Pairs = std::vector<std::pair<std::string, int>>;
using Reasons = std::vector<std::pair<std::string, std::string>>;

TEST(PhotoMatching, EqualCountsPairInOrderWhateverTheClock) {
  TempDir dir;
  // Camera clock hours off; photos given out of order; one without time goes last.
  const std::vector<fs::path> photos = {
      photo(dir, "c.jpg", 7 * 3600 + 4.0), photo(dir, "x.jpg", std::nullopt),
      photo(dir, "a.jpg", 7 * 3600 + 0.0), photo(dir, "b.jpg", 7 * 3600 + 2.0),
      photo(dir, "d.jpg", 7 * 3600 + 6.0)};
  const std::vector events = {event(3, 1004), event(1, 1000), event(2, 1002), event(4, 1006),
                              event(5, 1008)};
  const auto m = match_photos_to_events(photos, events);
  EXPECT_EQ(pairs(m),
            (Pairs{{"a.jpg", 1}, {"b.jpg", 2}, {"c.jpg", 3}, {"d.jpg", 4}, {"x.jpg", 5}}));
  EXPECT_TRUE(m.skipped.empty());
}

TEST(PhotoMatching, ClockOffsetWithJitterLeavesOneEventFree) {
  TempDir dir;
  std::vector<fs::path> photos;
  const double jitter[] = {0.4, -0.3, 0.0, 0.2, -0.4};
  const int with_photo[] = {1, 2, 3, 5, 6};  // event 4 has no photo
  for (int i = 0; i < 5; ++i)
    photos.push_back(
        photo(dir, fmt::format("p{}.jpg", i), 3 * 3600 + with_photo[i] * 3.0 + jitter[i]));
  std::vector<ppk::EventSolution> events;
  for (int s = 1; s <= 6; ++s) events.push_back(event(s, s * 3.0));
  const auto m = match_photos_to_events(photos, events);
  EXPECT_EQ(pairs(m),
            (Pairs{{"p0.jpg", 1}, {"p1.jpg", 2}, {"p2.jpg", 3}, {"p3.jpg", 5}, {"p4.jpg", 6}}));
  EXPECT_TRUE(m.skipped.empty());
}

TEST(PhotoMatching, TiesAreNeverGuessedAndToleranceIsStrict) {
  TempDir dir;
  // Two photos 12 s apart, triggers 10 s apart: each photo fits each trigger as well as the
  // next, so nothing is paired, and the result says why.
  const std::vector photos = {photo(dir, "a.jpg", 100.0), photo(dir, "b.jpg", 112.0)};
  const std::vector events = {event(0, 0.0), event(1, 10.0), event(2, 20.0)};
  const auto m = match_photos_to_events(photos, events);
  EXPECT_TRUE(m.matched.empty());
  EXPECT_EQ(reasons(m.skipped),
            (Reasons{{"a.jpg", "photo_pairing_undecided"}, {"b.jpg", "photo_pairing_undecided"}}));
  ASSERT_TRUE(m.undecided);
  EXPECT_NE(m.undecided->find("equally well"), std::string::npos) << *m.undecided;
  // Two photos agreeing on the offset pair; one exactly 2.0 s from the nearest trigger does not.
  const std::vector more = {photo(dir, "c.jpg", 100.0), photo(dir, "d.jpg", 110.0),
                            photo(dir, "e.jpg", 132.0)};
  const std::vector ev2 = {event(0, 0.0), event(1, 10.0), event(2, 30.0), event(3, 45.0)};
  const auto m2 = match_photos_to_events(more, ev2);
  EXPECT_EQ(pairs(m2), (Pairs{{"c.jpg", 0}, {"d.jpg", 1}}));
  EXPECT_EQ(reasons(m2.skipped), (Reasons{{"e.jpg", "photo_unmatched"}}));
  EXPECT_NEAR(m2.clock_offset.value_or(0.0), 100.0, 1e-6);
}

TEST(PhotoMatching, CompetingPhotosAndMissingTimes) {
  TempDir dir;
  const std::vector photos = {photo(dir, "n.jpg", std::nullopt), photo(dir, "a.jpg", 1000.0),
                              photo(dir, "b.jpg", 1000.5)};
  const std::vector events = {event(1, 10.0), event(2, 11.6), event(3, 50.0), event(4, 90.0)};
  const auto m = match_photos_to_events(photos, events);
  EXPECT_EQ(pairs(m), (Pairs{{"a.jpg", 1}, {"b.jpg", 2}}));
  EXPECT_EQ(reasons(m.skipped), (Reasons{{"n.jpg", "photo_no_exif_time"}}));
  // Nothing to pair with: every timed photo is unmatched, after the untimed ones.
  const auto none = match_photos_to_events(photos, {});
  EXPECT_EQ(reasons(none.skipped), (Reasons{{"n.jpg", "photo_no_exif_time"},
                                            {"a.jpg", "photo_unmatched"},
                                            {"b.jpg", "photo_unmatched"}}));
}

TEST(PhotoMatching, OrdersEventsAcrossAGpsWeekBoundary) {
  TempDir dir;
  // Triggers 1.5 s apart around the end of week 2312; by seconds of week alone the last two
  // would sort first.
  const std::vector events = {event(3, 0.5, ppk::FIXED, 2313), event(1, 604797.5),
                              event(4, 2.0, ppk::FIXED, 2313), event(2, 604799.0)};
  std::vector<fs::path> photos;
  for (int i = 0; i < 4; ++i)
    photos.push_back(photo(dir, fmt::format("e{}.jpg", i), 604790.0 + 1.5 * i));
  EXPECT_EQ(pairs(match_photos_to_events(photos, events)),
            (Pairs{{"e0.jpg", 1}, {"e1.jpg", 2}, {"e2.jpg", 3}, {"e3.jpg", 4}}));
  // Different counts: the offset and nearest-event search work on continuous time too.
  photos.erase(photos.begin() + 2);
  EXPECT_EQ(pairs(match_photos_to_events(photos, events)),
            (Pairs{{"e0.jpg", 1}, {"e1.jpg", 2}, {"e3.jpg", 4}}));
}

// A stop asked for from the progress callback ends the copies there: the photos not yet started
// are abandoned, and those written are whole and counted. (How many a running worker finishes
// meanwhile depends on the scheduler, so only "not all" is asserted.)
TEST(TagPhotos, AStopFromTheProgressEndsTheCopiesEarly) {
  TempDir dir;
  std::vector<fs::path> photos;
  std::vector<ppk::EventSolution> events;
  for (int i = 0; i < 200; ++i) {
    photos.push_back(photo(dir, fmt::format("DJI_{:04}.JPG", i + 1), 10.0 + 2 * i));
    events.push_back(event(i + 1, 100.0 + 2 * i));
  }
  std::size_t calls = 0;
  const auto stop_at_third = [&](std::size_t done, std::size_t) {
    ++calls;
    if (done >= 3) throw corvane::Cancelled();
    return true;
  };
  std::optional<TagResult> partial;
  try {
    tag_photos(photos, events, dir / "out", nullptr, stop_at_third, nullptr, "", std::nullopt, 1);
  } catch (TaggingCancelled& stopped) {
    partial = std::move(stopped.partial);
  }
  ASSERT_TRUE(partial) << "the stop did not end the tagging";
  EXPECT_EQ(calls, 3u);
  // The copies already running when the stop came end whole; the rest never start.
  EXPECT_GE(partial->tagged.size(), 3u);
  EXPECT_LT(partial->tagged.size(), photos.size());
  std::size_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(dir / "out"))
    on_disk += e.path().extension() == ".JPG";
  EXPECT_EQ(on_disk, partial->tagged.size());
}

TEST(TagPhotos, WritesCopiesCullsAndReportsEveryPhoto) {
  TempDir dir;
  const std::vector photos = {photo(dir, "DJI_0001.JPG", 10.0), photo(dir, "DJI_0002.JPG", 12.0),
                              photo(dir, "DJI_0003.JPG", 14.0), photo(dir, "DJI_0004.JPG", 16.0),
                              photo(dir, "DJI_0005.JPG", std::nullopt)};
  test::write_file(dir / "zero.jpg", "");
  std::vector<fs::path> all = photos;
  all.push_back(dir / "zero.jpg");
  std::vector<std::string> hashes;
  for (const auto& p : photos) hashes.push_back(test::sha256_file(p));
  const std::vector events = {event(1, 100), event(2, 102, ppk::NONE), event(3, 104), event(4, 106),
                              event(5, 108)};
  std::vector<PhotoQuality> quality;
  for (const auto& p : all) {
    PhotoQuality q;
    q.path = p;
    quality.push_back(q);
  }
  quality[2].ok = false;
  quality[2].reasons = {SkipReason::Blurred};
  quality[4].ok = false;  // no time and blurred: skipped, never written
  quality[4].reasons = {SkipReason::NoExifTime, SkipReason::Blurred};
  quality[5].ok = false;
  quality[5].reasons = {SkipReason::ZeroByte};
  const fs::path out = dir / "out" / "F1";
  fs::create_directories(out);
  test::write_file(out / "DJI_0001.JPG", "already there");
  int calls = 0;
  const TagResult r = tag_photos(
      all, events, out, &quality,
      [&](std::size_t, std::size_t) {
        ++calls;
        return false;  // stops the reports, not the copies
      },
      nullptr, "", std::nullopt, 3);
  EXPECT_EQ(calls, 1);
  // 4 photos left for 5 events: matched through the clock offset.
  std::vector<std::string> tagged;
  for (const auto& [copy, ev] : r.tagged)
    tagged.push_back(fmt::format("{}:{}", copy.filename().string(), ev.seq));
  EXPECT_EQ(tagged, (std::vector<std::string>{"DJI_0001_2.JPG:1", "DJI_0004.JPG:4"}));
  ASSERT_EQ(r.culled.size(), 1u);
  EXPECT_EQ(r.culled[0].first, core::culled_folder(out) / "DJI_0003.JPG");
  EXPECT_EQ(r.sources.at(r.culled[0].first), photos[2]);
  EXPECT_EQ(r.sources.size(), 3u);
  EXPECT_EQ(r.status_counts()[ppk::FIXED], 2);
  EXPECT_EQ(r.status_counts().total(), 2);
  EXPECT_EQ(reasons(r.skipped), (Reasons{{"DJI_0005.JPG", "photo_no_exif_time"},
                                         {"zero.jpg", "photo_zero_byte"},
                                         {"DJI_0002.JPG", "event_unsolved"}}));
  // The trigger no usable photo was paired with is named (an unsolved one still had its photo).
  ASSERT_EQ(r.triggers_without_photo.size(), 1u);
  EXPECT_EQ(r.triggers_without_photo[0].seq, 5);
  EXPECT_EQ(test::read_file(out / "DJI_0001.JPG"), "already there");
  for (std::size_t i = 0; i < photos.size(); ++i)
    EXPECT_EQ(test::sha256_file(photos[i]), hashes[i]);
  EXPECT_FALSE(fs::exists(out / "DJI_0005.JPG"));
  EXPECT_FALSE(fs::exists(core::culled_folder(out) / "DJI_0005.JPG"));
  // Each photo ends with exactly one copy or one reason.
  EXPECT_EQ(r.tagged.size() + r.culled.size() + r.skipped.size(), all.size());
}

// A TIFF delivered without an embedded position is still tagged (by its sidecar), and the result
// says which file; the geoid's name reaches the copy's XMP. The TIFF has no capture time: with
// equal counts it takes the trigger left after the timed photo took its own (the photo numbers
// tell which that is).
TEST(TagPhotos, CopiesDeliveredWithLessCarryAWarning) {
  TempDir dir;
  const fs::path jpg = photo(dir, "DJI_0001.JPG", 10.0);
  const fs::path tif = dir / "DJI_0002.TIF";
  test::write_file(tif, std::string("II*\0", 4) + std::string(64, '\x07'));
  auto e1 = event(1, 1000.0), e2 = event(2, 1005.0);
  e1.height_ortho = 63.5;
  const auto r =
      tag_photos({jpg, tif}, {e1, e2}, dir / "out", nullptr, {}, nullptr, "", {}, 2, "EGM96");
  ASSERT_EQ(r.tagged.size(), 2u);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].rfind("DJI_0002.TIF: ", 0), 0u) << r.warnings[0];
  const auto xmp = _read_xmp_jpeg(dir / "out" / "DJI_0001.JPG");
  ASSERT_TRUE(xmp);
  EXPECT_NE(xmp->find("corvane:VerticalDatum=\"EGM96\""), std::string::npos);
  EXPECT_NE(xmp->find("corvane:OrthometricHeight=\"63.5000\""), std::string::npos);
}

TEST(TagPhotos, FlatModeNamesAndFailures) {
  TempDir dir;
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "B");
  const auto a = photo(dir, "A/DJI_0001.JPG", 10.0), b = photo(dir, "B/DJI_0001.JPG", 10.0);
  test::write_file(dir / "B" / "DJI_0002.JPG", "not a photo");
  const fs::path out = dir / "flat";
  std::set<std::string> used;
  const auto r1 = tag_photos({a}, {event(1, 5)}, out, nullptr, {}, &used, "A");
  const auto r2 = tag_photos({b, dir / "B" / "DJI_0002.JPG"}, {event(1, 5), event(2, 7)}, out,
                             nullptr, {}, &used, "B");
  ASSERT_EQ(r1.tagged.size(), 1u);
  EXPECT_EQ(r1.tagged[0].first, out / "DJI_0001.JPG");
  ASSERT_EQ(r2.tagged.size(), 1u);
  EXPECT_EQ(r2.tagged[0].first, out / "B_DJI_0001.JPG");
  EXPECT_EQ(reasons(r2.skipped), (Reasons{{"DJI_0002.JPG", "tag_failed"}}));
  EXPECT_EQ(used, (std::set<std::string>{"DJI_0001.JPG", "B_DJI_0001.JPG", "DJI_0002.JPG"}));
  // Without a prefix the name stays and the folder rule adds "_2".
  const auto r3 = tag_photos({b}, {event(1, 5)}, out, nullptr, {}, &used, "");
  ASSERT_EQ(r3.tagged.size(), 1u);
  EXPECT_EQ(r3.tagged[0].first, out / "DJI_0001_2.JPG");
  // A throwing progress callback leaves the call.
  EXPECT_THROW(
      tag_photos({a}, {event(1, 5)}, dir / "other", nullptr,
                 [](std::size_t, std::size_t) -> bool { throw std::runtime_error("stop"); }),
      std::runtime_error);
}

// A photo cut short is a failed photo, not a tagged one, and leaves nothing in the output.
TEST(TagPhotos, CutPhotosFailWithoutACopy) {
  TempDir dir;
  const auto good = photo(dir, "DJI_0001.JPG", 10.0);
  const auto cut = photo(dir, "DJI_0002.JPG", 12.0);
  const std::string whole = test::read_file(cut);
  test::write_file(cut, whole.substr(0, whole.size() - 40));
  const fs::path out = dir / "out";
  const auto r = tag_photos({good, cut}, {event(1, 5), event(2, 7)}, out);
  ASSERT_EQ(r.tagged.size(), 1u);
  EXPECT_EQ(r.tagged[0].first, out / "DJI_0001.JPG");
  EXPECT_EQ(reasons(r.skipped), (Reasons{{"DJI_0002.JPG", "tag_failed"}}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"DJI_0001.JPG"});
}

}  // namespace
}  // namespace corvane::photos
