/*
 * Reads capture facts from photos and makes copies that carry a computed position in EXIF and XMP.
 * write_geotag validates its input and then takes one of two routes by the name of the
 * destination. A JPEG gets its header segments rebuilt in memory while the image data comes from
 * the source; other formats are copied whole and given an XMP sidecar, with TIFF-family copies
 * also edited inside. walk_jpeg underlies the segment work, and _build_xmp makes the packets for
 * both routes. The photo readers answer with absent values on failure, whereas the writers throw
 * Error.
 */
#include "photos/exif_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <numeric>

#include <fmt/format.h>
#include <exiv2/exiv2.hpp>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/log.h"
#include "core/platform.h"
#include "photos/file_io.h"
#include "photos/tiff_gps.h"
#include "ppk/accuracy.h"

namespace corvane::photos {

namespace fs = std::filesystem;

namespace {

// The length is explicit because a view built from the bare literal would stop at the first NUL
// and hold only "Exif".
constexpr std::string_view kExifHeader{"Exif\0\0", 6};

// char may be signed, in which case a 0xFF byte would compare as -1 and no marker would match.
std::uint8_t u8(char c) {
  return static_cast<std::uint8_t>(c);
}

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One header segment with its place in the data (start of its FF byte, total length).
struct RawSegment {
  std::uint8_t marker;
  std::size_t start, size;
  // Views into the walked data, which must outlive the segment.
  std::string_view payload;
};
struct Walk {
  std::vector<RawSegment> segments;
  std::size_t end = 2;  // first byte after the walk: scan data and the rest are copied from here
  bool out_of_data = false;  // ended because the data ran out, not on SOS or a non-marker byte
};

// Hops from marker to marker by the declared lengths, starting behind FF D8, and throws Error if
// those two bytes are missing. Segments lie back to back, so copying them and then everything from
// `end` reproduces the input.
Walk walk_jpeg(std::string_view d) {
  if (d.size() < 2 || u8(d[0]) != 0xFF || u8(d[1]) != 0xD8) throw Error("not a JPEG");
  Walk w;
  std::size_t pos = 2;
  // Set when the walk stops for a reason that more data would not change. read_jpeg_header relies
  // on the difference to decide whether to load more.
  bool definite = false;
  while (pos + 4 <= d.size()) {
    if (u8(d[pos]) != 0xFF) {
      definite = true;
      break;
    }
    const std::uint8_t m = u8(d[pos + 1]);
    // These markers stand alone without a length field, so the bytes behind them must not be read
    // as one.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      w.segments.push_back({m, pos, 2, {}});
      pos += 2;
      continue;
    }
    // The length is big-endian and counts its own two bytes but not the marker. Bytes 00 10 mean
    // 16: the segment takes 18 bytes and its payload 14.
    const std::size_t len = (std::size_t{u8(d[pos + 2])} << 8) | u8(d[pos + 3]);
    // A length that cannot hold itself or runs past the data ends the header here; the rest is
    // copied as it stands.
    if (len < 2) {
      definite = true;
      break;
    }
    // The segment is cut off by the end of the data. `definite` stays false and pos stays at the
    // segment's start, so that a caller can load more and walk again.
    if (pos + 2 + len > d.size()) break;
    w.segments.push_back({m, pos, len + 2, d.substr(pos + 4, len - 2)});
    pos += 2 + len;
    // Compressed image data follows the SOS segment without any length, so hopping further is
    // impossible.
    if (m == 0xDA) {
      definite = true;
      break;
    }
  }
  w.end = pos;
  w.out_of_data = !definite;
  return w;
}

// EXIF and XMP both use marker E1, so the leading signature decides. substr shortens itself on a
// small payload, which then simply does not match.
bool is_xmp_app1(const RawSegment& s) {
  return s.marker == 0xE1 && s.payload.substr(0, kXmpMarker.size()) == kXmpMarker;
}
bool is_exif_app1(const RawSegment& s) {
  return s.marker == 0xE1 && s.payload.substr(0, kExifHeader.size()) == kExifHeader;
}

std::string app1_segment(std::string_view payload, const char* what) {
  // The length field is 16 bits wide and includes itself, which leaves 65533 bytes for the
  // payload.
  if (payload.size() + 2 > 65535)
    throw Error(fmt::format("{} does not fit one APP1 segment", what));
  std::string seg;
  seg.reserve(payload.size() + 4);
  seg += '\xFF';
  seg += '\xE1';
  // High byte first: a payload of 300 bytes gives a length of 302, written as 01 2E.
  seg += static_cast<char>(((payload.size() + 2) >> 8) & 0xFF);
  seg += static_cast<char>((payload.size() + 2) & 0xFF);
  seg += payload;
  return seg;
}

// Replaces undecodable UTF-8 with U+FFFD so that the packet text is always valid.
std::string utf8_with_replacement(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = u8(s[i]);
    // Sequence length announced by the lead byte; 0 marks a stray continuation byte or an
    // impossible lead.
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (u8(s[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      // Reject overlong forms, surrogates and values past U+10FFFF.
      std::uint32_t cp = c & (0xFF >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (u8(s[i + k]) & 0x3F);
      // kMin[n] is the smallest code point that needs n bytes. The pair C0 AF decodes to 0x2F,
      // below 0x80, and is refused as overlong.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is given up, so good text behind a broken sequence survives: E2 followed by
      // "A" becomes U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

// Apostrophes pass through because values are normally written in double quotes; _set_attrs
// handles values that stand in apostrophes.
std::string xml_escape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// fmt ignores the locale here, so the decimal separator is a point on every system.
std::string fixed(double v, int decimals) {
  return fmt::format("{:.{}f}", v, decimals);
}
std::string signed_fixed(double v, int decimals) {
  return fmt::format("{:+.{}f}", v, decimals);
}

// XMP coordinate form "DDD,MM.mmmmmmmmK": whole degrees, minutes with 8 decimals, hemisphere.
std::string xmp_coordinate(double value, char pos, char neg) {
  const double a = std::fabs(value);
  auto deg = static_cast<long long>(std::floor(a));
  // Minutes are rounded as a whole number of 1e-8 steps, so that the carry below is an exact
  // integer test. -29.5 with 'E' and 'W' gives "29,30.00000000W"; 40.9999999999999 carries to 41
  // degrees and 0 minutes.
  auto minutes_e8 =
      static_cast<long long>(std::nearbyint((a - static_cast<double>(deg)) * 60.0 * 1e8));
  if (minutes_e8 >= 6'000'000'000LL) {  // rounding reached a whole degree
    ++deg;
    minutes_e8 -= 6'000'000'000LL;
  }
  return fmt::format("{},{:02}.{:08}{}", deg, minutes_e8 / 100'000'000, minutes_e8 % 100'000'000,
                     value >= 0 ? pos : neg);
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  // NUL counts as blank because EXIF text may end in a terminator or padding.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '\0'; };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Looks at the extension alone, in any letter case; the content is not examined.
bool is_jpeg_name(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".jpg" || ext == ".jpeg";
}

}  // namespace

// Matching is exact and case-sensitive; anything but the two words, an empty status included,
// gives "16".
std::string _rtk_flag(std::string_view status) {
  if (status == "fixed") return "50";
  if (status == "float") return "34";
  return "16";
}

// ---------------------------------------------------------------- capture time

std::optional<core::DateTime> _parse_exif_datetime(std::string_view text,
                                                   std::optional<std::string_view> subsec) {
  std::string t = trim(text);
  // Accepts dates written with dashes: "2024-05-01 10:20:30" becomes "2024:05:01 10:20:30". Only
  // the first two dashes change.
  for (int replaced = 0, i = 0; replaced < 2 && i < static_cast<int>(t.size()); ++i) {
    if (t[static_cast<std::size_t>(i)] == '-') {
      t[static_cast<std::size_t>(i)] = ':';
      ++replaced;
    }
  }
  // Longer text is accepted, and whatever follows the 19th character is ignored.
  if (t.size() < 19) return std::nullopt;
  // Fixed layout "YYYY:MM:DD HH:MM:SS".
  static constexpr std::string_view layout = "dddd:dd:dd dd:dd:dd";
  // Checking every position first means that the stoi calls below see digits only and cannot
  // throw.
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const char c = t[i];
    if (layout[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != layout[i])
      return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t n) { return std::stoi(t.substr(pos, n)); };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
            s = num(17, 2);
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(mo)},
                                        std::chrono::day{unsigned(d)}};
  // ok() refuses dates such as 31 February and the all-zero date; a seconds value of 60 is refused
  // as well.
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  core::DateTime dt = std::chrono::sys_days{ymd} + std::chrono::hours{h} +
                      std::chrono::minutes{mi} + std::chrono::seconds{s};
  if (subsec) {
    const std::string sub = trim(*subsec);
    const bool digits = !sub.empty() && std::all_of(sub.begin(), sub.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c));
    });
    // A fraction that is not purely digits is ignored, and the whole-second time still stands.
    if (digits) {
      // Truncation to microseconds straight from the digits, free of binary rounding.
      std::string six = sub.substr(0, 6);
      // Digits are a decimal fraction, so they are padded on the right: "5" becomes 500000
      // microseconds, and "1234567" is cut to 123456.
      six.resize(6, '0');
      dt += std::chrono::microseconds{std::stoi(six)};
    }
  }
  return dt;
}

namespace {

std::optional<std::string> datum_text(const Exiv2::ExifData& ed, const char* key) {
  const auto it = ed.findKey(Exiv2::ExifKey(key));
  if (it == ed.end()) return std::nullopt;
  // Values stored as bytes become text through ASCII with replacement characters.
  std::string raw;
  if (it->typeId() == Exiv2::asciiString) {
    raw = it->toString();
  } else {
    Exiv2::DataBuf buf(static_cast<long>(it->size()));
    it->copy(buf.pData_, Exiv2::littleEndian);
    raw.assign(reinterpret_cast<const char*>(buf.pData_), static_cast<std::size_t>(buf.size_));
    for (char& c : raw)
      if (u8(c) >= 0x80) c = '?';
  }
  // Trimming serves only to treat blank text as absent; the raw value is returned and the date
  // parser trims it again.
  std::string t = trim(raw);
  if (t.empty()) return std::nullopt;
  return raw;
}

std::optional<core::DateTime> capture_time_from(const Exiv2::ExifData& ed) {
  auto text = datum_text(ed, "Exif.Photo.DateTimeOriginal");
  // The fallback applies when the first tag is missing or blank, not when its text fails to parse.
  if (!text) text = datum_text(ed, "Exif.Image.DateTime");
  if (!text) return std::nullopt;
  const auto sub = datum_text(ed, "Exif.Photo.SubSecTimeOriginal");
  return _parse_exif_datetime(*text, sub ? std::optional<std::string_view>(*sub) : std::nullopt);
}

}  // namespace

namespace {

// A photo's EXIF block: from the first segments of a JPEG (only the head of the file is read),
// through exiv2 for TIFF and DNG. Absent when the file cannot be read or has no EXIF.
std::optional<Exiv2::ExifData> read_exif_data(const fs::path& path) {
  try {
    _exiv2_setup();
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Only the first 256 KiB are examined, so an EXIF segment that is not complete within them is
    // not found.
    std::string head(256 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A smaller file fills only part of the buffer; without the resize its zero padding would be
    // walked as data.
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (head.size() >= 2 && u8(head[0]) == 0xFF && u8(head[1]) == 0xD8) {
      for (const auto& s : walk_jpeg(head).segments) {
        // The first EXIF segment decides and later ones are not consulted. A JPEG without one
        // gives no result and does not go on to exiv2's file reader.
        if (!is_exif_app1(s)) continue;
        const auto tiff = s.payload.substr(kExifHeader.size());
        Exiv2::ExifData ed;
        Exiv2::ExifParser::decode(ed, reinterpret_cast<const Exiv2::byte*>(tiff.data()),
                                  static_cast<std::uint32_t>(tiff.size()));
        return ed;
      }
      return std::nullopt;
    }
    auto image = Exiv2::ImageFactory::open(path.string());
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    return image->exifData();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One signed coordinate from degrees, minutes, seconds and its hemisphere letter.
std::optional<double> gps_coordinate(const Exiv2::ExifData& ed, const char* key, const char* ref,
                                     char negative) {
  const auto it = ed.findKey(Exiv2::ExifKey(key));
  if (it == ed.end() || it->count() < 3) return std::nullopt;
  double v = 0.0, scale = 1.0;
  // Degrees, minutes and seconds are divided by 1, 60 and 3600: 41/1 0/1 5449/100 gives about
  // 41.015136.
  for (long i = 0; i < 3; ++i, scale *= 60.0) {
    const auto r = it->toRational(i);
    // A zero denominator makes the coordinate absent; dividing by it would give infinity or NaN.
    if (r.second == 0) return std::nullopt;
    v += static_cast<double>(r.first) / static_cast<double>(r.second) / scale;
  }
  if (!std::isfinite(v)) return std::nullopt;
  const auto rt = ed.findKey(Exiv2::ExifKey(ref));
  // Only the first letter of the reference counts, in either case. Without a reference tag the
  // value stays positive.
  if (rt != ed.end()) {
    const std::string r = trim(rt->toString());
    if (!r.empty() && std::toupper(static_cast<unsigned char>(r[0])) == negative) v = -v;
  }
  return v;
}

}  // namespace

std::optional<core::DateTime> read_capture_time(const fs::path& path) {
  const auto ed = read_exif_data(path);
  if (!ed) return std::nullopt;
  try {
    return capture_time_from(*ed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

CaptureFacts read_capture_facts(const fs::path& path) {
  CaptureFacts f;
  const auto ed = read_exif_data(path);
  if (!ed) return f;
  try {
    // Stored before any GPS tag is touched, so that an exception there leaves the time in place.
    f.time = capture_time_from(*ed);
    const auto lat =
        gps_coordinate(*ed, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", 'S');
    const auto lon =
        gps_coordinate(*ed, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", 'W');
    // Cameras without a fix write 0, 0: no position, not a place in the Gulf of Guinea.
    if (lat && lon && std::fabs(*lat) <= 90.0 && std::fabs(*lon) <= 180.0 &&
        (*lat != 0.0 || *lon != 0.0))
      f.position = std::make_pair(*lat, *lon);
  } catch (const std::exception&) {
    // A damaged GPS block costs only the position.
  }
  return f;
}

// ---------------------------------------------------------------- EXIF

std::vector<Rational> _to_dms_rationals(double value_deg) {
  // The sign is dropped here; _put_gps_tags stores it as the hemisphere letter.
  const double v = std::fabs(value_deg);
  if (!std::isfinite(v)) return {{0, 1}, {0, 1}, {0, 1}};
  const double degrees = std::floor(v);
  const double minutes = std::floor((v - degrees) * 60.0);
  const double seconds = (v - degrees - minutes / 60.0) * 3600.0;
  // Seconds are kept in millionths, about 0.03 mm on the ground. The max guards against a tiny
  // negative left by the subtractions, which must not be cast to unsigned.
  auto micro = static_cast<std::uint64_t>(std::max(0.0, std::nearbyint(seconds * 1e6)));
  std::uint64_t den = 1'000'000;
  // Reduces the fraction. For 41.5 degrees the seconds are 0, gcd(0, 1000000) is 1000000, and the
  // result is 0/1.
  const std::uint64_t g = std::gcd(micro, den);
  if (g > 0) {
    micro /= g;
    den /= g;
  }
  return {{static_cast<std::uint32_t>(degrees), 1},
          {static_cast<std::uint32_t>(minutes), 1},
          {static_cast<std::uint32_t>(micro), static_cast<std::uint32_t>(den)}};
}

namespace {

std::string rationals_text(const std::vector<Rational>& r) {
  std::string s;
  for (const auto& x : r) s += fmt::format("{}{}/{}", s.empty() ? "" : " ", x.num, x.den);
  return s;
}

// ed.add appends without looking for an existing key, so a tag already present would end up twice;
// the caller must clear the old ones first.
void add_tag(Exiv2::ExifData& ed, const char* key, Exiv2::TypeId type, const std::string& text) {
  auto v = Exiv2::Value::create(type);
  if (v->read(text) != 0) throw Error(fmt::format("cannot encode {}", key));
  ed.add(Exiv2::ExifKey(key), v.get());
}

// Numerator for a fraction over 10000: 123.45678 becomes 1234568. Clamping comes before the cast
// because a negative or oversized value does not fit 32 unsigned bits.
std::uint32_t ten_thousandths(double v) {
  const double r = std::nearbyint(v * 10000.0);
  return static_cast<std::uint32_t>(std::clamp(r, 0.0, 4294967295.0));
}

}  // namespace

GpsMethod _gps_method(std::string_view status, double sigma_h, double sigma_v) {
  // Accuracy is tested before the status is looked at, so even a fixed solution is labelled as
  // float when its sigmas do not pass.
  const ppk::SolutionStatus st = ppk::parse_status(status);
  if (ppk::at_survey_accuracy(st, sigma_h, sigma_v)) return {"PPK", true};
  // A carrier-phase solution that cannot vouch for itself is still differential, but says so.
  if (st == ppk::FIXED || st == ppk::FLOAT) return {"PPK float, not survey accuracy", true};
  return {"GNSS single point", false};
}

// Expects an EXIF set without any GPSInfo tags. Values are stored unsigned and the signs go to the
// reference tags.
void _put_gps_tags(Exiv2::ExifData& ed, double lat, double lon, double altitude, double sigma_h,
                   std::string_view status, double sigma_v) {
  add_tag(ed, "Exif.GPSInfo.GPSVersionID", Exiv2::unsignedByte, "2 3 0 0");
  add_tag(ed, "Exif.GPSInfo.GPSLatitudeRef", Exiv2::asciiString, lat >= 0 ? "N" : "S");
  add_tag(ed, "Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational,
          rationals_text(_to_dms_rationals(lat)));
  add_tag(ed, "Exif.GPSInfo.GPSLongitudeRef", Exiv2::asciiString, lon >= 0 ? "E" : "W");
  add_tag(ed, "Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational,
          rationals_text(_to_dms_rationals(lon)));
  // The reference carries the sign: -12.5 m is written as reference 1 and 125000/10000.
  add_tag(ed, "Exif.GPSInfo.GPSAltitudeRef", Exiv2::unsignedByte, altitude >= 0 ? "0" : "1");
  add_tag(ed, "Exif.GPSInfo.GPSAltitude", Exiv2::unsignedRational,
          fmt::format("{}/10000", ten_thousandths(std::fabs(altitude))));
  add_tag(ed, "Exif.GPSInfo.GPSStatus", Exiv2::asciiString, "A");
  add_tag(ed, "Exif.GPSInfo.GPSMapDatum", Exiv2::asciiString, "WGS-84");
  // What the position is: the ASCII character code, then the method's name.
  const GpsMethod how = _gps_method(status, sigma_h, sigma_v);
  {
    std::vector<Exiv2::byte> method = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
    method.insert(method.end(), how.method.begin(), how.method.end());
    Exiv2::DataValue v(Exiv2::undefined);
    v.read(method.data(), static_cast<long>(method.size()));
    ed.add(Exiv2::ExifKey("Exif.GPSInfo.GPSProcessingMethod"), &v);
  }
  add_tag(ed, "Exif.GPSInfo.GPSDifferential", Exiv2::unsignedShort, how.differential ? "1" : "0");
  add_tag(ed, "Exif.GPSInfo.GPSHPositioningError", Exiv2::unsignedRational,
          fmt::format("{}/10000", ten_thousandths(sigma_h)));
}

// Builds the complete APP1 payload, signature included, from the camera's TIFF block. An empty
// source_tiff gives a block holding the new GPS tags alone.
std::string _geotag_exif_payload(std::string_view source_tiff, double lat, double lon,
                                 double altitude, double sigma_h, std::string_view status,
                                 double sigma_v) {
  _exiv2_setup();
  Exiv2::ExifData ed;
  Exiv2::ByteOrder order = Exiv2::littleEndian;
  // A private, writable copy, because exiv2 may patch the block in place while encoding.
  std::vector<Exiv2::byte> original(source_tiff.begin(), source_tiff.end());
  if (!original.empty()) {
    try {
      order = Exiv2::ExifParser::decode(ed, original.data(),
                                        static_cast<std::uint32_t>(original.size()));
    } catch (const std::exception& e) {
      core::logger("photos.exif")->debug("unreadable source EXIF: {}", e.what());
      order = Exiv2::invalidByteOrder;
    }
    if (order == Exiv2::invalidByteOrder) {
      // An unreadable block is not carried over: the copy gets the GPS IFD alone.
      ed.clear();
      original.clear();
      order = Exiv2::littleEndian;
    }
  }
  // All camera GPS tags go, not just those rewritten below; a leftover time or direction would
  // otherwise sit beside the new position.
  for (auto it = ed.begin(); it != ed.end();) {
    if (it->groupName() == "GPSInfo")
      it = ed.erase(it);
    else
      ++it;
  }
  _put_gps_tags(ed, lat, lon, altitude, sigma_h, status, sigma_v);

  Exiv2::Blob blob;
  try {
    // Handing over the original block lets exiv2 keep the existing layout when the changes fit
    // into it.
    const auto method =
        Exiv2::ExifParser::encode(blob, original.empty() ? nullptr : original.data(),
                                  static_cast<std::uint32_t>(original.size()), order, ed);
    // With this result the blob stays empty and the updated bytes are in `original`, so they are
    // taken from there.
    if (method == Exiv2::wmNonIntrusive) blob.assign(original.begin(), original.end());
  } catch (const std::exception& e) {
    throw Error(fmt::format("cannot serialise EXIF: {}", e.what()));
  }
  if (blob.empty()) throw Error("cannot serialise EXIF: empty block");
  std::string payload(kExifHeader);
  payload.append(reinterpret_cast<const char*>(blob.data()), blob.size());
  if (payload.size() + 2 > 65535) throw Error("EXIF block does not fit one APP1 segment");
  return payload;
}

// ---------------------------------------------------------------- JPEG segments

std::vector<JpegSegment> _iter_segments(std::string_view data) {
  // The payloads are views into `data`; it must outlive the returned list.
  std::vector<JpegSegment> out;
  for (const auto& s : walk_jpeg(data).segments) out.push_back({s.marker, s.payload});
  return out;
}

// Returns the first XMP packet. Data that is not a JPEG counts as having none, so the caller sees
// no exception.
std::optional<std::string> _xmp_from_bytes(std::string_view data) {
  try {
    for (const auto& s : walk_jpeg(data).segments)
      if (is_xmp_app1(s)) return utf8_with_replacement(s.payload.substr(kXmpMarker.size()));
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> _read_xmp_jpeg(const fs::path& path) {
  try {
    return _xmp_from_bytes(_read_all(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string _insert_xmp_into_bytes(std::string_view data, std::string_view xmp) {
  const Walk w = walk_jpeg(data);
  std::string payload(kXmpMarker);
  payload += xmp;
  const std::string seg = app1_segment(payload, "XMP packet");
  std::string out;
  out.reserve(data.size() + seg.size());
  // The walk starts behind FF D8, so these two bytes belong to no segment and are copied by hand.
  out.append(data.substr(0, 2));
  bool placed = false, seen_app1 = false;
  for (const auto& s : w.segments) {
    if (is_xmp_app1(s)) {
      if (!placed) out += seg;  // the first packet is replaced where it stands, later ones dropped
      placed = seen_app1 = true;
      continue;
    }
    out.append(data.substr(s.start, s.size));
    // If no XMP came earlier, the packet goes right behind the first other APP1. An old XMP
    // segment met after that is dropped, because `placed` is already true.
    if (s.marker == 0xE1 && !seen_app1) {
      seen_app1 = true;
      if (!placed) out += seg;
      placed = true;
    }
  }
  // Without any APP1 segment the packet becomes the first segment, directly behind FF D8.
  if (!placed) out.insert(2, seg);
  out.append(data.substr(w.end));
  return out;
}

std::string _replace_exif_in_bytes(std::string_view data, std::string_view exif_payload) {
  const Walk w = walk_jpeg(data);
  const std::string seg = app1_segment(exif_payload, "EXIF block");
  std::string out;
  out.reserve(data.size() + seg.size());
  out.append(data.substr(0, 2));
  bool placed = false;
  for (const auto& s : w.segments) {
    // Only the first EXIF segment is exchanged; every other segment, later EXIF ones included, is
    // copied as it stands.
    if (!placed && is_exif_app1(s)) {
      out += seg;
      placed = true;
      continue;
    }
    out.append(data.substr(s.start, s.size));
  }
  if (!placed) out.insert(2, seg);
  out.append(data.substr(w.end));
  return out;
}

// ---------------------------------------------------------------- XMP text

std::optional<std::pair<std::size_t, std::size_t>> _description_span(std::string_view xml) {
  // Finds the first rdf:Description start tag and returns its start and the index of its closing
  // ">". Quotes are tracked because a ">" inside an attribute value does not end the tag.
  const std::size_t start = xml.find("<rdf:Description");
  if (start == std::string_view::npos) return std::nullopt;
  char quote = 0;
  for (std::size_t i = start; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return std::make_pair(start, i);
    }
  }
  return std::nullopt;
}

// Only the first description tag is examined, the same one that _set_attrs edits.
bool _declares_dji(std::string_view xml) {
  const auto span = _description_span(xml);
  return span && xml.substr(span->first, span->second - span->first).find("xmlns:drone-dji") !=
                     std::string_view::npos;
}

namespace {

// Finds `name`'s value in a start tag: an attribute position outside quoted runs, preceded by
// whitespace, then optional whitespace, "=", optional whitespace and a quoted value. Answers the
// value's [begin, end) without the quotes.
std::optional<std::pair<std::size_t, std::size_t>> find_attr(std::string_view tag,
                                                             std::string_view name) {
  char quote = 0;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const char c = tag[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (!is_xml_space(c) || tag.substr(i + 1, name.size()) != name) continue;
    std::size_t j = i + 1 + name.size();
    while (j < tag.size() && is_xml_space(tag[j])) ++j;
    // Requiring "=" next rejects longer names: a search for exif:GPSAltitude does not stop at
    // exif:GPSAltitudeRef.
    if (j >= tag.size() || tag[j] != '=') continue;
    ++j;
    while (j < tag.size() && is_xml_space(tag[j])) ++j;
    if (j >= tag.size() || (tag[j] != '"' && tag[j] != '\'')) continue;
    // The value ends at the same kind of quote that opened it, so the other kind may appear
    // inside.
    const std::size_t close = tag.find(tag[j], j + 1);
    if (close == std::string_view::npos) continue;
    return std::make_pair(j + 1, close);
  }
  return std::nullopt;
}

void rstrip_xml(std::string& s) {
  while (!s.empty() && is_xml_space(s.back())) s.pop_back();
}

}  // namespace

// Updates attributes in the first description tag or appends them to it, and copies the rest of
// the packet unchanged. Returns nothing when there is no complete tag.
std::optional<std::string> _set_attrs(std::string_view xml, const XmpAttrs& attrs) {
  const auto span = _description_span(xml);
  if (!span) return std::nullopt;
  std::string tag(xml.substr(span->first, span->second - span->first));
  std::string close = ">";
  {
    std::string stripped = tag;
    rstrip_xml(stripped);
    // The slash of a self-closing tag is set aside and put back through `close`; otherwise new
    // attributes would land behind it.
    if (!stripped.empty() && stripped.back() == '/') {
      stripped.pop_back();
      tag = stripped;
      close = "/>";
    }
  }
  for (const auto& [name, value] : attrs) {
    const std::string escaped = xml_escape(value);
    // Searched afresh in the current tag for each attribute, since every earlier replacement may
    // have moved the offsets.
    if (const auto v = find_attr(tag, name)) {
      std::string value = escaped;
      // An apostrophe inside an apostrophe-quoted value would end it early.
      if (tag[v->first - 1] == '\'') {
        // The search resumes six characters on, just past the inserted "&apos;".
        for (std::size_t p = value.find('\''); p != std::string::npos; p = value.find('\'', p + 6))
          value.replace(p, 1, "&apos;");
      }
      tag.replace(v->first, v->second - v->first, value);
    } else {
      rstrip_xml(tag);
      tag += fmt::format("\n   {}=\"{}\"", name, escaped);
    }
  }
  std::string out;
  out.reserve(xml.size() + tag.size());
  out.append(xml.substr(0, span->first));
  out += tag;
  out += close;
  // Skips the old ">", which `close` has already written.
  out.append(xml.substr(span->second + 1));
  return out;
}

std::string _metres_text(double v) {
  return fixed(v, 4);
}
// Nine decimals of a degree are about 0.1 mm of latitude, matching the four decimals used for
// metres.
std::string _degrees_text(double v) {
  return fixed(v, 9);
}

std::string vertical_datum(const std::optional<double>& alt_ortho, std::string_view ortho_datum) {
  return std::string(alt_ortho ? ortho_datum : ELLIPSOID_DATUM);
}

XmpAttrs _geotag_attrs(double lat, double lon, double alt_ell, std::optional<double> alt_ortho,
                       std::string_view status, double sigma_h, double sigma_v, double sigma_e,
                       double sigma_n, bool dji, std::string_view ortho_datum) {
  XmpAttrs a;
  // Namespace declarations travel as ordinary attributes, so _set_attrs adds or updates them in an
  // existing packet like any other field.
  a.emplace_back("xmlns:exif", std::string(kExifNs));
  a.emplace_back("xmlns:corvane", std::string(kCorvaneNs));
  a.emplace_back("xmlns:Camera", std::string(kCameraNs));
  // Standard readers take the XMP coordinate and rational forms only.
  a.emplace_back("exif:GPSLatitude", xmp_coordinate(lat, 'N', 'S'));
  a.emplace_back("exif:GPSLongitude", xmp_coordinate(lon, 'E', 'W'));
  // The same height as the embedded EXIF GPSAltitude: orthometric when a geoid gave one.
  const double alt = alt_ortho.value_or(alt_ell);
  a.emplace_back("exif:GPSAltitude", fmt::format("{}/10000", ten_thousandths(std::fabs(alt))));
  a.emplace_back("exif:GPSAltitudeRef", alt >= 0 ? "0" : "1");
  a.emplace_back("corvane:EllipsoidalHeight", _metres_text(alt_ell));
  // An empty height reads as zero in some tools: without a geoid the attribute is left out.
  if (alt_ortho)
    a.emplace_back(
        ortho_datum == "TG20" ? "corvane:OrthometricHeightTG20" : "corvane:OrthometricHeight",
        _metres_text(*alt_ortho));
  a.emplace_back("corvane:VerticalDatum", vertical_datum(alt_ortho, ortho_datum));
  a.emplace_back("corvane:SolutionStatus", std::string(status));
  a.emplace_back("corvane:HorizontalAccuracy", _metres_text(sigma_h));
  a.emplace_back("corvane:VerticalAccuracy", _metres_text(sigma_v));
  a.emplace_back("Camera:GPSXYAccuracy", _metres_text(sigma_h));
  a.emplace_back("Camera:GPSZAccuracy", _metres_text(sigma_v));
  a.emplace_back("corvane:Processor", "Corvane");
  // These names are allowed only where the packet binds the drone-dji prefix; an unbound prefix
  // would make the XML invalid for namespace-aware readers.
  if (dji) {
    // With no separate east and north values the horizontal sigma is split evenly: 0.02 becomes
    // 0.01414 each, whose root sum of squares is 0.02 again.
    if (sigma_e <= 0 && sigma_n <= 0) sigma_e = sigma_n = sigma_h / 1.4142135623730951;
    a.emplace_back("drone-dji:GpsLatitude", signed_fixed(lat, 9));
    a.emplace_back("drone-dji:GpsLongitude", signed_fixed(lon, 9));
    a.emplace_back("drone-dji:AbsoluteAltitude", signed_fixed(alt, 3));
    a.emplace_back("drone-dji:AltitudeType", "RtkAlt");
    a.emplace_back("drone-dji:GpsStatus", "RTK");
    a.emplace_back("drone-dji:RtkFlag", _rtk_flag(status));
    // Longitude takes the east sigma and latitude the north one.
    a.emplace_back("drone-dji:RtkStdLon", fixed(sigma_e, 5));
    a.emplace_back("drone-dji:RtkStdLat", fixed(sigma_n, 5));
    a.emplace_back("drone-dji:RtkStdHgt", fixed(sigma_v, 5));
  }
  return a;
}

namespace {

// Drops every line holding only spaces or tabs (the packet's padding reserve).
std::string drop_blank_lines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\n') {
      std::size_t j = i + 1;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      // Needs at least one space or tab between two newlines, so a completely empty line stays.
      // Moving i to the second newline lets a run of padding lines vanish: "a\n  \n  \nb" becomes
      // "a\nb".
      if (j > i + 1 && j < s.size() && s[j] == '\n') {
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

// Tries three forms in turn: the original packet with attributes patched, the same without its
// padding lines, and a fresh minimal packet. The last one loses the camera's own fields, so it is
// used only without a patchable original or when both larger forms exceed kApp1Limit.
std::string _build_xmp(double lat, double lon, double alt_ell, std::optional<double> alt_ortho,
                       std::string_view status, double sigma_h, double sigma_v, double sigma_e,
                       double sigma_n, const std::optional<std::string>& original,
                       std::string_view ortho_datum) {
  if (original) {
    const bool dji = _declares_dji(*original);
    XmpAttrs attrs = _geotag_attrs(lat, lon, alt_ell, alt_ortho, status, sigma_h, sigma_v, sigma_e,
                                   sigma_n, dji, ortho_datum);
    if (const auto span = _description_span(*original)) {
      const std::string_view tag =
          std::string_view(*original).substr(span->first, span->second - span->first);
      // A packet that binds "Camera" already (multispectral DJI cameras do, to a URI of their
      // own spelling) keeps its binding, so its other Camera fields keep their meaning.
      if (original->find("xmlns:Camera=") != std::string::npos)
        std::erase_if(attrs, [](const auto& kv) { return kv.first == "xmlns:Camera"; });
      // DJI's misspelled longitude is updated where the camera wrote it, never added.
      if (dji && find_attr(tag, "drone-dji:GpsLongtitude")) {
        // The copy is placed behind the correctly spelled entry with the same value, so both
        // spellings agree in the patched tag.
        auto it = std::find_if(attrs.begin(), attrs.end(),
                               [](const auto& kv) { return kv.first == "drone-dji:GpsLongitude"; });
        if (it != attrs.end()) attrs.insert(it + 1, {"drone-dji:GpsLongtitude", it->second});
      }
    }
    const auto patched = _set_attrs(*original, attrs);
    if (patched) {
      if (patched->size() <= kApp1Limit) return *patched;
      std::string compact = drop_blank_lines(*patched);
      if (compact.size() <= kApp1Limit) return compact;
      core::logger("photos.exif")->warn("XMP paketi APP1 sınırını aşıyor, sadeye düşülüyor");
    }
  }
  std::string x;
  x += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  x += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  x += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  x += "  <rdf:Description rdf:about=\"\"";
  // Passes false for dji because this packet does not declare the drone-dji prefix.
  for (const auto& [name, value] : _geotag_attrs(lat, lon, alt_ell, alt_ortho, status, sigma_h,
                                                 sigma_v, sigma_e, sigma_n, false, ortho_datum))
    x += fmt::format("\n    {}=\"{}\"", name, value);
  x += "/>\n";
  x += " </rdf:RDF>\n";
  x += "</x:xmpmeta>\n";
  x += "<?xpacket end=\"w\"?>";
  return x;
}

// ---------------------------------------------------------------- geotag writer

namespace {

// The header of a JPEG file: its bytes from FF D8 to where a walk of the whole file would stop.
// Read in growing blocks, so that the scan data (nearly all of a photo) is never loaded.
std::string read_jpeg_header(const core::platform::ReadOnlyFile& in, std::uint64_t file_size,
                             const fs::path& src) {
  constexpr std::uint64_t kFirstBlock = 256 * 1024;
  std::string head;
  std::uint64_t want = std::min(file_size, kFirstBlock);
  for (;;) {
    const std::size_t have = head.size();
    head.resize(static_cast<std::size_t>(want));
    std::error_code ec;
    const long long n = in.read_at(head.data() + have, head.size() - have, have, ec);
    if (n < 0) throw Error(fmt::format("cannot read {}: {}", src.string(), ec.message()));
    head.resize(have + static_cast<std::size_t>(n));
    // True once the file is fully loaded or a read came back short, meaning that asking for more
    // would bring nothing.
    const bool whole = head.size() >= file_size || head.size() < want;
    const Walk w = walk_jpeg(head);
    if (whole && w.out_of_data) {
      // The whole file was walked and its header never reached the image data: a cut file.
      if (w.end + 4 <= head.size())
        throw Error(
            fmt::format("{}: truncated: segment FF{:02X} at byte {} runs past the end of "
                        "the file",
                        src.filename().string(), u8(head[w.end + 1]), w.end));
      throw Error(fmt::format("{}: truncated: the file ends before its image data",
                              src.filename().string()));
    }
    if (whole || !w.out_of_data) {
      // Cuts off whatever was loaded beyond the walk, so header.size() is exactly the file offset
      // where the untouched remainder begins.
      head.resize(w.end);
      return head;
    }
    // At least doubles the amount, and reaches far enough past the cut segment to hold it at its
    // largest size of 65537 bytes, so each round makes progress until the file ends.
    want = std::min(file_size, std::max<std::uint64_t>(2 * head.size(), w.end + 65536 + 4));
  }
}

// Whether the bytes from `from` to the end of the file hold an end-of-image marker (FF D9). Read
// backwards in blocks: in a whole photo the marker sits at or near the end, so one block suffices.
// Inside the scan data an FF byte is always followed by 00 or a restart marker, so a match there is
// the real marker.
bool has_end_of_image(const core::platform::ReadOnlyFile& in, std::uint64_t file_size,
                      std::uint64_t from, const fs::path& src) {
  constexpr std::uint64_t kBlock = 64 * 1024;
  std::string block;
  std::uint64_t end = file_size;
  // Needs two bytes to form a marker. For from = 0 and 100000 bytes, the first block covers 34464
  // to 100000 and the second 0 to 34465.
  while (end > from + 1) {
    // One byte of overlap with the previous block, so that a marker across the seam is seen.
    const std::uint64_t start = end > from + kBlock ? end - kBlock : from;
    block.resize(static_cast<std::size_t>(end - start));
    std::error_code ec;
    const long long n = in.read_at(block.data(), block.size(), start, ec);
    // The size was taken beforehand, so a short read is treated as an error and not as a missing
    // marker.
    if (n < 0 || static_cast<std::uint64_t>(n) != block.size())
      throw Error(fmt::format("cannot read {}: {}", src.string(),
                              ec ? ec.message() : std::string("the file changed while read")));
    for (std::size_t i = block.size() - 1; i > 0; --i)
      if (u8(block[i]) == 0xD9 && u8(block[i - 1]) == 0xFF) return true;
    if (start == from) break;
    end = start + 1;
  }
  return false;
}

}  // namespace

// Returns "exif" when the position is embedded in the copy and "sidecar" when it is only in the
// file beside it. `warning` is written only when embedding in a TIFF-family copy failed and its
// GPS tags were removed.
std::string write_geotag(const fs::path& src, const fs::path& dst, double lat, double lon,
                         double alt_ell, std::optional<double> alt_ortho, const std::string& status,
                         double sigma_h, double sigma_v, double sigma_e, double sigma_n,
                         std::string_view ortho_datum, std::string* warning) {
  // Checked before anything is created on disk, so a bad position leaves neither a directory nor a
  // partial copy.
  if (!std::isfinite(lat) || !std::isfinite(lon) || !std::isfinite(alt_ell) ||
      std::fabs(lat) > 90.0 || std::fabs(lon) > 180.0 || (alt_ortho && !std::isfinite(*alt_ortho)))
    throw Error(fmt::format("invalid position for {}", dst.filename().string()));
  if (_same_file(src, dst))
    throw Error(fmt::format("refusing to overwrite the source photo {}", src.string()));
  // A bare file name has an empty parent, meaning the current directory, and there is nothing to
  // create.
  if (!dst.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(dst.parent_path(), ec);
    if (ec)
      throw Error(fmt::format("cannot create {}: {}", dst.parent_path().string(), ec.message()));
  }

  if (!is_jpeg_name(dst)) {
    fs::path sidecar = dst;
    // Appends to the full name: photo.dng gets photo.dng.xmp, so files differing only in extension
    // do not share a sidecar.
    sidecar += ".xmp";
    if (_same_file(src, sidecar))
      throw Error(fmt::format("refusing to overwrite the source file {}", src.string()));
    core::copy_file_atomic(src, dst, core::Existing::Refuse, core::Durability::Deferred);
    std::string kind = "sidecar";
    if (_is_tiff_family(dst)) {
      // Tools read the embedded EXIF first: the copy must not keep the camera's own position.
      const std::string why =
          _embed_tiff_gps(src, dst, lat, lon, alt_ortho.value_or(alt_ell), sigma_h, status, sigma_v,
                          [&](const std::string& original) {
                            // The embedded packet is patched from the one already in the photo,
                            // whereas the sidecar below is built fresh.
                            return _build_xmp(lat, lon, alt_ell, alt_ortho, status, sigma_h,
                                              sigma_v, sigma_e, sigma_n, original, ortho_datum);
                          });
      // An empty text means success; anything else is the reason, which is repeated in the warning
      // or the error.
      if (why.empty()) {
        kind = "exif";
      } else {
        try {
          _strip_tiff_gps(src, dst);
        } catch (const std::exception& e) {
          std::error_code ec;
          // A copy that still shows the camera's position would contradict its sidecar, so it is
          // removed. The error code is ignored so that the embedding failure is what gets
          // reported.
          fs::remove(dst, ec);
          throw Error(
              fmt::format("{}: the embedded GPS tags can neither be updated ({}) nor "
                          "removed ({})",
                          dst.filename().string(), why, e.what()));
        }
        const std::string text = fmt::format(
            "{}: embedded GPS tags could not be updated safely ({}); the copy carries no embedded "
            "position, the position is in {}",
            dst.filename().string(), why, sidecar.filename().string());
        core::logger("photos.exif")->warn("{}", text);
        if (warning) *warning = text;
      }
    }
    _copy_file_attributes(src, dst);
    // Like the copy beside it, the sidecar can be made again: the job flushes them all at once.
    core::write_file_atomic(sidecar,
                            _build_xmp(lat, lon, alt_ell, alt_ortho, status, sigma_h, sigma_v,
                                       sigma_e, sigma_n, std::nullopt, ortho_datum),
                            core::Existing::Refuse, core::Durability::Deferred);
    return kind;
  }

  std::error_code ec;
  // One open handle serves the header, the end-marker check and the copy of the image data, so all
  // three read the same file.
  const auto in = core::platform::ReadOnlyFile::open(src, ec);
  if (!in.valid()) throw Error(fmt::format("cannot open {}: {}", src.string(), ec.message()));
  const auto file_size = in.size(ec);
  if (!file_size) throw Error(fmt::format("cannot read {}: {}", src.string(), ec.message()));
  // Only the header segments are rebuilt; the scan data is copied from the source as it stands.
  const std::string header = read_jpeg_header(in, *file_size, src);
  // A copy of a photo without its image data would be counted as tagged but show nothing.
  if (!has_end_of_image(in, *file_size, header.size(), src))
    throw Error(
        fmt::format("{}: truncated: no end-of-image marker, the image data is missing or "
                    "cut short",
                    src.filename().string()));
  const auto packet = _build_xmp(lat, lon, alt_ell, alt_ortho, status, sigma_h, sigma_v, sigma_e,
                                 sigma_n, _xmp_from_bytes(header), ortho_datum);
  // A view into `header`, which must stay unchanged until the payload is built. It stays empty
  // when the photo has no EXIF.
  std::string_view source_tiff;
  for (const auto& s : walk_jpeg(header).segments) {
    if (is_exif_app1(s)) {
      source_tiff = s.payload.substr(kExifHeader.size());
      break;
    }
  }
  const std::string exif = _geotag_exif_payload(source_tiff, lat, lon, alt_ortho.value_or(alt_ell),
                                                sigma_h, status, sigma_v);
  // EXIF goes in first so that an APP1 segment is sure to exist when the XMP packet looks for its
  // place.
  std::string bytes = _replace_exif_in_bytes(header, exif);
  try {
    // `bytes` is assigned only on success, so after a failed insert the copy is still written with
    // its new EXIF position.
    bytes = _insert_xmp_into_bytes(bytes, packet);
  } catch (const std::exception& e) {
    core::logger("photos.exif")
        ->warn("XMP insert failed for {}: {}", dst.filename().string(), e.what());
  }
  // Copies can be made again from the untouched sources: no flush to the device per photo.
  core::write_file_atomic(dst, bytes, in, header.size(), core::Existing::Refuse,
                          core::Durability::Deferred);
  _copy_file_attributes(src, dst);
  return "exif";
}

}  // namespace corvane::photos
