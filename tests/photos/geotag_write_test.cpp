/*
 * Runs write_geotag on photos built in memory and saved in a temporary directory, then reads the
 * copy back and compares it with its source. JPEG copies are split by _iter_segments, decoded with
 * Exiv2 and walked byte by byte along the IFD chain, while the exiftool test gives an opinion that
 * shares no code with the writer. Source bytes or hashes are kept, so a test can show afterwards
 * that the original was not touched. Other tests cover sidecars, file times and permissions, and
 * inputs that must raise Error without leaving a file behind.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "core/error.h"
#include "photo_fixtures.h"
#include "photos/exif_io.h"
#include "support/test_support.h"

namespace corvane::photos {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Takes the first APP1 segment that carries EXIF and drops its six-byte prefix, so offset 0 of the
// result is the TIFF header. The explicit length 6 is needed because a plain literal would end at
// the first NUL. A JPEG without EXIF gives an empty string.
std::string tiff_of(const std::string& jpeg) {
  for (const auto& s : _iter_segments(jpeg))
    if (s.marker == 0xE1 && s.payload.substr(0, 6) == std::string_view("Exif\0\0", 6))
      return std::string(s.payload.substr(6));
  return {};
}

Exiv2::ExifData decode(const std::string& tiff) {
  Exiv2::ExifData ed;
  Exiv2::ExifParser::decode(ed, reinterpret_cast<const Exiv2::byte*>(tiff.data()),
                            static_cast<uint32_t>(tiff.size()));
  return ed;
}

// Lists the raw bytes in decimal, so "ASC" becomes "65 83 67". Used for Undefined values; the byte
// order given to copy() has no effect on one-byte elements.
std::string bytes_text(const Exiv2::Exifdatum& d) {
  std::vector<Exiv2::byte> b(d.size());
  d.copy(b.data(), Exiv2::littleEndian);
  std::string s;
  for (auto c : b) s += fmt::format("{}{}", s.empty() ? "" : " ", int(c));
  return s;
}

// Every non-GPS tag as "key=type:value", pointer tags left out (their values are offsets).
std::set<std::string> non_gps_tags(const Exiv2::ExifData& ed) {
  // A set drops order and exact repeats: the comparison asks which tags exist and what they hold,
  // not where they sit in the block.
  std::set<std::string> out;
  for (const auto& d : ed) {
    const std::string key = d.key();
    if (d.groupName() == "GPSInfo" || key == "Exif.Image.ExifTag" || key == "Exif.Image.GPSTag" ||
        key == "Exif.Photo.InteroperabilityTag" || key == "Exif.Thumbnail.JPEGInterchangeFormat")
      continue;
    // typeName() can be null for a type Exiv2 has no name for, and a null C string must not reach
    // the formatter.
    out.insert(fmt::format("{}={}:{}", key, d.typeName() ? d.typeName() : "?", d.toString()));
  }
  return out;
}

std::string thumbnail(const Exiv2::ExifData& ed) {
  // The bytes are copied into a string because the buffer dies with this function. A photo without
  // a thumbnail gives an empty string, so comparing two results proves little unless one is also
  // checked to be non-empty.
  Exiv2::ExifThumbC t(ed);
  const auto buf = t.copy();
  return std::string(reinterpret_cast<const char*>(buf.pData_),
                     static_cast<std::size_t>(buf.size_));
}

// Checks that every IFD of a TIFF block ends with its next-IFD field, zero for all but IFD0.
void expect_ifds_terminated(const std::string& t) {
  // The TIFF header takes 8 bytes, with the offset of IFD0 in the last four. A failed ASSERT
  // leaves this helper but not the test that called it.
  ASSERT_GE(t.size(), 8u);
  const bool le = t[0] == 'I';
  // Offsets come from the file under test, so at() is used: a wrong one throws and fails the test
  // instead of reading past the string. In an "II" block the bytes 10 00 give 16, in an "MM" block
  // 4096.
  auto u16 = [&](std::size_t p) {
    const auto a = static_cast<uint8_t>(t.at(p)), b = static_cast<uint8_t>(t.at(p + 1));
    return static_cast<uint32_t>(le ? a | b << 8 : b | a << 8);
  };
  auto u32 = [&](std::size_t p) {
    return le ? u16(p) | u16(p + 2) << 16 : u16(p) << 16 | u16(p + 2);
  };
  // An IFD is a two-byte count followed by 12-byte entries whose value field starts at byte 8. For
  // the pointer tags looked up here that value is the offset of another IFD. Zero can mean "not
  // found" because the TIFF header occupies offset 0.
  auto entry = [&](uint32_t ifd, uint16_t tag) -> uint32_t {
    const uint32_t n = u16(ifd);
    for (uint32_t i = 0; i < n; ++i)
      if (u16(ifd + 2 + 12 * i) == tag) return u32(ifd + 2 + 12 * i + 8);
    return 0;
  };
  // The next-IFD field follows the last entry: an IFD at offset 8 with 3 entries has it at 8 + 2 +
  // 36 = 46.
  auto next_field = [&](uint32_t ifd) { return u32(ifd + 2 + 12 * u16(ifd)); };
  const uint32_t ifd0 = u32(4);
  const uint32_t exif = entry(ifd0, 34665), gps = entry(ifd0, 34853);
  // Without this stop a missing GPS pointer would make the check below read the TIFF header as an
  // IFD.
  ASSERT_NE(gps, 0u);
  EXPECT_EQ(next_field(gps), 0u);
  if (exif) {
    EXPECT_EQ(next_field(exif), 0u);
    // The interoperability pointer is an entry of the Exif IFD, not of IFD0, so it can be looked
    // up only once the Exif IFD is found.
    if (const uint32_t interop = entry(exif, 40965)) {
      EXPECT_EQ(next_field(interop), 0u);
    }
  }
  // IFD0 may link to IFD1, which describes the thumbnail. The chain has to end there; leftover
  // bytes in this field would send a reader to a directory that does not exist.
  if (const uint32_t ifd1 = next_field(ifd0)) {
    EXPECT_EQ(next_field(ifd1), 0u);
  }
}

struct Source {
  fs::path path;
  std::string bytes;
};

// Writes a 64x48 JPEG that carries both an EXIF block and a camera XMP packet, and keeps the same
// bytes in memory as the "before" side of later comparisons.
Source dji_source(const TempDir& dir, const std::string& name = "DJI_0001.JPG") {
  Source s{dir / name,
           test::assemble(test::make_jpeg(64, 48), {test::exif_app1(test::make_exif_tiff()),
                                                    test::xmp_app1(test::dji_packet())})};
  test::write_file(s.path, s.bytes);
  return s;
}

TEST(WriteGeotag, JpegCopyHasExactGpsIfdAndKeepsEverythingElse) {
  TempDir dir;
  const Source src = dji_source(dir);
  const std::string hash = test::sha256_file(src.path);
  // Neither "out" nor "deeper" exists yet, so the call has to create the whole chain of
  // directories.
  const fs::path dst = dir / "out" / "deeper" / "DJI_0001.JPG";
  EXPECT_EQ(write_geotag(src.path, dst, 38.4211986, -27.5, 120.5, 85.25, "fixed", 0.012, 0.025,
                         0.008, 0.009),
            "exif");
  EXPECT_EQ(test::sha256_file(src.path), hash);
  // Exactly one entry means that no temporary file and no sidecar stayed beside the tagged JPEG.
  EXPECT_EQ(std::distance(fs::directory_iterator(dst.parent_path()), fs::directory_iterator()), 1);

  const std::string out = test::read_file(dst);
  const std::string tiff = tiff_of(out);
  const auto before = decode(tiff_of(src.bytes)), after = decode(tiff);
  // The GPS IFD holds exactly the new tags, with their types and rational forms.
  std::vector<std::string> gps;
  // A vector keeps order and repeats, so a doubled, leftover or misplaced GPS tag fails the
  // comparison.
  for (const auto& d : after)
    if (d.groupName() == "GPSInfo")
      gps.push_back(fmt::format("{:04x} {} {} {}", d.tag(), d.typeName(), d.count(),
                                d.typeId() == Exiv2::undefined ? bytes_text(d) : d.toString()));
  // Longitude -27.5 becomes 27 degrees 30 minutes with reference W. The altitude is the
  // orthometric 85.25, stored as 852500/10000, not the 120.5 passed before it. The horizontal
  // sigma 0.012 becomes 120/10000.
  const std::vector<std::string> want = {
      "0000 Byte 4 2 3 0 0",
      "0001 Ascii 2 N",
      "0002 Rational 3 38/1 25/1 33/2",  // 38.4211986 -> 16.50 s... checked below exactly
      "0003 Ascii 2 W",
      "0004 Rational 3 27/1 30/1 0/1",
      "0005 Byte 1 0",
      "0006 Rational 1 852500/10000",
      "0009 Ascii 2 A",
      "0012 Ascii 7 WGS-84",
      "001b Undefined 11 65 83 67 73 73 0 0 0 80 80 75",
      "001e Short 1 1",
      "001f Rational 1 120/10000",
  };
  // The seconds entry in the list above is only a placeholder. It is replaced by the fraction
  // _to_dms_rationals returns, so this test fixes whole degrees and minutes but leaves the form of
  // the seconds to that function.
  const auto lat = _to_dms_rationals(38.4211986);
  std::vector<std::string> want_fixed = want;
  want_fixed[2] = fmt::format("0002 Rational 3 38/1 25/1 {}/{}", lat[2].num, lat[2].den);
  EXPECT_EQ(gps, want_fixed);
  // Every other tag, the maker note and the thumbnail are unchanged.
  EXPECT_EQ(non_gps_tags(after), non_gps_tags(before));
  // Equal tag sets would also result if the fixture had no maker note at all, so its presence is
  // checked by itself; the thumbnail gets the same treatment below.
  EXPECT_NE(after.findKey(Exiv2::ExifKey("Exif.Photo.MakerNote")), after.end());
  EXPECT_EQ(thumbnail(after), thumbnail(before));
  EXPECT_FALSE(thumbnail(after).empty());
  expect_ifds_terminated(tiff);
  // Camera packet kept and patched; the scan data is byte for byte the source's.
  const auto xmp = _xmp_from_bytes(out);
  ASSERT_TRUE(xmp);
  // Gimbal yaw exists only in the source packet, so finding it shows that the packet was patched
  // rather than replaced by a new one.
  EXPECT_NE(xmp->find("drone-dji:GimbalYawDegree=\"+12.30\""), std::string::npos);
  EXPECT_NE(xmp->find("drone-dji:RtkFlag='50'"), std::string::npos);
  EXPECT_NE(xmp->find("corvane:OrthometricHeightTG20=\"85.2500\""), std::string::npos);
  // 0.008 is the first of the last two sigmas in the call, which fixes the argument order:
  // longitude comes before latitude.
  EXPECT_NE(xmp->find("drone-dji:RtkStdLon=\"0.00800\""), std::string::npos);
  const std::string scan = test::make_jpeg(64, 48);
  // Finds where the last listed segment ends by subtracting pointers. This works only because
  // payload is a view into the very string passed in, so that string must be the one given to
  // _iter_segments.
  auto after_header = [](const std::string& jpeg) {
    const auto segs = _iter_segments(jpeg);
    return static_cast<std::size_t>(segs.back().payload.data() + segs.back().payload.size() -
                                    jpeg.data());
  };
  // Comparing inside EXPECT_TRUE keeps a failure from printing kilobytes of binary data.
  EXPECT_TRUE(out.substr(after_header(out)) == scan.substr(after_header(scan)));
  // Capture time survives.
  EXPECT_EQ(read_capture_time(dst), read_capture_time(src.path));
}

// The copy is built from the header segments alone and the rest of the file is appended from the
// source: it must equal the rebuild of the whole file in memory, whatever the header's size.
TEST(WriteGeotag, CopyEqualsTheWholeFileRebuild) {
  TempDir dir;
  const std::string body = test::make_jpeg(64, 48);
  std::vector<std::string> big = {test::exif_app1(test::make_exif_tiff())};
  for (int i = 0; i < 7; ++i) {  // about 420 kB of APP2 segments before the scan
    // APP2 marker, then the length 0xEA62 = 60002, which counts its own two bytes plus the 60000
    // of filler. Changing the filler size means changing these bytes too.
    std::string seg = "\xFF\xE2\xEA\x62";
    // A different letter per segment makes a lost, repeated or reordered one visible.
    seg += std::string(60000, static_cast<char>('a' + i));
    big.push_back(seg);
  }
  // The camera packet comes after the large segments, so it is found only if the header is read to
  // its end.
  big.push_back(test::xmp_app1(test::dji_packet()));
  const std::string large_header = test::assemble(body, big);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Besides the large header, one photo has no metadata at all and one has 100000 bytes after its
  // end-of-image marker, which the copy must carry over.
  const Case cases[] = {
      {"large_header.jpg", large_header},
      {"bare.jpg", body},
      {"trailing_bytes.jpg", body + std::string(100000, '\0')},
  };
  for (const auto& c : cases) {
    const fs::path src = dir / c.name;
    test::write_file(src, c.bytes);
    const fs::path dst = dir / "out" / c.name;
    ASSERT_EQ(write_geotag(src, dst, 12.5, -3.25, 99.0, std::nullopt, "float", 0.02, 0.04), "exif")
        << c.name;
    // The write above used "float" and this payload uses "fixed". They agree because a float with
    // sigmas of 0.02 and 0.04 m stays far below the 1 m at which the method text changes.
    const std::string exif =
        _geotag_exif_payload(tiff_of(c.bytes), 12.5, -3.25, 99.0, 0.02, "fixed", 0.03);
    const std::string packet = _build_xmp(12.5, -3.25, 99.0, std::nullopt, "float", 0.02, 0.04, 0.0,
                                          0.0, _xmp_from_bytes(c.bytes));
    // EXIF goes in first and the packet is inserted into that result. The packet itself is patched
    // from the one in the untouched source bytes.
    const std::string want = _insert_xmp_into_bytes(_replace_exif_in_bytes(c.bytes, exif), packet);
    EXPECT_TRUE(test::read_file(dst) == want) << c.name;
    EXPECT_TRUE(test::read_file(src) == c.bytes) << c.name;
  }
}

// A photo cut short or without image data has nothing to tag: an error naming the fault, no copy.
TEST(WriteGeotag, CutPhotosAreRefusedWithTheFault) {
  TempDir dir;
  const std::string body = test::make_jpeg(64, 48);
  std::string big_app2 = "\xFF\xE2\xEA\x62";
  big_app2 += std::string(60000, 'a');
  // The APP2 segment directly follows the two-byte SOI marker, hence "at byte 2" in the first
  // expected message.
  const std::string with_app2 = test::assemble(body, {big_app2});
  // The scan data starts after the SOS segment and ends with FF D9.
  const std::size_t sos = body.find("\xFF\xDA");
  // Skips the SOS marker and then the segment by its big-endian length, which includes the two
  // length bytes. A length of 12 puts the scan at sos + 14.
  const std::size_t scan = sos + 2 +
                           ((std::size_t{static_cast<unsigned char>(body[sos + 2])} << 8) |
                            static_cast<unsigned char>(body[sos + 3]));
  const std::size_t app2_end = 2 + big_app2.size();
  struct Case {
    const char* name;
    std::string bytes;
    const char* fault;
  };
  // The cuts move steadily through the file: inside a segment, exactly on a segment boundary, at
  // and just after the scan start, halfway through the scan, and one byte short, where FF remains
  // without D9.
  const Case cases[] = {
      {"cut_in_a_segment.jpg", with_app2.substr(0, 30000), "segment FFE2 at byte 2 runs past"},
      {"header_only.jpg", with_app2.substr(0, app2_end), "ends before its image data"},
      {"no_scan_data.jpg", body.substr(0, scan), "no end-of-image marker"},
      {"scan_start_only.jpg", body.substr(0, scan + 12), "no end-of-image marker"},
      {"cut_in_half.jpg", body.substr(0, (scan + body.size()) / 2), "no end-of-image marker"},
      {"last_byte_lost.jpg", body.substr(0, body.size() - 1), "no end-of-image marker"},
  };
  for (const auto& c : cases) {
    const fs::path src = dir / c.name;
    test::write_file(src, c.bytes);
    // EXPECT_THROW would discard the message, and the message is what matters here: it must name
    // both the fault and the file.
    try {
      write_geotag(src, dir / "out" / c.name, 12.5, -3.25, 99.0);
      ADD_FAILURE() << c.name << " was tagged";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
    EXPECT_TRUE(test::read_file(src) == c.bytes) << c.name;
  }
  // Both outcomes are accepted, so the test does not depend on whether the output directory is
  // made before or after the photo is checked.
  EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
}

TEST(WriteGeotag, PhotoWithoutMetadataGetsGpsIfdAndPlainPacket) {
  TempDir dir;
  const fs::path src = dir / "bare.jpg";
  test::write_file(src, test::make_jpeg(16, 16));
  // Negative zero compares equal to zero and must give reference N; a test of the sign bit would
  // give S. The height of -5 splits into reference 1 and the positive fraction 50000/10000.
  ASSERT_EQ(write_geotag(src, dir / "o" / "bare.jpg", -0.0, 0.0, -5.0), "exif");
  const std::string out = test::read_file(dir / "o" / "bare.jpg");
  const auto segs = _iter_segments(out);
  // Stops before indexing. EXIF must be the first segment and XMP the second.
  ASSERT_GE(segs.size(), 2u);
  EXPECT_EQ(segs[0].payload.substr(0, 4), "Exif");
  EXPECT_EQ(segs[1].payload.substr(0, 4), "http");
  // Not const because operator[] on ExifData adds a missing key; such an entry has no value and
  // fails the comparisons below.
  auto ed = decode(tiff_of(out));
  EXPECT_EQ(ed["Exif.GPSInfo.GPSLatitudeRef"].toString(), "N");
  EXPECT_EQ(ed["Exif.GPSInfo.GPSLongitudeRef"].toString(), "E");
  EXPECT_EQ(ed["Exif.GPSInfo.GPSAltitudeRef"].toString(), "1");
  EXPECT_EQ(ed["Exif.GPSInfo.GPSAltitude"].toString(), "50000/10000");
  EXPECT_EQ(_xmp_from_bytes(out), _build_xmp(-0.0, 0.0, -5.0, std::nullopt, "fixed", 0, 0));
  expect_ifds_terminated(tiff_of(out));
}

// A TIFF or DNG whose structure cannot be followed holds no readable position: its copy stays as it
// is, the sidecar carries the position, and the caller is told which file.
TEST(WriteGeotag, OtherFormatsGetAnUnchangedCopyAndASidecar) {
  TempDir dir;
  for (const char* name : {"P1.TIF", "P2.DNG", "p3.png"}) {
    const fs::path src = dir / name;
    // A valid little-endian TIFF signature followed by filler, so the offset of IFD0 reads as
    // 0x07070707, far beyond these 104 bytes.
    const std::string bytes = std::string("II*\0", 4) + std::string(100, '\x07');
    test::write_file(src, bytes);
    const fs::path dst = dir / "out" / name;
    std::string warning;
    EXPECT_EQ(write_geotag(src, dst, 40.0, 30.0, 10.0, std::nullopt, "float", 0.1, 0.2, 0, 0,
                           "TG20", &warning),
              "sidecar");
    // All three files hold the same bytes, yet the PNG must give no warning: the file name decides
    // whether an EXIF position is expected at all.
    EXPECT_EQ(warning.empty(), std::string(name) == "p3.png") << warning;
    if (!warning.empty()) {
      // rfind with start 0 succeeds only at the beginning, so this asks whether the warning starts
      // with the file name.
      EXPECT_EQ(warning.rfind(name, 0), 0u) << warning;
    }
    EXPECT_EQ(test::read_file(dst), bytes);
    EXPECT_EQ(fs::last_write_time(dst), fs::last_write_time(src));
    // ".xmp" is added after the full name, giving P1.TIF.xmp, so photos that differ only in
    // extension do not share a sidecar.
    EXPECT_EQ(test::read_file(fs::path(dst.string() + ".xmp")),
              _build_xmp(40.0, 30.0, 10.0, std::nullopt, "float", 0.1, 0.2));
  }
}

// Copies carry the source's permission bits and its access and modification times, to the
// nanosecond. The access time is set ahead of the clock so that reading the source cannot move it.
TEST(WriteGeotag, CopiesKeepPermissionsAndBothTimes) {
  TempDir dir;
  const Source jpeg = dji_source(dir, "T.JPG");
  const fs::path tiff = dir / "T.TIF";
  test::write_file(tiff, std::string("II*\0", 4) + std::string(64, '\x01'));
  // The JPEG is rebuilt with new metadata while the TIFF is copied unchanged, and both routes must
  // restore times and permissions.
  for (const fs::path& src : {jpeg.path, tiff}) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Element 0 is the access time and element 1 the modification time. Different nanosecond parts
    // expose swapped or truncated values.
    const struct timespec times[2] = {{now.tv_sec + 3600, 123456789}, {1609502645, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    // Set after the times because the source is read-only from here on. The mode also differs from
    // what a newly created file would normally get, so a copy that skips permissions fails.
    fs::permissions(src, fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
    const fs::path dst = dir / "out" / src.filename();
    write_geotag(src, dst, 1.0, 2.0, 3.0);
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(src.c_str(), &a), 0);
    ASSERT_EQ(::stat(dst.c_str(), &b), 0);
    EXPECT_EQ(b.st_mtim.tv_sec, 1609502645) << src;
    EXPECT_EQ(b.st_mtim.tv_nsec, 987654321) << src;
    EXPECT_EQ(b.st_atim.tv_sec, a.st_atim.tv_sec) << src;
    EXPECT_EQ(b.st_atim.tv_nsec, 123456789) << src;
    EXPECT_EQ(fs::status(dst).permissions(), fs::perms::owner_read | fs::perms::group_read) << src;
  }
}

TEST(WriteGeotag, FailuresLeaveTheSourceAndNoPartialFile) {
  TempDir dir;
  const Source good = dji_source(dir);
  const fs::path bad = dir / "bad.jpg";
  test::write_file(bad, "this is not a photo");
  struct Case {
    fs::path src, dst;
    double lat;
  };
  // In order: content that is not a JPEG, a missing source, a destination equal to the source,
  // which would overwrite the only original, and a latitude that is not a number.
  const Case cases[] = {
      {bad, dir / "out" / "bad.jpg", 10.0},
      {dir / "missing.jpg", dir / "out" / "missing.jpg", 10.0},
      {good.path, good.path, 10.0},
      {good.path, dir / "out" / "nan.jpg", std::nan("")},
  };
  for (const auto& c : cases) {
    // The missing source has nothing to hash; the empty string skips the comparison after the
    // call.
    const std::string hash = fs::exists(c.src) ? test::sha256_file(c.src) : "";
    EXPECT_THROW(write_geotag(c.src, c.dst, c.lat, 20.0, 30.0), Error) << c.src;
    if (!hash.empty()) {
      EXPECT_EQ(test::sha256_file(c.src), hash) << c.src;
    }
  }
  if (fs::exists(dir / "out")) {
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }
}

// ---- checked by an independent reader

// A number exiftool reported, whether written as a JSON number or as text.
double num(const nlohmann::json& j, const std::string& key) {
  // A missing key records a failure and returns NaN. NaN also fails EXPECT_NEAR, and the other
  // fields still get checked.
  if (!j.contains(key)) {
    ADD_FAILURE() << "exiftool reports no " << key;
    return std::nan("");
  }
  const auto& v = j.at(key);
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::stod(v.get<std::string>());
  ADD_FAILURE() << key << " is " << v.dump();
  return std::nan("");
}

// Everything up to sigma_v is input to write_geotag; method and differential are what exiftool
// must report. Without ortho, alt is the height expected in the file.
struct ExiftoolCase {
  double lat, lon, alt;
  std::optional<double> ortho;
  const char* status;
  double sigma_h, sigma_v;
  const char* method;  // what GPSProcessingMethod must say
  int differential;
};

TEST(WriteGeotagExiftool, ReadsExactlyWhatWasWrittenAndValidates) {
  // The tool is optional on a build machine, so its absence skips the test instead of failing it.
  if (!test::have_exiftool()) GTEST_SKIP() << "exiftool not installed";
  TempDir dir;
  const Source src = dji_source(dir);
  const ExiftoolCase cases[] = {
      {38.4211986123, 27.1234567891, 120.5432, 85.2511, "fixed", 0.0123, 0.0234, "PPK", 1},
      // A single-point position is not called PPK nor corrected, whatever its sigma.
      {-33.8688197, -151.2092955, -3.25, std::nullopt, "single", 0.0123, 0.0234,
       "GNSS single point", 0},
      // A float beyond survey accuracy (3-D sigma above 1 m) says so.
      {38.5, 27.2, 100.0, std::nullopt, "float", 1.2, 2.0, "PPK float, not survey accuracy", 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path dst = dir / fmt::format("out{}", i++) / "DJI_0001.JPG";
    write_geotag(src.path, dst, c.lat, c.lon, c.alt, c.ortho, c.status, c.sigma_h, c.sigma_v);
    // -n asks for plain numbers, -G1 puts the group before each tag name and -a keeps duplicates.
    // The output is an array with one object per file, hence [0].
    const auto j =
        nlohmann::json::parse(test::run_capture("exiftool -j -n -G1 -a '" + dst.string() + "'"))[0];
    const double exif_alt = c.ortho.value_or(c.alt);
    // EXIF stores the size of a coordinate and its hemisphere separately, so the sign is checked
    // through the reference letters. The XMP checks further down compare signed values.
    EXPECT_NEAR(num(j, "GPS:GPSLatitude"), std::fabs(c.lat), 1e-9);
    EXPECT_NEAR(num(j, "GPS:GPSLongitude"), std::fabs(c.lon), 1e-9);
    EXPECT_EQ(j["GPS:GPSLatitudeRef"], c.lat >= 0 ? "N" : "S");
    EXPECT_EQ(j["GPS:GPSLongitudeRef"], c.lon >= 0 ? "E" : "W");
    EXPECT_NEAR(num(j, "GPS:GPSAltitude"), std::fabs(exif_alt), 1e-9);
    EXPECT_EQ(j["GPS:GPSAltitudeRef"], exif_alt >= 0 ? 0 : 1);
    EXPECT_EQ(j["GPS:GPSMapDatum"], "WGS-84");
    EXPECT_EQ(j["GPS:GPSProcessingMethod"], c.method);
    EXPECT_EQ(j["GPS:GPSDifferential"], c.differential);
    EXPECT_NEAR(num(j, "GPS:GPSHPositioningError"), c.sigma_h, 1e-12);
    // Old GPS tags must not survive next to the new position, since they would describe a
    // different fix.
    EXPECT_EQ(j.count("GPS:GPSSpeed"), 0u);
    // XMP: standard readers see the position too.
    EXPECT_NEAR(num(j, "XMP-exif:GPSLatitude"), c.lat, 1e-9);
    EXPECT_NEAR(num(j, "XMP-exif:GPSLongitude"), c.lon, 1e-9);
    // EXIF and XMP carry one height, the delivered one.
    EXPECT_NEAR(num(j, "XMP-exif:GPSAltitude"), std::fabs(exif_alt), 1e-4);
    EXPECT_EQ(j["XMP-drone-dji:RtkFlag"], std::string(c.status) == "fixed"   ? 50
                                          : std::string(c.status) == "float" ? 34
                                                                             : 16);
    EXPECT_NEAR(num(j, "XMP-drone-dji:GPSLatitude"), c.lat, 1e-9);
    EXPECT_NEAR(num(j, "XMP-drone-dji:GimbalYawDegree"), 12.3, 1e-9);
    EXPECT_EQ(j["XMP-tiff:Model"], "FC6310R");
    EXPECT_EQ(j["IFD0:Make"], "Acme");
    EXPECT_EQ(j["ExifIFD:DateTimeOriginal"], "2024:05:01 10:20:30");
    // No new validation complaint.
    auto complaints = [](const fs::path& p) {
      // Gathers the messages by value, without their keys. SourceFile is left out because the two
      // paths differ, and the Validate entry because it is a summary.
      const auto v = nlohmann::json::parse(test::run_capture(
          "exiftool -j -validate -warning -error -a -G1 '" + p.string() + "'"))[0];
      std::set<std::string> s;
      for (const auto& [k, val] : v.items())
        if (k != "SourceFile" && k.find("Validate") == std::string::npos) s.insert(val.dump());
      return s;
    };
    const auto before = complaints(src.path), after = complaints(dst);
    // Only additions count: a complaint the source already had may stay, and one that vanished is
    // no failure.
    for (const auto& w : after) EXPECT_TRUE(before.count(w)) << "new complaint: " << w;
  }
}

}  // namespace
}  // namespace corvane::photos
