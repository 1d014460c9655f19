/*
 * Converts the solve's inputs and results to JSON and back, so that a flight can be solved in
 * another process. A SolveTask goes out with its flight, navigation data and engine settings, and
 * a SolvedFlight comes back with its epochs, counts and diagnostics. Bulky records are arrays
 * whose meaning lies in the position alone, the rest are objects with named keys, so each writer
 * and its reader must change together. Readers mostly use at(), which throws on a missing entry
 * instead of filling in a default. User settings are also laid over an engine configuration here,
 * with a more forgiving reader.
 */
#include "pipeline/wire.h"

#include <algorithm>
#include <array>
#include <tuple>

namespace corvane::pipeline {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json vec3(const core::Vec3& v) {
  return json::array({v.x(), v.y(), v.z()});
}
core::Vec3 vec3(const json& j) {
  return {j.at(0).get<double>(), j.at(1).get<double>(), j.at(2).get<double>()};
}
// Null stands for no path, while an empty path travels as an empty string, so the two stay
// distinct.
json opt_path(const std::optional<fs::path>& p) {
  return p ? json(p->string()) : json(nullptr);
}
std::optional<fs::path> opt_path(const json& j) {
  if (j.is_null()) return std::nullopt;
  return fs::path(j.get<std::string>());
}
json paths(const std::vector<fs::path>& v) {
  json a = json::array();
  for (const auto& p : v) a.push_back(p.string());
  return a;
}
std::vector<fs::path> paths(const json& j) {
  std::vector<fs::path> v;
  for (const auto& e : j) v.emplace_back(e.get<std::string>());
  return v;
}
// Week and seconds travel separately, as the two values the GPSTime constructor takes back.
json gps_time(const core::GPSTime& t) {
  return json::array({t.week(), t.tow()});
}
core::GPSTime gps_time(const json& j) {
  return core::GPSTime(j.at(0).get<int>(), j.at(1).get<double>());
}

// A field of an ephemeris record on the wire: plain numbers as they are, times and vectors as
// arrays.
template <class T>
json field(const T& v) {
  // The branch is chosen at compile time by exact type, so a type needing its own form must be
  // listed here and in the reader below; the last branch leaves the value to the JSON library.
  if constexpr (std::is_same_v<T, core::GPSTime>)
    return gps_time(v);
  else if constexpr (std::is_same_v<T, core::Vec3>)
    return vec3(v);
  else if constexpr (std::is_same_v<T, rinex::SatId>)
    return v.str();
  else if constexpr (std::is_same_v<T, std::optional<core::GPSTime>>)
    return v ? gps_time(*v) : json(nullptr);
  else
    return v;
}
// Mirrors the writer branch by branch; the target's type, not the JSON, decides how the value is
// read.
template <class T>
void field(const json& j, T& v) {
  if constexpr (std::is_same_v<T, core::GPSTime>)
    v = gps_time(j);
  else if constexpr (std::is_same_v<T, core::Vec3>)
    v = vec3(j);
  else if constexpr (std::is_same_v<T, rinex::SatId>)
    v = rinex::SatId(j.get<std::string>());
  else if constexpr (std::is_same_v<T, std::optional<core::GPSTime>>)
    v = j.is_null() ? std::nullopt : std::optional<core::GPSTime>(gps_time(j));
  else
    v = j.get<T>();
}

// Ephemeris records travel as positional arrays in these orders (tens of thousands per job).
constexpr auto KEPLER_FIELDS = std::make_tuple(
    &rinex::KeplerEphemeris::sat, &rinex::KeplerEphemeris::toc, &rinex::KeplerEphemeris::af0,
    &rinex::KeplerEphemeris::af1, &rinex::KeplerEphemeris::af2, &rinex::KeplerEphemeris::iode,
    &rinex::KeplerEphemeris::crs, &rinex::KeplerEphemeris::delta_n, &rinex::KeplerEphemeris::m0,
    &rinex::KeplerEphemeris::cuc, &rinex::KeplerEphemeris::e, &rinex::KeplerEphemeris::cus,
    &rinex::KeplerEphemeris::sqrt_a, &rinex::KeplerEphemeris::toe, &rinex::KeplerEphemeris::cic,
    &rinex::KeplerEphemeris::omega0, &rinex::KeplerEphemeris::cis, &rinex::KeplerEphemeris::i0,
    &rinex::KeplerEphemeris::crc, &rinex::KeplerEphemeris::omega,
    &rinex::KeplerEphemeris::omega_dot, &rinex::KeplerEphemeris::idot,
    &rinex::KeplerEphemeris::week, &rinex::KeplerEphemeris::sv_health, &rinex::KeplerEphemeris::tgd,
    &rinex::KeplerEphemeris::tgd2, &rinex::KeplerEphemeris::data_sources,
    &rinex::KeplerEphemeris::toe_gps);
// Writer and reader both walk this one tuple, so a field added here travels both ways. Positions
// count from 0: sat is 0, pos is 4 and fcn is 8.
constexpr auto GLONASS_FIELDS = std::make_tuple(
    &rinex::GlonassEphemeris::sat, &rinex::GlonassEphemeris::toc,
    &rinex::GlonassEphemeris::clock_bias, &rinex::GlonassEphemeris::gamma_n,
    &rinex::GlonassEphemeris::pos, &rinex::GlonassEphemeris::vel, &rinex::GlonassEphemeris::acc,
    &rinex::GlonassEphemeris::health, &rinex::GlonassEphemeris::fcn);

template <class Record, class Fields>
json record_to_json(const Record& r, const Fields& fields) {
  json a = json::array();
  // The comma fold runs left to right, which makes a field's place in the tuple its index in the
  // array.
  std::apply([&](auto... m) { (a.push_back(field(r.*m)), ...); }, fields);
  return a;
}
template <class Record, class Fields>
Record record_from_json(const json& a, const Fields& fields) {
  Record r;
  std::size_t i = 0;
  // The same left-to-right order makes i++ well defined and pairs a.at(0) with the first field. An
  // array that is too short throws; extra trailing elements are ignored.
  std::apply([&](auto... m) { (field(a.at(i++), r.*m), ...); }, fields);
  return r;
}

// A satellite becomes a pair of its name and its record list, and the records keep their order
// within the list.
template <class Record, class Fields>
json lists_to_json(const std::map<rinex::SatId, std::vector<Record>>& lists, const Fields& fields) {
  json out = json::array();
  for (const auto& [sat, list] : lists) {
    json records = json::array();
    for (const auto& r : list) records.push_back(record_to_json(r, fields));
    out.push_back({sat.str(), records});
  }
  return out;
}
template <class Record, class Fields>
void lists_from_json(const json& j, const Fields& fields,
                     std::map<rinex::SatId, std::vector<Record>>& lists) {
  for (const auto& entry : j) {
    // Indexing creates the entry, so a satellite with no records is kept as an empty list. Records
    // are appended, so a satellite named twice would have its lists joined.
    auto& list = lists[rinex::SatId(entry.at(0).get<std::string>())];
    for (const auto& r : entry.at(1)) list.push_back(record_from_json<Record>(r, fields));
  }
}

}  // namespace

