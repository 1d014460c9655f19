#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "photo_fixtures.h"
#include "photos/exif_io.h"
#include "photos/tiff_gps.h"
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

// A number exiftool prints as a number, or as text when it carries a sign ("+57.318876543").
double num(const nlohmann::json& v) {
  return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
}

// Every tag written, read back by an independent reader (exiftool) on every kind of shared photo:
// the EXIF GPS IFD (JPEG and TIFF copies), the embedded XMP packet and the TIFF sidecar.
TEST(ExifRealPhotos, ExiftoolReadsBackEveryWrittenTag) {
  CORVANE_REQUIRE_REALDATA(data);
  if (!test::have_exiftool())
    GTEST_SKIP() << "exiftool not installed (scripts/setup.sh installs it)";
  struct Kind {
    const char* name;
    bool dji;         // the camera's packet declares drone-dji
    bool longtitude;  // ... and carries DJI's misspelled longitude
    bool tiff;
  };
  const Kind kinds[] = {
      {"DJI_20220602143532_0191_T.JPG", true, false, false},  // thermal JPEG, DJI packet
      {"DJI_0061.JPG", false, false, false},                  // older DJI JPEG without packet
      {"DJI_P4M_band_green.tif", true, false, true},          // multispectral TIFF
      {"100_0005_0140.tif", true, true, true},                // Phantom 4 RTK TIFF
  };
  const double lat = -20.4405123456, lon = 57.3188765432, h = 117.4321, n = 36.5;
  test::TempDir dir;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const fs::path src = data / "photos" / k.name;
    const std::string hash = test::sha256_file(src);
    const fs::path dst = dir / k.name;
    std::string warning;
    EXPECT_EQ(write_geotag(src, dst, lat, lon, h, h - n, "float", 0.0123, 0.0234, 0.011, 0.009,
                           "EGM96", &warning),
              "exif");
    EXPECT_EQ(warning, "");
    EXPECT_EQ(test::sha256_file(src), hash);

    // One GPS IFD only (the camera's is gone), with the new position and the orthometric height;
    // the EXIF values are unsigned, their hemisphere is in the Ref tags.
    const std::string lats =
        test::run_capture("exiftool -s3 -a -n -GPS:GPSLatitude '" + dst.string() + "'");
    EXPECT_EQ(std::count(lats.begin(), lats.end(), '\n'), 1) << lats;
    const auto e = exiftool_json("-n -G1 -a -GPS:all", dst);
    EXPECT_NEAR(e["GPS:GPSLatitude"].get<double>(), -lat, 1e-9);
    EXPECT_NEAR(e["GPS:GPSLongitude"].get<double>(), lon, 1e-9);
    EXPECT_EQ(e["GPS:GPSLatitudeRef"], "S");
    EXPECT_EQ(e["GPS:GPSLongitudeRef"], "E");
    EXPECT_NEAR(e["GPS:GPSAltitude"].get<double>(), h - n, 1e-9);
    EXPECT_EQ(e["GPS:GPSAltitudeRef"], 0);
    EXPECT_NEAR(e["GPS:GPSHPositioningError"].get<double>(), 0.0123, 1e-9);
    EXPECT_EQ(e["GPS:GPSVersionID"], "2 3 0 0");
    EXPECT_EQ(e["GPS:GPSStatus"], "A");
    EXPECT_EQ(e["GPS:GPSMapDatum"], "WGS-84");
    EXPECT_EQ(e["GPS:GPSProcessingMethod"], "PPK");
    EXPECT_EQ(e["GPS:GPSDifferential"], 1);

    // The XMP: embedded in every JPEG and in TIFFs that had a packet, and the TIFF sidecar.
    std::vector<std::pair<fs::path, bool>> packets = {{dst, k.dji}};
    if (k.tiff) packets.emplace_back(dir / (std::string(k.name) + ".xmp"), false);
    for (const auto& [file, dji] : packets) {
      SCOPED_TRACE(file.filename().string());
      const auto x = exiftool_json("-n -G1 -a -XMP:all", file);
      EXPECT_NEAR(x["XMP-exif:GPSLatitude"].get<double>(), lat, 1e-9);
      EXPECT_NEAR(x["XMP-exif:GPSLongitude"].get<double>(), lon, 1e-9);
      // The same delivered height as the EXIF one.
      EXPECT_NEAR(x["XMP-exif:GPSAltitude"].get<double>(), h - n, 1e-9);
      EXPECT_EQ(x["XMP-exif:GPSAltitudeRef"], 0);
      EXPECT_EQ(x["XMP-corvane:EllipsoidalHeight"], 117.4321);
      EXPECT_EQ(x["XMP-corvane:OrthometricHeight"], 80.9321);
      EXPECT_EQ(x.count("XMP-corvane:OrthometricHeightTG20"), 0u);
      EXPECT_EQ(x["XMP-corvane:VerticalDatum"], "EGM96");
      EXPECT_EQ(x["XMP-corvane:SolutionStatus"], "float");
      EXPECT_EQ(x["XMP-corvane:HorizontalAccuracy"], 0.0123);
      EXPECT_EQ(x["XMP-corvane:VerticalAccuracy"], 0.0234);
      EXPECT_EQ(x["XMP-corvane:Processor"], "Corvane");
      EXPECT_EQ(x["XMP-Camera:GPSXYAccuracy"], 0.0123);
      EXPECT_EQ(x["XMP-Camera:GPSZAccuracy"], 0.0234);
      if (!dji) {
        EXPECT_EQ(x.count("XMP-drone-dji:RtkFlag"), 0u);
        continue;
      }
      EXPECT_NEAR(num(x["XMP-drone-dji:GPSLatitude"]), lat, 1e-9);
      EXPECT_NEAR(num(x["XMP-drone-dji:GPSLongitude"]), lon, 1e-9);
      EXPECT_EQ(x.count("XMP-drone-dji:GPSLongtitude"), k.longtitude ? 1u : 0u);
      if (k.longtitude) EXPECT_NEAR(num(x["XMP-drone-dji:GPSLongtitude"]), lon, 1e-9);
      EXPECT_EQ(num(x["XMP-drone-dji:AbsoluteAltitude"]), 80.932);
      EXPECT_EQ(x["XMP-drone-dji:AltitudeType"], "RtkAlt");
      EXPECT_EQ(x["XMP-drone-dji:GpsStatus"], "RTK");
      EXPECT_EQ(x["XMP-drone-dji:RtkFlag"], 34);
      EXPECT_EQ(x["XMP-drone-dji:RtkStdLon"], 0.011);
      EXPECT_EQ(x["XMP-drone-dji:RtkStdLat"], 0.009);
      EXPECT_EQ(x["XMP-drone-dji:RtkStdHgt"], 0.0234);
    }
  }
}

