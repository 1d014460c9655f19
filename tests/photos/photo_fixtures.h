// Small photos written by the tests: JPEGs from libjpeg-turbo, EXIF blocks from exiv2 and a
// DJI-style XMP packet, assembled segment by segment.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <turbojpeg.h>
#include <exiv2/exiv2.hpp>

#include "support/test_support.h"

namespace corvane::test {

// Greyscale JPEG of w x h pixels. `sharp` draws a fine checker pattern; otherwise a smooth ramp.
inline std::string make_jpeg(int w, int h, bool sharp = true, int quality = 90, int cell = 2) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h);
  // With `sharp`, the shade follows the parity of cell column plus cell row: at `cell` 2, x=2, y=0
  // gives 1+0, odd, so 220, and x=2, y=2 gives 1+1, even, so 30. A larger cell means fewer edges;
  // it must not be 0. The ramp stays between 60 and 140.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[static_cast<std::size_t>(y) * w + x] =
          sharp ? (((x / cell) + (y / cell)) % 2 ? 220 : 30)
                : static_cast<unsigned char>(100 + 40 * std::sin(x / 40.0) * std::cos(y / 40.0));
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A null `buf` makes the library allocate the output, which is why it is copied into `out`
  // before tjFree. Pitch 0 means rows packed without padding.
  tjCompress2(tj, px.data(), w, 0, h, TJPF_GRAY, &buf, &size, TJSAMP_GRAY, quality, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// An empty string leaves its tag out, and the three flags switch whole groups. The focal and fp_
// fields start empty, so the default block has none of those tags.
struct ExifSpec {
  std::string make = "Acme";
  std::string model = "Survey One";
  std::string datetime_original = "2024:05:01 10:20:30";
  std::string subsec = "25";
  bool old_gps = true;       // a GPS IFD the copy must replace as a whole
  bool maker_note = true;    // an opaque maker note
  bool thumbnail = true;     // an IFD1 JPEG thumbnail
  std::string focal_length;  // "88/10"
  std::string focal_35;      // "24"
  std::string fp_xres, fp_yres, fp_unit;
};

// TIFF data of an EXIF block (without the "Exif\0\0" header).
inline std::string make_exif_tiff(const ExifSpec& s = {}) {
  Exiv2::ExifData ed;
  if (!s.make.empty()) ed["Exif.Image.Make"] = s.make;
  if (!s.model.empty()) ed["Exif.Image.Model"] = s.model;
  ed["Exif.Image.Software"] = "fixture 1.0";
  if (!s.datetime_original.empty()) ed["Exif.Photo.DateTimeOriginal"] = s.datetime_original;
  if (!s.subsec.empty()) ed["Exif.Photo.SubSecTimeOriginal"] = s.subsec;
  ed["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 1000);
  if (!s.focal_length.empty()) {
    // Created as a rational first, so reading "88/10" stores the pair 88 and 10. add() clones the
    // value, so `v` may end with the block.
    auto v = Exiv2::Value::create(Exiv2::unsignedRational);
    v->read(s.focal_length);
    ed.add(Exiv2::ExifKey("Exif.Photo.FocalLength"), v.get());
  }
  if (!s.focal_35.empty()) ed["Exif.Photo.FocalLengthIn35mmFilm"] = uint16_t(std::stoi(s.focal_35));
  auto add = [&](const char* key, Exiv2::TypeId t, const std::string& text) {
    auto v = Exiv2::Value::create(t);
    v->read(text);
    ed.add(Exiv2::ExifKey(key), v.get());
  };
  if (!s.fp_xres.empty())
    add("Exif.Photo.FocalPlaneXResolution", Exiv2::unsignedRational, s.fp_xres);
  if (!s.fp_yres.empty())
    add("Exif.Photo.FocalPlaneYResolution", Exiv2::unsignedRational, s.fp_yres);
  if (!s.fp_unit.empty())
    add("Exif.Photo.FocalPlaneResolutionUnit", Exiv2::unsignedShort, s.fp_unit);
  if (s.maker_note) {
    const Exiv2::byte note[] = {'A', 'C', 'M', 'E', 0, 1, 2, 3, 4, 5, 6, 7, 0xFE, 0xFF};
    Exiv2::DataValue v(Exiv2::undefined);
    v.read(note, sizeof note);
    ed.add(Exiv2::ExifKey("Exif.Photo.MakerNote"), &v);
  }
  // Latitude 1 degree 2' 3" south, about -1.0342, and a speed. The speed shows up if a copy
  // overwrites the position but keeps the rest of the old group.
  if (s.old_gps) {
    ed["Exif.GPSInfo.GPSLatitudeRef"] = "S";
    add("Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational, "1/1 2/1 3/1");
    ed["Exif.GPSInfo.GPSSpeedRef"] = "K";
    add("Exif.GPSInfo.GPSSpeed", Exiv2::unsignedRational, "5/1");
  }
  if (s.thumbnail) {
    const std::string thumb = make_jpeg(16, 12, true, 70);
    Exiv2::ExifThumb(ed).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(thumb.data()),
                                          static_cast<long>(thumb.size()));
  }
  // Encoding comes last, once the tags and the thumbnail are in `ed`. The string takes an explicit
  // size because TIFF data contains zero bytes.
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, ed);
  return std::string(reinterpret_cast<const char*>(blob.data()), blob.size());
}

// The length is big-endian and counts its own two bytes but not the marker: a 300-byte payload
// gives 302, written 0x01 0x2E. The payload may have at most 65533 bytes, or the length no longer
// fits.
inline std::string app1(const std::string& payload) {
  std::string s = "\xFF\xE1";
  s += static_cast<char>(((payload.size() + 2) >> 8) & 0xFF);
  s += static_cast<char>((payload.size() + 2) & 0xFF);
  return s + payload;
}
inline std::string exif_app1(const std::string& tiff) {
  return app1(std::string("Exif\0\0", 6) + tiff);
}
// 29 is the identifier's 28 characters plus its closing zero byte; without the explicit count the
// string would end before that zero.
inline std::string xmp_app1(const std::string& packet) {
  return app1(std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet);
}

// SOI + the given segments + the body of `jpeg` (everything after its own SOI).
inline std::string assemble(const std::string& jpeg, const std::vector<std::string>& segments) {
  // The segments go before the JPEG's own ones, in the given order. `jpeg` needs at least its two
  // SOI bytes, or substr(2) throws.
  std::string out = jpeg.substr(0, 2);
  for (const auto& s : segments) out += s;
  return out + jpeg.substr(2);
}

// A packet shaped like the one DJI cameras write, with a whitespace reserve.
inline std::string dji_packet(int reserve_lines = 20) {
  std::string x =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"DJI Meta Data\"\n"
      "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
      "    xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"\n"
      "    tiff:Make=\"DJI\"\n"
      "    tiff:Model=\"FC6310R\"\n"
      "    drone-dji:GpsLatitude=\"+10.000000000\"\n"
      "    drone-dji:AbsoluteAltitude=\"+100.00\"\n"
      "    drone-dji:GimbalPitchDegree=\"-90.00\"\n"
      "    drone-dji:GimbalYawDegree=\"+12.30\"\n"
      "    drone-dji:FlightYawDegree=\"+3.10\"\n"
      "    drone-dji:CamReverse=\"0\"\n"
      "    drone-dji:RtkFlag='0'>\n"
      "   <drone-dji:Note>kept &amp; untouched</drone-dji:Note>\n"
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n";
  // Each line is 101 bytes with its newline, 2020 for the default 20. The closing "w" marks the
  // packet as writable, so an edit can grow into the blanks without changing the packet's length.
  for (int i = 0; i < reserve_lines; ++i) x += std::string(100, ' ') + "\n";
  x += "<?xpacket end=\"w\"?>";
  return x;
}

inline std::string sha256_file(const std::filesystem::path& p) {
  const std::string data = read_file(p);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Runs a command and returns its standard output; exit status in *status.
inline std::string run_capture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // If the pipe cannot be opened, *status keeps its old value, so callers preset it to a failure.
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The raw wait status, not the bare exit code: 0 means a normal exit with code 0, and other
  // values need the wait macros.
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

inline bool have_exiftool() {
  // Stays -1 if the pipe cannot be opened; when exiftool is not installed, the shell itself ends
  // with a nonzero status.
  int rc = -1;
  run_capture("exiftool -ver 2>/dev/null", &rc);
  return rc == 0;
}

}  // namespace corvane::test
