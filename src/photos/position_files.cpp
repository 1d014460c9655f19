/*
 * Turns solved photo positions into the text lists that photogrammetry software imports.
 * position_row builds one row from a finished copy and its solution; the text builders format
 * those rows, and the two write_..._files functions build every text first, turn left-out names
 * into warnings, then hand name and text pairs to write_all. Coordinate order, datum wording and
 * name checks sit in small shared helpers, so the headers and rows of one file agree. The
 * geotagged copy, and its sidecar where it has one, must exist before position_row runs, because
 * the camera angles are read from them.
 */
#include "photos/position_files.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <span>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "photos/exif_io.h"

namespace corvane::photos {

namespace fs = std::filesystem;

namespace {

// A datum name as one word of a column name or label: letters, digits, '-' and '_' only.
std::string datum_token(std::string_view datum) {
  // Works byte by byte and keeps the length, so "a b,c" becomes "a_b_c". A blank or comma left in
  // would split a header column or a blank-separated label.
  std::string t(datum);
  for (char& c : t)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return t;
}

std::string csv_field(std::string_view v) {
  // A plain value passes through unquoted; one holding a comma, quote or line break is wrapped in
  // quotes with inner quotes doubled, so a"b becomes "a""b".
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool has_blank(std::string_view name) {
  // The lambda takes unsigned char because isspace is undefined for negative char values, which
  // bytes of non-ASCII names can be.
  return std::any_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c); });
}

// The value of drone-dji:<name>, as an attribute (name="v") or an element (<name>v</name>).
std::optional<double> dji_number(std::string_view xmp, std::string_view name) {
  const std::string key = "drone-dji:" + std::string(name);
  // A match that turns out malformed is skipped and the search resumes one byte later, so the
  // first readable number wins. The closing tag of an element also matches the key, but has '/'
  // before it and no '=' after it, so it falls through.
  for (std::size_t at = xmp.find(key); at != std::string_view::npos; at = xmp.find(key, at + 1)) {
    std::size_t i = at + key.size();
    std::string_view text;
    if (at > 0 && xmp[at - 1] == '<') {
      // Requiring '>' right after the key rejects longer names that merely begin with it; the '='
      // test does the same for attributes.
      if (i >= xmp.size() || xmp[i] != '>') continue;
      const std::size_t end = xmp.find('<', i + 1);
      if (end == std::string_view::npos) continue;
      text = xmp.substr(i + 1, end - i - 1);
    } else {
      while (i < xmp.size() && std::isspace(static_cast<unsigned char>(xmp[i]))) ++i;
      if (i >= xmp.size() || xmp[i] != '=') continue;
      ++i;
      while (i < xmp.size() && std::isspace(static_cast<unsigned char>(xmp[i]))) ++i;
      if (i >= xmp.size() || (xmp[i] != '"' && xmp[i] != '\'')) continue;
      // The closing quote must be the same character as the opening one, so either quoting style
      // works.
      const std::size_t end = xmp.find(xmp[i], i + 1);
      if (end == std::string_view::npos) continue;
      text = xmp.substr(i + 1, end - i - 1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
      text.remove_prefix(1);
    // from_chars rejects a leading plus sign, so "+12.50" is read as "12.50".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double v = 0.0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars also accepts "inf" and "nan", hence the finite test. Text after the number is
    // ignored.
    if (ec == std::errc() && std::isfinite(v)) return v;
  }
  return std::nullopt;
}

// The two coordinates of a row in the system's axis order, as text: degrees with 9 decimals, metres
// with 4.
std::array<std::string, 2> coordinate_texts(const PositionRow& r, const core::CrsInfo* crs) {
  // Falls back to latitude, longitude when either the system or the row's grid is missing;
  // east_north_texts tests the same condition to know which order it gets back.
  if (!crs || !r.grid) return {_degrees_text(r.lat), _degrees_text(r.lon)};
  const bool deg = crs->kind == core::CrsKind::Geographic;
  const auto text = [&](double v) { return deg ? _degrees_text(v) : _metres_text(v); };
  return {text((*r.grid)[0]), text((*r.grid)[1])};
}
// (x, y) = (easting or longitude, northing or latitude) whatever the axis order.
std::array<std::string, 2> east_north_texts(const PositionRow& r, const core::CrsInfo* crs) {
  const auto c = coordinate_texts(r, crs);
  // Latitude comes first in the fallback, so it is swapped just like a northing-first system.
  // Latitude 50, longitude 8 leaves here as 8, 50.
  const bool north_first = !crs || !r.grid ? true : crs->northing_first;
  return north_first ? std::array<std::string, 2>{c[1], c[0]} : c;
}
std::string crs_code(const core::CrsInfo* crs) {
  return crs ? crs->code : std::string("EPSG:4326");
}
std::string unit_token(const core::CrsInfo& crs) {
  // A metre unit is shortened to "m"; any other projected unit keeps its own name.
  return crs.kind == core::CrsKind::Geographic ? "deg" : crs.unit == "metre" ? "m" : crs.unit;
}
std::string angle_texts(const PositionRow& r, std::string_view sep) {
  // Three zeros keep the column count fixed for photos without angles: "0,0,0" with a comma as
  // separator.
  if (!r.angles) return fmt::format("0{0}0{0}0", sep);
  return fmt::format("{1:.2f}{0}{2:.2f}{0}{3:.2f}", sep, (*r.angles)[0], (*r.angles)[1],
                     (*r.angles)[2]);
}
std::string datum_of_rows(const std::vector<PositionRow>& rows, std::string_view mixed) {
  // Names are compared before datum_token changes them, so two datums that differ only in replaced
  // characters still count as mixed. No rows also gives the mixed text, which is passed on
  // unchanged and may hold blanks.
  const bool uniform =
      !rows.empty() && std::all_of(rows.begin(), rows.end(),
                                   [&](const PositionRow& r) { return r.datum == rows[0].datum; });
  return uniform ? datum_token(rows[0].datum) : std::string(mixed);
}

}  // namespace

std::optional<CameraAngles> _gimbal_angles(std::string_view xmp) {
  const auto yaw = dji_number(xmp, "GimbalYawDegree");
  const auto pitch = dji_number(xmp, "GimbalPitchDegree");
  const auto roll = dji_number(xmp, "GimbalRollDegree");
  // All or nothing: a partial set would otherwise mix real angles with made-up ones. The order
  // yaw, pitch, roll is the one angle_texts writes.
  if (!yaw || !pitch || !roll) return std::nullopt;
  return CameraAngles{*yaw, *pitch, *roll};
}

std::optional<CameraAngles> _gimbal_angles_of_file(const fs::path& image) {
  std::ifstream f(image, std::ios::binary);
  if (!f) return std::nullopt;
  std::string head(256 * 1024, '\0');
  // A file shorter than the buffer sets the stream's fail state, which is expected here; gcount
  // still tells how many bytes arrived, and the buffer is cut to that. The raw bytes are searched
  // without parsing the image format, so a sidecar works as well as a photo.
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(f.gcount(), 0)));
  return _gimbal_angles(head);
}

