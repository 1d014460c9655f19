// Photo metadata: the capture time of a photo, and a solved camera position written into a copy.
//
// JPEG copies get a new EXIF GPS IFD (every other IFD, the maker notes and the thumbnail kept) and
// the position again in an XMP packet; a camera packet is kept and only its position attributes
// are set (with the DJI RTK attributes when it declares the drone-dji namespace). Every other
// format is copied unchanged and gets an ".xmp" sidecar. Angles in degrees (WGS-84, north and east
// positive), heights and accuracies in metres. Decimal texts never depend on the locale.
//
// The source photo is only ever read. A copy is written to a temporary name in its destination
// folder and renamed into place when complete; copies and sidecars are not flushed to the device
// one by one (they can be made again from the sources): the caller flushes the output file system
// once before it reports them durable. read_capture_time never throws; write_geotag throws
// corvane::Error when the source cannot be read, when a JPEG source is cut short (a header segment
// running past the end of the file, or no end-of-image marker after the header), or when the copy
// cannot be made. The byte and text
// helpers never throw for bad input except where noted. All functions are stateless and may run on
// several threads at once, each call on its own files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/geoid_choice.h"
#include "core/gps_time.h"

namespace corvane::photos {

// Opens the payload of an XMP APP1 segment: the XMP namespace URI and one zero byte (29 bytes).
inline constexpr std::string_view kXmpMarker{"http://ns.adobe.com/xap/1.0/\0", 29};
// The program's own XMP namespace, bound to the prefix "corvane". Never changes: it is in every
// delivered photo.
inline constexpr std::string_view kCorvaneNs = "http://ns.corvane.app/ppk/1.0/";
inline constexpr std::string_view kExifNs = "http://ns.adobe.com/exif/1.0/";
// Largest packet (UTF-8 bytes) the packet-preserving path may produce.
inline constexpr std::size_t kApp1Limit = 65533 - 29 - 2;

// DJI RTK flag for a solution status: "50" fixed, "34" float, "16" anything else.
std::string _rtk_flag(std::string_view status);

// Capture time on the camera's clock (no time zone), microsecond resolution; absent when the file
// is missing or unreadable, has no date tag or an unparsable one.
std::optional<core::DateTime> read_capture_time(const std::filesystem::path& path);

// What a photo says of its own capture: the camera-clock time as read_capture_time gives it, and
// the aircraft's autonomous position from the EXIF GPS tags (latitude, longitude in degrees,
// metres of error), absent when missing, unreadable or the placeholder 0, 0. Never throws.
struct CaptureFacts {
  std::optional<core::DateTime> time;
  std::optional<std::pair<double, double>> position;
};
CaptureFacts read_capture_facts(const std::filesystem::path& path);

// Parses an EXIF date text ("2024:05:01 12:00:00", dashes accepted in the date) with an optional
// sub-second text ("5" = 0.5 s). Absent when the date cannot be parsed.
std::optional<core::DateTime> _parse_exif_datetime(std::string_view text,
                                                   std::optional<std::string_view> subsec);

// Vertical datum named in the XMP when no orthometric height is given.
inline constexpr std::string_view ELLIPSOID_DATUM = core::ELLIPSOID_HEIGHTS;
// Namespace bound to the prefix "Camera" (GPS accuracy tags read by photogrammetry software) when
// the camera's packet does not bind that prefix already.
inline constexpr std::string_view kCameraNs = "http://pix4d.com/camera/1.0/";

// Writes a geotagged copy of `src` at `dst` and answers "exif" when the copy's embedded EXIF
// carries the position (JPEG; TIFF and DNG whose GPS IFD was rewritten and verified) or "sidecar"
// when only the ".xmp" sidecar does. TIFF and DNG copies always get the sidecar too; when their
// GPS IFD cannot be rewritten safely the copy's embedded GPS tags are removed instead and
// `warning` (when given) receives a text naming the file. `ortho_datum` names the geoid of
// `alt_ortho`. Creates the destination folder. Refuses a destination that is the source itself.
std::string write_geotag(const std::filesystem::path& src, const std::filesystem::path& dst,
                         double lat, double lon, double alt_ell,
                         std::optional<double> alt_ortho = std::nullopt,
                         const std::string& status = "fixed", double sigma_h = 0.0,
                         double sigma_v = 0.0, double sigma_e = 0.0, double sigma_n = 0.0,
                         std::string_view ortho_datum = "TG20", std::string* warning = nullptr);

// Datum of the height that EXIF GPSAltitude and the position files carry: the geoid's name when
// an orthometric height is given, else ELLIPSOID_DATUM.
std::string vertical_datum(const std::optional<double>& alt_ortho, std::string_view ortho_datum);

// ---- byte and text helpers (pure; exposed for tests and fuzzing) ----

struct Rational {
  std::uint32_t num = 0, den = 1;
  friend bool operator==(const Rational&, const Rational&) = default;
};
// Degrees, minutes, seconds of |value_deg| as EXIF rationals; seconds in millionths, reduced.
std::vector<Rational> _to_dms_rationals(double value_deg);

struct JpegSegment {
  std::uint8_t marker = 0;
  std::string_view payload;  // view into the walked data
};
// Header segments in file order up to and including SOS. Throws corvane::Error "not a JPEG" when
// the data does not start with FF D8. A segment whose length runs past the data ends the walk.
std::vector<JpegSegment> _iter_segments(std::string_view data);

// Text of the first XMP packet of JPEG bytes, or absent (also for non-JPEG data).
std::optional<std::string> _xmp_from_bytes(std::string_view data);
std::optional<std::string> _read_xmp_jpeg(const std::filesystem::path& path);

// Start of the first "<rdf:Description" and the position of its closing ">" (quotes respected).
std::optional<std::pair<std::size_t, std::size_t>> _description_span(std::string_view xml);
// Whether that start tag itself declares xmlns:drone-dji.
bool _declares_dji(std::string_view xml);

using XmpAttrs = std::vector<std::pair<std::string, std::string>>;
// The packet with the attributes set on the first rdf:Description start tag, or absent without one.
std::optional<std::string> _set_attrs(std::string_view xml, const XmpAttrs& attrs);

// The attribute list written onto the packet. The orthometric height is left out when absent; it
// is named corvane:OrthometricHeightTG20 for the TG20 geoid and corvane:OrthometricHeight for any
// other, with corvane:VerticalDatum saying which height EXIF GPSAltitude holds.
XmpAttrs _geotag_attrs(double lat, double lon, double alt_ell, std::optional<double> alt_ortho,
                       std::string_view status, double sigma_h, double sigma_v, double sigma_e,
                       double sigma_n, bool dji, std::string_view ortho_datum = "TG20");

// Text of an accuracy or height value as every output writes it (metres, 4 decimals), and of a
// latitude or longitude in decimal degrees (9 decimals, as DJI's own attributes).
std::string _metres_text(double v);
std::string _degrees_text(double v);

// The packet to embed: the camera's packet patched when it fits one APP1 segment, else a plain one.
std::string _build_xmp(double lat, double lon, double alt_ell, std::optional<double> alt_ortho,
                       std::string_view status, double sigma_h, double sigma_v,
                       double sigma_e = 0.0, double sigma_n = 0.0,
                       const std::optional<std::string>& original = std::nullopt,
                       std::string_view ortho_datum = "TG20");

// New JPEG bytes with the XMP segment inserted or replaced. Throws corvane::Error for data that is
// not a JPEG or a packet that does not fit one APP1 segment.
std::string _insert_xmp_into_bytes(std::string_view data, std::string_view xmp);

// JPEG bytes with the EXIF APP1 segment (payload "Exif\0\0" + TIFF data) replaced, or added after
// FF D8 when there is none. Throws corvane::Error as _insert_xmp_into_bytes.
std::string _replace_exif_in_bytes(std::string_view data, std::string_view exif_payload);

// The serialised EXIF APP1 payload of a copy: the source's TIFF data (may be empty or unreadable)
// with its GPS IFD replaced by the geotag tags. Throws corvane::Error when it cannot be serialised
// within one APP1 segment.
std::string _geotag_exif_payload(std::string_view source_tiff, double lat, double lon,
                                 double altitude, double sigma_h, std::string_view status,
                                 double sigma_v);

// What EXIF GPSProcessingMethod and GPSDifferential say of a position with this status and these
// sigmas (m): "PPK" and differential at survey accuracy (ppk::at_survey_accuracy), "PPK float, not
// survey accuracy" and differential for a carrier-phase solution beyond it, "GNSS single point"
// without differential correction for anything else.
struct GpsMethod {
  std::string_view method;
  bool differential = false;
};
GpsMethod _gps_method(std::string_view status, double sigma_h, double sigma_v);

}  // namespace corvane::photos