json to_json(const FlightSpec& s) {
  json lidar = json::array();
  for (const auto& set : s.lidar_sets) {
    json files = json::array();
    // Two strings in braces become a two-element array here, which the reader takes apart as at(0)
    // and at(1).
    for (const auto& [ext, p] : set.files) files.push_back({ext, p.string()});
    lidar.push_back({{"stem", set.stem}, {"folder", set.folder.string()}, {"files", files}});
  }
  return {{"name", s.name},
          {"rover_obs", opt_path(s.rover_obs)},
          {"base_obs", opt_path(s.base_obs)},
          {"base_marker_ecef", vec3(s.base_marker_ecef)},
          {"base_antenna_hen", s.base_antenna_hen},
          {"mrk_files", paths(s.mrk_files)},
          {"photos", paths(s.photos)},
          {"base_marker_name", s.base_marker_name},
          {"base_receiver", s.base_receiver},
          {"base_antenna", s.base_antenna},
          {"rover_antenna", s.rover_antenna},
          {"lidar_sets", lidar},
          {"raw_rover", paths(s.raw_rover)}};
}

// Every key is required, even for an optional path, whose absence is written as null and not by
// leaving the key out.
FlightSpec flight_spec_from_json(const json& j) {
  FlightSpec s;
  s.name = j.at("name").get<std::string>();
  s.rover_obs = opt_path(j.at("rover_obs"));
  s.base_obs = opt_path(j.at("base_obs"));
  s.base_marker_ecef = vec3(j.at("base_marker_ecef"));
  s.base_antenna_hen = j.at("base_antenna_hen").get<std::array<double, 3>>();
  s.mrk_files = paths(j.at("mrk_files"));
  s.photos = paths(j.at("photos"));
  s.base_marker_name = j.at("base_marker_name").get<std::string>();
  s.base_receiver = j.at("base_receiver").get<std::string>();
  s.base_antenna = j.at("base_antenna").get<std::string>();
  s.rover_antenna = j.at("rover_antenna").get<std::string>();
  for (const auto& l : j.at("lidar_sets")) {
    lidar::LidarSet set;
    set.stem = l.at("stem").get<std::string>();
    set.folder = l.at("folder").get<std::string>();
    for (const auto& f : l.at("files"))
      set.files.emplace_back(f.at(0).get<std::string>(), fs::path(f.at(1).get<std::string>()));
    s.lidar_sets.push_back(std::move(set));
  }
  s.raw_rover = paths(j.at("raw_rover"));
  return s;
}