PositionRow position_row(const fs::path& copy, const ppk::EventSolution& ev,
                         std::string_view ortho_datum, const core::CrsTransform* crs) {
  PositionRow r;
  r.photo = copy.filename().string();
  r.lat = ev.lat;
  r.lon = ev.lon;
  // The orthometric height wins when there is one, the same choice vertical_datum makes for the
  // label below, so number and datum name stay paired.
  r.height = ev.height_ortho.value_or(ev.height_ell);
  if (crs) {
    // The transform is always fed the ellipsoidal height. Its height result replaces r.height only
    // when no orthometric height exists and the result is finite; otherwise the value set above
    // stays.
    const auto c = crs->to_target(ev.lat, ev.lon, ev.height_ell);
    r.grid = std::array<double, 2>{c.first, c.second};
    if (!ev.height_ortho && std::isfinite(c.height)) r.height = c.height;
  }
  r.sigma_h = ev.sigma_h;
  r.sigma_v = ev.sigma_v;
  r.status = std::string(ppk::status_name(ev.status));
  r.datum = vertical_datum(ev.height_ortho, ortho_datum);
  r.angles = _gimbal_angles_of_file(copy);
  if (!r.angles && copy.extension() != ".xmp") {
    // TIFF and DNG copies carry their packet in the sidecar.
    fs::path sidecar = copy;
    // Appends to the full name, so "a.tif" looks for "a.tif.xmp". The extension test above keeps a
    // row whose copy is itself a sidecar from looking for a second one. The error_code form of
    // exists does not throw on file system errors.
    sidecar += ".xmp";
    std::error_code ec;
    if (fs::exists(sidecar, ec)) r.angles = _gimbal_angles_of_file(sidecar);
  }
  return r;
}

