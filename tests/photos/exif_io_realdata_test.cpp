#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "photo_fixtures.h"
#include "photos/exif_io.h"
#include "support/test_support.h"

namespace corvane::photos {
namespace {

namespace fs = std::filesystem;

// Header segments other than the metadata APP1 segments, as (marker, payload).
std::vector<std::pair<int, std::string>> non_app1(const std::string& jpeg) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& s : _iter_segments(jpeg))
    if (s.marker != 0xE1) out.emplace_back(s.marker, std::string(s.payload));
  return out;
}

// Offset of the entropy-coded data: the first byte after the SOS segment.
std::size_t after_header(const std::string& jpeg) {
  const auto segs = _iter_segments(jpeg);
  return static_cast<std::size_t>(segs.back().payload.data() + segs.back().payload.size() -
                                  jpeg.data());
}

nlohmann::json exiftool_json(const std::string& args, const fs::path& p) {
  return nlohmann::json::parse(
      test::run_capture("exiftool -j " + args + " '" + p.string() + "'"))[0];
}

TEST(ExifRealPhotos, ThermalJpegsKeepEverySegmentAndGainRtkAttributes) {
  CORVANE_REQUIRE_REALDATA(data);
  test::TempDir dir;
  for (const char* name : {"DJI_20220602143532_0191_T.JPG", "DJI_20220602143534_0192_T.JPG"}) {
    const fs::path src = data / "photos" / name;
    const std::string hash = test::sha256_file(src);
    const fs::path dst = dir / "out" / name;
    ASSERT_EQ(
        write_geotag(src, dst, 51.3661314159, 12.3089501234, 252.1234, 208.5, "fixed", 0.015, 0.03),
        "exif");
    EXPECT_EQ(test::sha256_file(src), hash);
    const std::string in = test::read_file(src), out = test::read_file(dst);
    // APP2 multi-picture, eleven APP3, APP4, APP5, tables: all kept byte for byte, and the scan.
    const auto kept = non_app1(in);
    EXPECT_EQ(non_app1(out).size(), kept.size());
    EXPECT_EQ(non_app1(out), kept);
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](auto& s) { return s.first == 0xE3; }), 11);
    EXPECT_TRUE(out.substr(after_header(out)) == in.substr(after_header(in)));
    const auto xmp = _xmp_from_bytes(out);
    ASSERT_TRUE(xmp);
    EXPECT_NE(xmp->find("drone-dji:RtkFlag=\"50\""), std::string::npos);
    EXPECT_NE(xmp->find("drone-dji:GpsStatus=\"RTK\""), std::string::npos);
    EXPECT_NE(xmp->find("drone-dji:GimbalPitchDegree=\"-90.00\""), std::string::npos);
    if (!test::have_exiftool()) continue;
    // The preview behind the multi-picture index is still a whole JPEG.
    const fs::path preview = dir / (std::string(name) + ".preview.jpg");
    test::run_capture("exiftool -b -PreviewImage '" + dst.string() + "' > '" + preview.string() +
                      "'");
    const std::string pv = test::read_file(preview);
    ASSERT_GT(pv.size(), 1000u);
    EXPECT_EQ(pv.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(pv.substr(pv.size() - 2), "\xFF\xD9");
    const auto j = exiftool_json("-n -G1 -a", dst);
    EXPECT_NEAR(j["GPS:GPSLatitude"].get<double>(), 51.3661314159, 1e-9);
    EXPECT_NEAR(j["GPS:GPSAltitude"].get<double>(), 208.5, 1e-9);
    EXPECT_EQ(j["XMP-drone-dji:RtkFlag"], 50);
    const auto before = exiftool_json("-validate -warning -error -a -G1", src);
    const auto after = exiftool_json("-validate -warning -error -a -G1", dst);
    std::set<std::string> old;
    for (const auto& [k, v] : before.items()) old.insert(v.dump());
    for (const auto& [k, v] : after.items())
      if (k != "SourceFile" && k.find("Validate") == std::string::npos) {
        EXPECT_TRUE(old.count(v.dump())) << name << " new complaint: " << v.dump();
      }
  }
}

TEST(ExifRealPhotos, OldDjiPhotoKeepsMakerNotesAndGetsAPacket) {
  CORVANE_REQUIRE_REALDATA(data);
  test::TempDir dir;
  const fs::path src = data / "photos" / "DJI_0061.JPG";
  const std::string hash = test::sha256_file(src);
  const fs::path dst = dir / "DJI_0061.JPG";
  ASSERT_EQ(write_geotag(src, dst, 46.84, 16.0, 200.0), "exif");
  EXPECT_EQ(test::sha256_file(src), hash);
  EXPECT_EQ(_xmp_from_bytes(test::read_file(dst)),
            _build_xmp(46.84, 16.0, 200.0, std::nullopt, "fixed", 0, 0));
  if (!test::have_exiftool()) return;
  const auto a =
      exiftool_json("-G1 -a -DJI:all -IFD1:all -ExifIFD:all --IFD1:ThumbnailOffset", src);
  auto b = exiftool_json("-G1 -a -DJI:all -IFD1:all -ExifIFD:all --IFD1:ThumbnailOffset", dst);
  b["SourceFile"] = a["SourceFile"];
  EXPECT_EQ(a, b);
  EXPECT_GT(a.size(), 40u);
}

TEST(ExifRealPhotos, TiffsGetSidecarsAndExactCopies) {
  CORVANE_REQUIRE_REALDATA(data);
  test::TempDir dir;
  for (const char* name : {"DJI_P4M_band_green.tif", "100_0005_0140.tif"}) {
    const fs::path src = data / "photos" / name;
    const fs::path dst = dir / name;
    ASSERT_EQ(write_geotag(src, dst, 1.0, 2.0, 3.0), "sidecar");
    EXPECT_EQ(test::sha256_file(dst), test::sha256_file(src));
    EXPECT_TRUE(fs::exists(dir / (std::string(name) + ".xmp")));
  }
}

TEST(ExifRealPhotos, CaptureTimes) {
  CORVANE_REQUIRE_REALDATA(data);
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::optional<core::DateTime> want;
  };
  const Case cases[] = {
      {"DJI_0061.JPG", sys_days{2015y / October / 16} + 13h + 23min + 16s},
      {"DJI_20220602143532_0191_T.JPG", sys_days{2022y / June / 2} + 14h + 35min + 32s},
      {"DJI_20220602143534_0192_T.JPG", sys_days{2022y / June / 2} + 14h + 35min + 34s},
      {"DJI_P4M_band_green.tif", sys_days{2021y / July / 22} + 10h + 18min + 45s},
      {"100_0005_0140.tif", std::nullopt},  // its EXIF has no date; only the XMP has one
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_capture_time(data / "photos" / c.name), c.want) << c.name;
}

}  // namespace
}  // namespace corvane::photos
