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
  std::string t(datum);
  for (char& c : t)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return t;
}

std::string csv_field(std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool has_blank(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c); });
}

// The value of drone-dji:<name>, as an attribute (name="v") or an element (<name>v</name>).
std::optional<double> dji_number(std::string_view xmp, std::string_view name) {
  const std::string key = "drone-dji:" + std::string(name);
  for (std::size_t at = xmp.find(key); at != std::string_view::npos; at = xmp.find(key, at + 1)) {
    std::size_t i = at + key.size();
    std::string_view text;
    if (at > 0 && xmp[at - 1] == '<') {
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
      const std::size_t end = xmp.find(xmp[i], i + 1);
      if (end == std::string_view::npos) continue;
      text = xmp.substr(i + 1, end - i - 1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
      text.remove_prefix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double v = 0.0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && std::isfinite(v)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CameraAngles> _gimbal_angles(std::string_view xmp) {
  const auto yaw = dji_number(xmp, "GimbalYawDegree");
  const auto pitch = dji_number(xmp, "GimbalPitchDegree");
  const auto roll = dji_number(xmp, "GimbalRollDegree");
  if (!yaw || !pitch || !roll) return std::nullopt;
  return CameraAngles{*yaw, *pitch, *roll};
}

std::optional<CameraAngles> _gimbal_angles_of_file(const fs::path& image) {
  std::ifstream f(image, std::ios::binary);
  if (!f) return std::nullopt;
  std::string head(256 * 1024, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(f.gcount(), 0)));
  return _gimbal_angles(head);
}

PositionRow position_row(const fs::path& copy, const ppk::EventSolution& ev,
                         std::string_view ortho_datum) {
  PositionRow r;
  r.photo = copy.filename().string();
  r.lat = ev.lat;
  r.lon = ev.lon;
  r.height = ev.height_ortho.value_or(ev.height_ell);
  r.sigma_h = ev.sigma_h;
  r.sigma_v = ev.sigma_v;
  r.status = std::string(ppk::status_name(ev.status));
  r.datum = vertical_datum(ev.height_ortho, ortho_datum);
  r.angles = _gimbal_angles_of_file(copy);
  if (!r.angles && copy.extension() != ".xmp") {
    // TIFF and DNG copies carry their packet in the sidecar.
    fs::path sidecar = copy;
    sidecar += ".xmp";
    std::error_code ec;
    if (fs::exists(sidecar, ec)) r.angles = _gimbal_angles_of_file(sidecar);
  }
  return r;
}

std::string positions_csv(const std::vector<PositionRow>& rows) {
  const bool uniform =
      !rows.empty() && std::all_of(rows.begin(), rows.end(),
                                   [&](const PositionRow& r) { return r.datum == rows[0].datum; });
  std::string out = fmt::format(
      "photo,latitude_deg,longitude_deg,height_m_{},accuracy_h_m,accuracy_v_m,status,"
      "vertical_datum\n",
      uniform ? datum_token(rows[0].datum) : "mixed");
  for (const auto& r : rows)
    out += fmt::format("{},{},{},{},{},{},{},{}\n", csv_field(r.photo), _degrees_text(r.lat),
                       _degrees_text(r.lon), _metres_text(r.height), _metres_text(r.sigma_h),
                       _metres_text(r.sigma_v), csv_field(r.status), csv_field(r.datum));
  return out;
}

std::string odm_geo_txt(const std::vector<PositionRow>& rows, std::vector<std::string>* left_out) {
  std::string out = "EPSG:4326\n";
  for (const auto& r : rows) {
    if (has_blank(r.photo)) {
      if (left_out) left_out->push_back(r.photo);
      continue;
    }
    // Columns: name, x, y, z, yaw, pitch, roll, horizontal and vertical accuracy, label.
    // Angles the photo does not carry are written as 0, as the format asks.
    const std::string angles = r.angles ? fmt::format("{:.2f} {:.2f} {:.2f}", (*r.angles)[0],
                                                      (*r.angles)[1], (*r.angles)[2])
                                        : std::string("0 0 0");
    // The status is a second label: readers take the columns they know and pass labels on.
    out +=
        fmt::format("{} {} {} {} {} {} {} height:{} status:{}\n", r.photo, _degrees_text(r.lon),
                    _degrees_text(r.lat), _metres_text(r.height), angles, _metres_text(r.sigma_h),
                    _metres_text(r.sigma_v), datum_token(r.datum), r.status);
  }
  return out;
}

std::string geolocation_csv(const std::vector<PositionRow>& rows,
                            std::vector<std::string>* left_out) {
  const bool uniform =
      !rows.empty() && std::all_of(rows.begin(), rows.end(),
                                   [&](const PositionRow& r) { return r.datum == rows[0].datum; });
  // One comment line: the importers skip a first line that starts with "#".
  std::string out = fmt::format(
      "# image,latitude (deg WGS84),longitude (deg WGS84),altitude (m {}),accuracy_h (m),"
      "accuracy_v (m),status\n",
      uniform ? datum_token(rows[0].datum) : std::string("mixed, see Corvane_positions.csv"));
  for (const auto& r : rows) {
    if (has_blank(r.photo) || r.photo.find(',') != std::string::npos) {
      if (left_out) left_out->push_back(r.photo);
      continue;
    }
    // The status last, after the six columns importers read by position.
    out += fmt::format("{},{},{},{},{},{},{}\n", r.photo, _degrees_text(r.lat),
                       _degrees_text(r.lon), _metres_text(r.height), _metres_text(r.sigma_h),
                       _metres_text(r.sigma_v), r.status);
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
    try {
      core::write_file_atomic(core::unique_path(folder / std::string(name)), text);
    } catch (const std::exception& e) {
      const auto line = fmt::format("{} not written in {}: {}", name, folder.string(), e.what());
      core::logger("photos.positions")->info("{}", line);
      (not_written ? *not_written : warnings).push_back(line);
    }
  }
  for (const auto& w : warnings) core::logger("photos.positions")->warn("{}", w);
}
}  // namespace

std::vector<std::string> write_job_position_files(const fs::path& folder,
                                                  const std::vector<PositionRow>& rows,
                                                  bool with_geo_txt,
                                                  std::vector<std::string>* not_written) {
  std::vector<std::string> warnings;
  if (rows.empty()) return warnings;
  std::vector<std::string> csv_out, geo_out;
  std::vector<std::pair<std::string_view, std::string>> files = {
      {GEOLOCATION_CSV, geolocation_csv(rows, &csv_out)}};
  if (with_geo_txt) files.emplace_back(ODM_GEO_TXT, odm_geo_txt(rows, &geo_out));
  for (const auto& name : csv_out)
    warnings.push_back(fmt::format("{}: not listed in {}: its name holds a blank or a comma", name,
                                   GEOLOCATION_CSV));
  for (const auto& name : geo_out)
    warnings.push_back(
        fmt::format("{}: not listed in {}: its name holds a blank", name, ODM_GEO_TXT));
  write_all(folder, files, warnings, not_written);
  return warnings;
}

std::vector<std::string> write_position_files(const fs::path& folder,
                                              const std::vector<PositionRow>& rows,
                                              std::vector<std::string>* not_written) {
  std::vector<std::string> warnings;
  if (rows.empty()) return warnings;
  std::vector<std::string> left_out;
  const std::string geo = odm_geo_txt(rows, &left_out);
  for (const auto& name : left_out)
    warnings.push_back(
        fmt::format("{}: not listed in {}: its name holds a blank", name, ODM_GEO_TXT));
  const std::pair<std::string_view, std::string> files[] = {{POSITIONS_CSV, positions_csv(rows)},
                                                            {ODM_GEO_TXT, geo}};
  write_all(folder, files, warnings, not_written);
  return warnings;
}

}  // namespace corvane::photos