std::string positions_csv(const std::vector<PositionRow>& rows, const core::CrsInfo* crs) {
  std::string coords = "latitude_deg,longitude_deg";
  if (crs) {
    std::string code = crs->code;
    // With axes X and Y, metres and code EPSG:5255, the header becomes
    // "X_m_EPSG5255,Y_m_EPSG5255".
    code.erase(std::remove(code.begin(), code.end(), ':'), code.end());
    coords = fmt::format("{0}_{2}_{3},{1}_{2}_{3}", datum_token(crs->axis_abbrev[0]),
                         datum_token(crs->axis_abbrev[1]), unit_token(*crs), code);
  }
  std::string out =
      fmt::format("photo,{},height_m_{},accuracy_h_m,accuracy_v_m,status,vertical_datum\n", coords,
                  datum_of_rows(rows, "mixed"));
  for (const auto& r : rows) {
    const auto c = coordinate_texts(r, crs);
    // Quoting lets every row be listed whatever its name holds, unlike the other lists, which
    // leave some names out.
    out += fmt::format("{},{},{},{},{},{},{},{}\n", csv_field(r.photo), c[0], c[1],
                       _metres_text(r.height), _metres_text(r.sigma_h), _metres_text(r.sigma_v),
                       csv_field(r.status), csv_field(r.datum));
  }
  return out;
}

std::string odm_geo_txt(const std::vector<PositionRow>& rows, std::vector<std::string>* left_out,
                        const core::CrsInfo* crs) {
  std::string out = crs_code(crs) + "\n";
  for (const auto& r : rows) {
    // Blanks separate the columns here, so a name holding one would shift all later values. The
    // row is skipped even when left_out is null.
    if (has_blank(r.photo)) {
      if (left_out) left_out->push_back(r.photo);
      continue;
    }
    // Columns: name, x, y, z, yaw, pitch, roll, horizontal and vertical accuracy, labels.
    // Angles the photo does not carry are written as 0, as the format asks. The status is a
    // second label: readers take the columns they know and pass labels on.
    const auto xy = east_north_texts(r, crs);
    // The datum goes through datum_token because a blank inside the label would split it in two.
    out += fmt::format("{} {} {} {} {} {} {} height:{} status:{}\n", r.photo, xy[0], xy[1],
                       _metres_text(r.height), angle_texts(r, " "), _metres_text(r.sigma_h),
                       _metres_text(r.sigma_v), datum_token(r.datum), r.status);
  }
  return out;
}

namespace {
bool csv_safe(const std::string& name) {
  // Shared by geolocation_csv and geolocation_status_csv so that both list the same photos.
  return !has_blank(name) && name.find(',') == std::string::npos;
}
}  // namespace

std::string geolocation_csv(const std::vector<PositionRow>& rows,
                            std::vector<std::string>* left_out, const core::CrsInfo* crs) {
  // One comment line: PIX4Dmatic skips a first line that starts with "#" and reads exactly nine
  // columns, the coordinates in the order of the system's axes.
  const std::string axes = crs ? fmt::format("{} {} ({} {})", crs->axis_abbrev[0],
                                             crs->axis_abbrev[1], crs->code, unit_token(*crs))
                               : std::string("latitude longitude (EPSG:4326 deg)");
  std::string out = fmt::format(
      "#imagename,coordinate1,coordinate2,z,yaw,pitch,roll,accuracy_h,accuracy_v: {}, z in m {}\n",
      axes, datum_of_rows(rows, "mixed (see Corvane_positions.csv)"));
  for (const auto& r : rows) {
    if (!csv_safe(r.photo)) {
      if (left_out) left_out->push_back(r.photo);
      continue;
    }
    const auto c = coordinate_texts(r, crs);
    // The nine columns are name, two coordinates, height, three from angle_texts and two
    // accuracies; its separator must therefore be the comma.
    out += fmt::format("{},{},{},{},{},{},{}\n", r.photo, c[0], c[1], _metres_text(r.height),
                       angle_texts(r, ","), _metres_text(r.sigma_h), _metres_text(r.sigma_v));
  }
  return out;
}

std::string geolocation_status_csv(const std::vector<PositionRow>& rows) {
  std::string out = "image,status\n";
  for (const auto& r : rows)
    if (csv_safe(r.photo)) out += fmt::format("{},{}\n", r.photo, r.status);
  return out;
}