// Indices 0 to 13 are week, seconds, position (2 to 4), status rank, satellites, ratio, deviations
// (8 to 10) and the three DOP values. solution_from_json reads by these numbers, so a new value
// belongs at the end.
json to_json(const ppk::SolutionEpoch& s) {
  // Compact positional form: a flight has tens of thousands of these.
  json a = json::array({s.time.week(), s.time.tow(), s.position.x(), s.position.y(), s.position.z(),
                        ppk::status_rank(s.status), s.nsats, s.ratio, s.std_enu.x(), s.std_enu.y(),
                        s.std_enu.z(), s.pdop, s.hdop, s.vdop});
  // A missing value still takes its slot as null, at 14, 15 or 16; skipping it would shift nfixed
  // away from 17.
  for (const auto* o : {&s.float_position, &s.float_std_enu, &s.spp_position})
    a.push_back(*o ? vec3(**o) : json(nullptr));
  a.push_back(s.nfixed);
  a.push_back(s.pass_gap_enu ? vec3(*s.pass_gap_enu) : json(nullptr));
  return a;
}

ppk::SolutionEpoch solution_from_json(const json& a) {
  ppk::SolutionEpoch s;
  s.time = core::GPSTime(a.at(0).get<int>(), a.at(1).get<double>());
  s.position = {a.at(2).get<double>(), a.at(3).get<double>(), a.at(4).get<double>()};
  // Clamped so that the cast stays within 0 to 3: a 7 is read as 3. The round trip needs
  // status_rank to give the enumerator's own value.
  s.status = static_cast<ppk::SolutionStatus>(std::clamp(a.at(5).get<int>(), 0, 3));
  s.nsats = a.at(6).get<int>();
  s.ratio = a.at(7).get<double>();
  s.std_enu = {a.at(8).get<double>(), a.at(9).get<double>(), a.at(10).get<double>()};
  s.pdop = a.at(11).get<double>();
  s.hdop = a.at(12).get<double>();
  s.vdop = a.at(13).get<double>();
  if (!a.at(14).is_null()) s.float_position = vec3(a.at(14));
  if (!a.at(15).is_null()) s.float_std_enu = vec3(a.at(15));
  if (!a.at(16).is_null()) s.spp_position = vec3(a.at(16));
  s.nfixed = a.at(17).get<int>();
  // The size is tested first, so an array of 18 elements, ending at nfixed, is accepted and leaves
  // the gap unset.
  if (a.size() > 18 && !a.at(18).is_null()) s.pass_gap_enu = vec3(a.at(18));
  return s;
}

// Writes all visited fields, whether or not they are open to the user, so the worker solves with
// the full configuration.
json to_json(const ppk::EngineConfig& c) {
  json j = json::object();
  ppk::for_each_engine_field(
      c, [&](std::string_view name, const auto& v, bool) { j[std::string(name)] = v; });
  return j;
}

// Each field's type comes from the struct itself, and a missing key throws, so a worker cannot
// quietly fall back to a default setting.
ppk::EngineConfig engine_config_from_json(const json& j) {
  ppk::EngineConfig c;
  ppk::for_each_engine_field(c, [&](std::string_view name, auto& v, bool) {
    v = j.at(std::string(name)).get<std::decay_t<decltype(v)>>();
  });
  return c;
}