// Everything exiftool reads from a TIFF but its GPS tags, the XMP and the layout pointers.
nlohmann::json tiff_tags_but_gps(const fs::path& p) {
  auto j = exiftool_json(
      "-n -G1 -a -e --File:all --System:all --ExifTool:all --GPS:all --XMP:all --Composite:all "
      "--StripOffsets --TileOffsets --ExifOffset --GPSInfo --ThumbnailOffset",
      p);
  j.erase("SourceFile");
  return j;
}

// The bytes of every strip or tile of a TIFF, located by exiftool (not by the writer's library).
std::string tiff_image_data(const fs::path& p) {
  const auto j =
      exiftool_json("-n -a -b -StripOffsets -StripByteCounts -TileOffsets -TileByteCounts", p);
  auto numbers = [&](const char* a, const char* b) {
    std::vector<std::uint64_t> v;
    const auto it = j.find(a) != j.end() ? j.find(a) : j.find(b);
    if (it == j.end()) return v;
    std::istringstream in(it->is_string() ? it->get<std::string>() : it->dump());
    for (std::uint64_t x; in >> x;) v.push_back(x);
    return v;
  };
  const auto off = numbers("StripOffsets", "TileOffsets");
  const auto len = numbers("StripByteCounts", "TileByteCounts");
  EXPECT_FALSE(off.empty());
  EXPECT_EQ(off.size(), len.size());
  const std::string file = test::read_file(p);
  std::string data;
  for (std::size_t i = 0; i < std::min(off.size(), len.size()); ++i) {
    EXPECT_LE(off[i] + len[i], file.size());
    data += file.substr(off[i], len[i]);
  }
  return data;
}

TEST(ExifRealPhotos, TiffCopiesKeepEveryOtherTagAndTheirPixels) {
  CORVANE_REQUIRE_REALDATA(data);
  if (!test::have_exiftool())
    GTEST_SKIP() << "exiftool not installed (scripts/setup.sh installs it)";
  test::TempDir dir;
  for (const char* name : {"DJI_P4M_band_green.tif", "100_0005_0140.tif"}) {
    SCOPED_TRACE(name);
    const fs::path src = data / "photos" / name;
    const fs::path dst = dir / name;
    ASSERT_EQ(write_geotag(src, dst, 1.0, 2.0, 3.0), "exif");
    const auto before = tiff_tags_but_gps(src);
    EXPECT_GT(before.size(), 10u);
    EXPECT_EQ(tiff_tags_but_gps(dst), before);
    EXPECT_TRUE(tiff_image_data(dst) == tiff_image_data(src));
    // The writer's own check agrees.
    EXPECT_EQ(_tiff_differences(src, dst, true), std::vector<std::string>{});
  }
}

// The fallback: the copy's GPS tags removed (the P4M keeps its pointer in the Exif IFD), nothing
// else changed, and the DJI maker note's inner offsets still valid (nothing was moved).
TEST(ExifRealPhotos, TiffGpsRemovalKeepsEverythingElse) {
  CORVANE_REQUIRE_REALDATA(data);
  if (!test::have_exiftool())
    GTEST_SKIP() << "exiftool not installed (scripts/setup.sh installs it)";
  test::TempDir dir;
  const fs::path src = data / "photos" / "DJI_P4M_band_green.tif";
  const fs::path copy = dir / "copy.tif";
  fs::copy_file(src, copy);
  _strip_tiff_gps(src, copy);
  EXPECT_EQ(exiftool_json("-G1 -a -GPS:all", copy).size(), 1u);  // SourceFile only
  EXPECT_EQ(tiff_tags_but_gps(copy), tiff_tags_but_gps(src));
  EXPECT_TRUE(tiff_image_data(copy) == tiff_image_data(src));
  const std::string complaints =
      test::run_capture("exiftool -validate -warning -a '" + copy.string() + "'");
  EXPECT_EQ(complaints.find("maker notes"), std::string::npos) << complaints;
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