std::string metashape_txt(const std::vector<PositionRow>& rows, std::vector<std::string>* left_out,
                          const core::CrsInfo* crs) {
  std::string out = fmt::format(
      "#label,x,y,z,yaw,pitch,roll,x_accuracy,y_accuracy,z_accuracy,status: {} ({}), z in m "
      "{}\n",
      crs_code(crs),
      crs && crs->kind == core::CrsKind::Projected ? "easting, northing" : "longitude, latitude",
      datum_of_rows(rows, "mixed (see Corvane_positions.csv)"));
  for (const auto& r : rows) {
    // Only a comma breaks a row here, so names with blanks stay listed, unlike in geolocation_csv.
    if (r.photo.find(',') != std::string::npos) {
      if (left_out) left_out->push_back(r.photo);
      continue;
    }
    const auto xy = east_north_texts(r, crs);
    // The horizontal sigma is written twice, for x and for y, since a row holds no separate east
    // and north values.
    out += fmt::format("{},{},{},{},{},{},{},{},{}\n", r.photo, xy[0], xy[1],
                       _metres_text(r.height), angle_texts(r, ","), _metres_text(r.sigma_h),
                       _metres_text(r.sigma_h), _metres_text(r.sigma_v), r.status);
  }
  return out;
}

namespace {
// Writes each (name, text) under a free name in `folder`; a failure and every warning so far are
// logged and kept in `warnings`.
void write_all(const fs::path& folder,
               std::span<const std::pair<std::string_view, std::string>> files,
               std::vector<std::string>& warnings, std::vector<std::string>* not_written) {
  for (const auto& [name, text] : files) {
    // Each file has its own try block, so one failure does not keep the others from being written.
    try {
      core::write_file_atomic(core::unique_path(folder / std::string(name)), text);
    } catch (const std::exception& e) {
      const auto line = fmt::format("{} not written in {}: {}", name, folder.string(), e.what());
      core::logger("photos.positions")->info("{}", line);
      (not_written ? *not_written : warnings).push_back(line);
    }
  }
  // Runs after the writes so that failures added to warnings are logged too; those sent to
  // not_written get only the info line above.
  for (const auto& w : warnings) core::logger("photos.positions")->warn("{}", w);
}
}  // namespace

std::vector<std::string> write_job_position_files(const fs::path& folder,
                                                  const std::vector<PositionRow>& rows,
                                                  bool with_geo_txt,
                                                  std::vector<std::string>* not_written,
                                                  const core::CrsInfo* crs) {
  std::vector<std::string> warnings;
  if (rows.empty()) return warnings;
  std::vector<std::string> csv_out, geo_out, ms_out;
  // The builders fill csv_out, ms_out and geo_out as a side effect, so the warnings can only be
  // made after this. The name views point to constants and stay valid. Without with_geo_txt,
  // geo_out stays empty and adds no warnings.
  std::vector<std::pair<std::string_view, std::string>> files = {
      {GEOLOCATION_CSV, geolocation_csv(rows, &csv_out, crs)},
      {GEOLOCATION_STATUS_CSV, geolocation_status_csv(rows)},
      {METASHAPE_TXT, metashape_txt(rows, &ms_out, crs)}};
  if (with_geo_txt) files.emplace_back(ODM_GEO_TXT, odm_geo_txt(rows, &geo_out, crs));
  // One photo can be reported for several files: "a,b.jpg" is missing from the geolocation and
  // Metashape lists, "a b.jpg" from the geolocation list and geo.txt.
  for (const auto& name : csv_out)
    warnings.push_back(fmt::format("{}: not listed in {}: its name holds a blank or a comma", name,
                                   GEOLOCATION_CSV));
  for (const auto& name : ms_out)
    warnings.push_back(
        fmt::format("{}: not listed in {}: its name holds a comma", name, METASHAPE_TXT));
  for (const auto& name : geo_out)
    warnings.push_back(
        fmt::format("{}: not listed in {}: its name holds a blank", name, ODM_GEO_TXT));
  write_all(folder, files, warnings, not_written);
  return warnings;
}

std::vector<std::string> write_position_files(const fs::path& folder,
                                              const std::vector<PositionRow>& rows,
                                              std::vector<std::string>* not_written,
                                              const core::CrsInfo* crs) {
  std::vector<std::string> warnings;
  // No rows means no files at all, rather than files holding just a header.
  if (rows.empty()) return warnings;
  std::vector<std::string> left_out;
  const std::string geo = odm_geo_txt(rows, &left_out, crs);
  // Only geo.txt can leave photos out here; the CSV still lists them.
  for (const auto& name : left_out)
    warnings.push_back(
        fmt::format("{}: not listed in {}: its name holds a blank", name, ODM_GEO_TXT));
  const std::pair<std::string_view, std::string> files[] = {
      {POSITIONS_CSV, positions_csv(rows, crs)}, {ODM_GEO_TXT, geo}};
  write_all(folder, files, warnings, not_written);
  return warnings;
}

}  // namespace corvane::photos
