#include "photos/position_files.h"

#include <algorithm>
#include <cctype>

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

}  // namespace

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
    const bool blank = std::any_of(r.photo.begin(), r.photo.end(),
                                   [](unsigned char c) { return std::isspace(c); });
    if (blank) {
      if (left_out) left_out->push_back(r.photo);
      continue;
    }
    // Columns: name, x, y, z, yaw, pitch, roll, horizontal and vertical accuracy, label.
    out += fmt::format("{} {} {} {} 0 0 0 {} {} height:{}\n", r.photo, _degrees_text(r.lon),
                       _degrees_text(r.lat), _metres_text(r.height), _metres_text(r.sigma_h),
                       _metres_text(r.sigma_v), datum_token(r.datum));
  }
  return out;
}

std::vector<std::string> write_position_files(const fs::path& folder,
                                              const std::vector<PositionRow>& rows) {
  std::vector<std::string> warnings;
  if (rows.empty()) return warnings;
  std::vector<std::string> left_out;
  const std::string geo = odm_geo_txt(rows, &left_out);
  for (const auto& name : left_out)
    warnings.push_back(
        fmt::format("{}: not listed in {}: its name holds a blank", name, ODM_GEO_TXT));
  const std::pair<std::string_view, std::string> files[] = {{POSITIONS_CSV, positions_csv(rows)},
                                                            {ODM_GEO_TXT, geo}};
  for (const auto& [name, text] : files) {
    try {
      core::write_file_atomic(core::unique_path(folder / std::string(name)), text);
    } catch (const std::exception& e) {
      warnings.push_back(fmt::format("{} not written in {}: {}", name, folder.string(), e.what()));
    }
  }
  for (const auto& w : warnings) core::logger("photos.positions")->warn("{}", w);
  return warnings;
}

}  // namespace corvane::photos
