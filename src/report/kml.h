// The coverage map: one KML 2.2 file ("<project>_kapsama.kml") with the area covered by the solved
// photos, one route per flight and one point per photo coloured by solution status.
//
// The coverage is the union of the photos' ground footprints when every flight with photos has
// them, else the concave outline of the solved photo positions, cluster by cluster. Areas are
// computed in one local tangent plane centred on the mean solved position (shoelace, m^2;
// 1 ha = 10000 m^2). Flights are told apart by their index, never by name. Coordinates are written
// lon,lat,0 in degrees with 8 decimals. Texts come from the catalogue in the translator's language
// (Turkish without one); every file or user text is escaped.
//
// Errors: an unwritable folder throws corvane::Error and leaves no half file (the write is
// atomic); degenerate geometry never fails (it falls back to simpler outlines). `check` is called
// inside the long geometry loops and cancels by throwing. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/kml_geometry.h"

namespace corvane::i18n {
class Translator;
}

namespace corvane::report {

inline constexpr std::string_view kAreaLineOverall = "ff000000";
inline constexpr std::string_view kAreaFillOverall = "5900ff00";
inline constexpr std::string_view kAreaLineSub = "ffffffff";
inline constexpr std::string_view kAreaFillSub = "40ff00ff";
// Clusters larger than this are thinned on a grid before their outline is dug (bounded cost).
inline constexpr std::size_t kMaxHullPoints = 3000;
// Exposures of one trigger number are one photo only when they are this close, m.
inline constexpr double kStereoMergeM = 1.0;

struct KmlEvent {
  double lat = 0.0, lon = 0.0;  // degrees
  std::string status = "none";  // "fixed", "float", "single" or "none"
  std::optional<int> seq;       // trigger number
  std::optional<double> time_tow;
  int week = 0;  // GPS week of time_tow, so that routes across a week boundary stay in order
  std::optional<double> height_ell;  // m
};

struct KmlFlight {
  std::string name;
  std::string color;  // "#rrggbb"; empty: the accent colour
  std::vector<KmlEvent> events;
};

struct KmlCircle {
  double lat = 0.0, lon = 0.0, radius_m = 0.0;
};
// Ground footprint circles of the solved photos, by flight index.
using KmlFootprints = std::vector<std::vector<KmlCircle>>;

// "aabbggrr" from "#rrggbb"; a text that is not six hex digits long gives grey "808080".
std::string _kml_color_from_hex(std::string_view hex, std::string_view alpha = "ff");

// Solved positions of every flight with the two exposures of one photo (same flight, same trigger
// number, within kStereoMergeM) merged into their midpoint; trigger numbers repeated by a second
// mark file of the flight stay separate photos.
std::vector<P2> _dedup_stereo(const std::vector<KmlFlight>& flights, const LocalProjector& plane);

// Route order: events with a trigger number by number, then events with a time by time, then the
// rest in list order.
std::vector<const KmlEvent*> _ordered_events(const std::vector<KmlEvent>& events);

// Every flight with at least one event has a non-empty circle list at its index.
bool _footprints_complete(const std::vector<KmlFlight>& flights,
                          const std::optional<KmlFootprints>& footprints);

// The two coverage paths; areas in the plane.
std::vector<Area> _position_cluster_areas(const std::vector<P2>& pts, const CheckFn& check = {});
std::vector<Area> _footprint_cluster_areas(const KmlFootprints& footprints,
                                           const LocalProjector& plane, const CheckFn& check = {});

// The KML text.
std::string _kml_document(const std::vector<KmlFlight>& flights, std::string_view project_name,
                          const i18n::Translator& translator,
                          const std::optional<KmlFootprints>& footprints,
                          const CheckFn& check = {});

// Writes the file under a free name in `out_dir` (created with its parents); returns its path.
std::filesystem::path build_kml(const std::vector<KmlFlight>& flights,
                                const std::filesystem::path& out_dir, std::string_view project_name,
                                const i18n::Translator* translator = nullptr,
                                const std::optional<KmlFootprints>& footprints = std::nullopt,
                                const CheckFn& check = {});

}  // namespace corvane::report
