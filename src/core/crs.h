// Output coordinate systems: WGS 84 positions turned into any horizontal system PROJ knows by its
// authority code ("EPSG:32635", "EPSG:5254"), through PROJ's own database and transformations.
//
// Input: WGS 84 geodetic latitude and longitude in degrees and the ellipsoidal height in metres.
// Output: the system's two horizontal coordinates in the order and units its definition gives
// (eastings/northings in metres, or latitude/longitude in degrees; the Turkish TM zones give
// northing first), and the ellipsoidal height on the target datum's ellipsoid (heights stay
// ellipsoidal; an orthometric height comes from the geoid choice, not from here).
//
// `open_crs` never throws: a code that is malformed, unknown to PROJ or not a horizontal system
// gives an absent value and an error text. `CrsTransform::to_target` gives non-finite values where
// PROJ cannot transform. A transform serialises its own PROJ context, so one object may be shared
// across threads; calls from several threads queue.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

enum class CrsKind { Geographic, Projected };

// What a chosen system is and how its coordinates read.
struct CrsInfo {
  std::string code;  // as given, upper-cased authority ("EPSG:5254")
  std::string name;  // PROJ's name ("TUREF / TM30")
  CrsKind kind = CrsKind::Projected;
  std::array<std::string, 2> axis_abbrev;  // in output order ("E", "N"; "X", "Y"; "Lat", "Lon")
  std::array<std::string, 2> axis_name;    // "Easting", "Northing", "Latitude", ...
  bool northing_first = false;             // the first output value is the north (or latitude) axis
  std::string unit = "metre";              // unit of the horizontal values ("metre", "degree")
};

// The operation PROJ used for a position, as named in the report and console.
struct CrsOperation {
  std::string name;                  // e.g. "Inverse of WGS 84 to ED50 (1) + UTM zone 35N"
  std::optional<double> accuracy_m;  // PROJ's stated accuracy; absent when it states none
};

// Two horizontal values in the system's axis order and the ellipsoidal height.
struct CrsCoord {
  double first = 0.0;
  double second = 0.0;
  double height = 0.0;
};

class CrsTransform {
 public:
  ~CrsTransform();
  CrsTransform(const CrsTransform&) = delete;
  CrsTransform& operator=(const CrsTransform&) = delete;

  const CrsInfo& info() const { return info_; }

  // WGS 84 latitude/longitude (degrees) and ellipsoidal height (m) into the target system.
  CrsCoord to_target(double lat_deg, double lon_deg, double h_m) const;

  // The operation used for the last transformed position (or, before any, for the given one).
  CrsOperation operation_at(double lat_deg, double lon_deg) const;

 private:
  struct Impl;
  explicit CrsTransform(std::unique_ptr<Impl> impl, CrsInfo info);
  friend std::optional<std::shared_ptr<const CrsTransform>> open_crs(std::string_view,
                                                                     std::string*);
  std::unique_ptr<Impl> impl_;
  CrsInfo info_;
};

// One line for the console and the job's log: the system, how its coordinates read and the
// operation PROJ uses near (lat_deg, lon_deg), e.g. "WGS 84 / UTM zone 36N (EPSG:32636), E/N in
// metre; operation: UTM zone 36N (accuracy 0 m)".
std::string describe_crs(const CrsTransform& crs, double lat_deg, double lon_deg);

// Opens the system named by "AUTHORITY:CODE" (a bare number is taken as EPSG). Only authority codes
// are accepted, not PROJ strings or WKT, so a user's text cannot point PROJ at files.
std::optional<std::shared_ptr<const CrsTransform>> open_crs(std::string_view code,
                                                            std::string* error = nullptr);

}  // namespace corvane::core