// Changes config in place and leaves a field as it was when its setting is absent, of the wrong
// type or not open to the user. Settings that are not an object change nothing.
void apply_user_engine_options(const json& settings, ppk::EngineConfig& config) {
  if (!settings.is_object()) return;
  ppk::for_each_engine_field(config, [&](std::string_view name, auto& v, bool user) {
    using T = std::decay_t<decltype(v)>;
    auto it = settings.find(std::string(name));
    if (!user || it == settings.end()) return;
    // The JSON type is tested before get, which would throw on a mismatch: the string "5" for a
    // numeric field is ignored, while the number 5 is taken.
    if constexpr (std::is_same_v<T, bool>) {
      if (it->is_boolean()) v = it->template get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (it->is_string()) v = it->template get<std::string>();
    } else {
      if (it->is_number() && !it->is_boolean()) v = it->template get<T>();
    }
  });
}

json to_json(const rinex::NavData& nav) {
  return {{"kepler", lists_to_json(nav.kepler, KEPLER_FIELDS)},
          {"glonass", lists_to_json(nav.glonass, GLONASS_FIELDS)},
          {"iono_alpha", nav.iono_alpha},
          {"iono_beta", nav.iono_beta},
          {"warnings", nav.warnings}};
}

// The lists are read with the same field tuples that wrote them; swapping the two would misread
// the positions.
rinex::NavData nav_from_json(const json& j) {
  rinex::NavData nav;
  lists_from_json(j.at("kepler"), KEPLER_FIELDS, nav.kepler);
  lists_from_json(j.at("glonass"), GLONASS_FIELDS, nav.glonass);
  nav.iono_alpha = j.at("iono_alpha").get<std::vector<double>>();
  nav.iono_beta = j.at("iono_beta").get<std::vector<double>>();
  nav.warnings = j.at("warnings").get<std::vector<std::string>>();
  return nav;
}

json to_json(const ppk::StatusCounts& c) {
  json j = json::object();
  for (auto s : ppk::ALL_STATUSES) j[std::string(ppk::status_name(s))] = c[s];
  return j;
}

// A status without a key counts as 0, unlike the strict readers around it.
ppk::StatusCounts counts_from_json(const json& j) {
  ppk::StatusCounts c;
  for (auto s : ppk::ALL_STATUSES) c[s] = j.value(std::string(ppk::status_name(s)), 0);
  return c;
}

json to_json(const SolveTask& t) {
  return {{"index", t.index},
          {"spec", to_json(t.spec)},
          {"nav", to_json(t.nav)},
          {"own_nav", to_json(t.own_nav)},
          {"engine", to_json(t.engine)},
          {"antex_path", opt_path(t.antex_path)},
          {"use_antex", t.use_antex}};
}

// The task index is the flight's place in the job, not in its group, and it is carried through to
// the SolvedFlight.
SolveTask solve_task_from_json(const json& j) {
  SolveTask t;
  t.index = j.at("index").get<std::size_t>();
  t.spec = flight_spec_from_json(j.at("spec"));
  // The key may be absent: solve_in_workers removes it and sends the shared pool once beside the
  // tasks, which leaves t.nav empty. The flight's own_nav is still required.
  if (const auto n = j.find("nav"); n != j.end()) t.nav = nav_from_json(*n);
  t.own_nav = nav_from_json(j.at("own_nav"));
  t.engine = engine_config_from_json(j.at("engine"));
  t.antex_path = opt_path(j.at("antex_path"));
  t.use_antex = j.at("use_antex").get<bool>();
  return t;
}

// The index goes back with the result because workers finish in no fixed order and the parent
// files each flight under it.
json to_json(const SolvedFlight& s) {
  json sols = json::array();
  for (const auto& e : s.solutions) sols.push_back(to_json(e));
  return {{"index", s.index},
          {"solutions", sols},
          {"counts", to_json(s.counts)},
          {"logging_min", s.logging_min},
          {"header_fields", s.header_fields},
          {"antenna_ecef", vec3(s.antenna_ecef)},
          {"diagnostics", s.diagnostics ? *s.diagnostics : json(nullptr)}};
}

SolvedFlight solved_flight_from_json(const json& j) {
  SolvedFlight s;
  s.index = j.at("index").get<std::size_t>();
  for (const auto& a : j.at("solutions")) s.solutions.push_back(solution_from_json(a));
  s.counts = counts_from_json(j.at("counts"));
  s.logging_min = j.at("logging_min").get<double>();
  s.header_fields = j.at("header_fields").get<std::map<std::string, std::string>>();
  s.antenna_ecef = vec3(j.at("antenna_ecef"));
  // Absent and null both leave diagnostics unset; other content is stored as it came, without
  // checking its shape.
  if (const auto d = j.find("diagnostics"); d != j.end() && !d->is_null()) s.diagnostics = *d;
  return s;
}

}  // namespace corvane::pipeline
