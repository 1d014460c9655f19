// Embedded position of TIFF-family copies (TIFF, DNG): a new GPS IFD (and the patched XMP packet)
// is appended to the copy and the pointers are turned to it, so that no byte of the file moves
// (maker notes hold offsets counted from the file start); the EXIF library reads the result back.
//
// The check compares every tag of every IFD except the GPS IFD, the pointers the library lays out
// anew (sub-IFD pointers, strip and tile offsets) and, when it was rewritten, the XMP packet; and
// it compares the image data (strips, tiles, JPEG thumbnail) byte for byte. A copy that fails the
// check is never kept: the caller then removes the copy's GPS tags instead (checked the same way),
// so that no copy carries the camera's old position. Works on a temporary file beside the copy,
// renamed over it only when checked. Angles in degrees, heights and accuracies in metres.
// Stateless; safe on several threads, each on its own copy.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Exiv2 {
class ExifData;
}

namespace corvane::photos {

// Sets the geotag GPS tags (the same set as a JPEG copy) on `ed`, which holds no GPS tags yet;
// `status` and the sigmas (m) decide what GPSProcessingMethod and GPSDifferential say.
void _put_gps_tags(Exiv2::ExifData& ed, double lat, double lon, double altitude, double sigma_h,
                   std::string_view status, double sigma_v);

// Whether a destination name is a TIFF-family photo whose embedded EXIF is rewritten
// (".tif", ".tiff", ".dng", any case).
bool _is_tiff_family(const std::filesystem::path& p);

// What the embedded XMP packet of the copy becomes, given the camera's packet.
using XmpPatcher = std::function<std::string(const std::string& original)>;

// Rewrites the GPS IFD of `copy` (a byte copy of `src`) and, when the copy embeds an XMP packet,
// patches that packet with `patch_xmp`. Answers an empty text when the copy now carries the new
// position, checked; otherwise the reason, with the copy unchanged. Never throws.
std::string _embed_tiff_gps(const std::filesystem::path& src, const std::filesystem::path& copy,
                            double lat, double lon, double altitude, double sigma_h,
                            std::string_view status, double sigma_v, const XmpPatcher& patch_xmp);

// Removes every GPS tag from `copy` (a byte copy of `src`) and checks the rest against `src`. A
// file whose structure cannot be followed and from which no GPS tag can be read is left as it is.
// Throws corvane::Error with the reason when that cannot be done; the copy is then unchanged.
void _strip_tiff_gps(const std::filesystem::path& src, const std::filesystem::path& copy);

// Differences between two TIFF-family files other than GPS tags, layout pointers and (when
// `ignore_xmp`) the XMP packet, image data compared byte for byte; one line each, empty when they
// agree. Throws corvane::Error when either file cannot be read.
std::vector<std::string> _tiff_differences(const std::filesystem::path& a,
                                           const std::filesystem::path& b, bool ignore_xmp);

}  // namespace corvane::photos
