// Reading a written KML file back with libxml2's XML parser, for the coverage map tests: parse
// errors, the folders with their placemarks, and the structural faults a viewer would trip on.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace corvane::test {

struct KmlPlacemark {
  std::string name;
  std::string description;
  std::string style;            // styleUrl without '#'
  std::string geometry;         // Point, LineString, Polygon or MultiGeometry; "" without one
  std::size_t polygons = 0;     // Polygon elements inside
  std::size_t coordinates = 0;  // coordinate tuples inside
};

struct KmlFolder {
  std::string name;
  std::string visibility;  // "" when not given
  std::vector<KmlPlacemark> placemarks;
};

struct KmlDoc {
  bool parsed = false;
  // Faults: parser errors, a wrong root or namespace, a placemark whose style is not defined, a
  // coordinate that is not lon,lat[,alt] within range, a ring that is not closed or too short.
  std::vector<std::string> errors;
  std::string name;
  std::vector<std::string> style_ids;
  std::map<std::string, std::string> line_colors;  // style id -> LineStyle colour
  std::vector<KmlFolder> folders;                  // every folder, in document order
  const KmlFolder* folder(const std::string& name) const;
};

KmlDoc parse_kml(const std::string& xml);

}  // namespace corvane::test
