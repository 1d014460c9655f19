/*
 * Runs a job from its input files to tagged photos and a result record. run_pipeline checks the
 * folders, reads navigation, converts raw rover data, solves the flights that have a base, then
 * finishes the flights one by one in job order. Solving goes through _solve_flight_worker, either
 * in this process or in child processes that run solve_flight_task. The to_json and from_json
 * pairs carry the spec, the engine options and the solution across that boundary, so both sides of
 * a pair must change together. Progress travels back as a fraction from 0 to 1, and a refused
 * report ends the run through corvane::Cancelled.
 */
#include "app/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "app/hardware.h"
#include "app/worker.h"
#include "core/error.h"
#include "core/geoid.h"
#include "core/input_guard.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "core/platform.h"
#include "ingest/raw_convert.h"
#include "lidar/geotag.h"
#include "mark/mrk.h"
#include "photos/quality.h"
#include "photos/tagger.h"
#include "ppk/events.h"
#include "ppk/track.h"
#include "rinex/obs_reader.h"

namespace corvane::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

auto plog() {
  return core::logger("app.pipeline");
}

// Every status is written under its name, zero counts included, so a reader finds the same set of
// keys whatever the flight looked like.
json counts_json(const StatusCountMap& m) {
  json j = json::object();
  for (auto s : ppk::ALL_STATUSES) j[std::string(ppk::status_name(s))] = m[s];
  return j;
}

// A status absent from the object counts as 0 rather than raising an error, unlike the at()
// lookups used for the other records here.
StatusCountMap counts_from_json(const json& j) {
  StatusCountMap m;
  for (auto s : ppk::ALL_STATUSES) m[s] = j.value(std::string(ppk::status_name(s)), 0);
  return m;
}

// The run's clock and the stage timing lines.
class StageClock {
 public:
  // mark_ is initialised from start_, which works because start_ is declared first. Swapping the
  // two members would read start_ before it has a value.
  StageClock() : start_(now()), mark_(start_) {}
  void mark(const std::string& stage) {
    // The time is read once, so the stage's end is exactly the next stage's start and the stage
    // times add up to the total.
    const double t = now();
    plog()->info("stage {:<8} {:7.1f} s  (total {:7.1f} s)", stage, t - mark_, t - start_);
    mark_ = t;
  }
  double elapsed() const { return now() - start_; }

 private:
  // The steady clock never runs backwards, so a change of the system time during a job cannot
  // distort the durations.
  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  double start_, mark_;
};

std::string stem_of(const fs::path& p) {
  return p.stem().string();
}

}  // namespace

std::size_t MultiResult::total_events() const {
  std::size_t n = 0;
  for (const auto& f : flights) n += f.events.size();
  return n;
}

// One worker per flight, capped by the CPU count, with 4 assumed when that is unknown, and never
// below 1. Six flights on 4 CPUs give 4, three flights on 16 CPUs give 3, and no flights still
// give 1.
int _parallel_workers(int flights_with_base, std::optional<int> cpus) {
  return std::max(1, std::min(flights_with_base, cpus.value_or(4)));
}

// ---- serialisation for the worker pipe ----------------------------------------------------------

namespace {
json vec3(const core::Vec3& v) {
  return json::array({v.x(), v.y(), v.z()});
}
// Throws when fewer than three numbers are present, because at() checks the index. Elements beyond
// the third are ignored.
core::Vec3 vec3(const json& j) {
  return {j.at(0).get<double>(), j.at(1).get<double>(), j.at(2).get<double>()};
}
// An absent path becomes JSON null, which the reading overload turns back into nullopt. An empty
// path stays distinct from it, as an empty string.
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
}  // namespace

// Paths travel as strings and lists as arrays, empty ones included. Every key written here is read
// with at() by flight_spec_from_json, so a field added on one side only is either silently lost or
// makes the worker's task throw.
json to_json(const FlightSpec& s) {
  json lidar = json::array();
  for (const auto& set : s.lidar_sets) {
    json files = json::array();
    // Each file is a two-element array of extension and path, which keeps the order of the set's
    // files. The reader picks the parts by position 0 and 1.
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

// Rebuilds the spec inside the worker process. A missing key or a value of the wrong type throws,
// so the task fails instead of solving with a half-filled flight.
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

// Positions in the array: 0 and 1 the time, 2 to 4 the position, 5 the status rank, 6 the
// satellites, 7 the ratio, 8 to 10 the deviations, 11 to 13 the DOP values, 14 to 16 the optional
// vectors. solution_from_json reads by these numbers, so a new value belongs at the end.
json to_json(const ppk::SolutionEpoch& s) {
  // Compact positional form: a flight has tens of thousands of these.
  json a = json::array({s.time.week(), s.time.tow(), s.position.x(), s.position.y(), s.position.z(),
                        ppk::status_rank(s.status), s.nsats, s.ratio, s.std_enu.x(), s.std_enu.y(),
                        s.std_enu.z(), s.pdop, s.hdop, s.vdop});
  // An absent vector still takes its place as null. Leaving it out would shift the ones after it,
  // and a single-point position could be read as a float position.
  for (const auto* o : {&s.float_position, &s.float_std_enu, &s.spp_position})
    a.push_back(*o ? vec3(**o) : json(nullptr));
  return a;
}

ppk::SolutionEpoch solution_from_json(const json& a) {
  ppk::SolutionEpoch s;
  s.time = core::GPSTime(a.at(0).get<int>(), a.at(1).get<double>());
  s.position = {a.at(2).get<double>(), a.at(3).get<double>(), a.at(4).get<double>()};
  // The rank is cast straight back to the enum, so status_rank must give the enumerator's own
  // value. The clamp keeps a number outside 0 to 3 from becoming a status that does not exist: 7
  // is read as 3.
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
  return s;
}

// The worker starts from a default EngineConfig and overwrites it from this object. An option
// missing from both functions would therefore apply when solving in this process but fall back to
// its default in a worker.
json to_json(const ppk::EngineConfig& c) {
  return {{"systems", c.systems},
          {"nbands", c.nbands},
          {"elevation_mask_deg", c.elevation_mask_deg},
          {"phase_sigma", c.phase_sigma},
          {"code_sigma", c.code_sigma},
          {"glonass_code_sigma", c.glonass_code_sigma},
          {"ratio_threshold", c.ratio_threshold},
          {"ratio_dynamic", c.ratio_dynamic},
          {"min_fix_ambiguities", c.min_fix_ambiguities},
          {"amb_init_sigma", c.amb_init_sigma},
          {"amb_process_noise", c.amb_process_noise},
          {"pos_reset_sigma", c.pos_reset_sigma},
          {"pos_dyn_sigma", c.pos_dyn_sigma},
          {"slip_phase_jump", c.slip_phase_jump},
          {"match_tolerance", c.match_tolerance},
          {"max_state_age", c.max_state_age},
          {"exclude_from_fix", c.exclude_from_fix}};
}

ppk::EngineConfig engine_config_from_json(const json& j) {
  ppk::EngineConfig c;
  c.systems = j.at("systems").get<std::string>();
  c.nbands = j.at("nbands").get<int>();
  c.elevation_mask_deg = j.at("elevation_mask_deg").get<double>();
  c.phase_sigma = j.at("phase_sigma").get<double>();
  c.code_sigma = j.at("code_sigma").get<double>();
  c.glonass_code_sigma = j.at("glonass_code_sigma").get<double>();
  c.ratio_threshold = j.at("ratio_threshold").get<double>();
  c.ratio_dynamic = j.at("ratio_dynamic").get<bool>();
  c.min_fix_ambiguities = j.at("min_fix_ambiguities").get<int>();
  c.amb_init_sigma = j.at("amb_init_sigma").get<double>();
  c.amb_process_noise = j.at("amb_process_noise").get<double>();
  c.pos_reset_sigma = j.at("pos_reset_sigma").get<double>();
  c.pos_dyn_sigma = j.at("pos_dyn_sigma").get<double>();
  c.slip_phase_jump = j.at("slip_phase_jump").get<double>();
  c.match_tolerance = j.at("match_tolerance").get<double>();
  c.max_state_age = j.at("max_state_age").get<double>();
  c.exclude_from_fix = j.at("exclude_from_fix").get<std::string>();
  return c;
}

namespace {

// The flight's name and colour are not sent. The parent holds the spec and the index, and
// solve_output_from_json fills both in from there.
json solve_output_json(const SolveOutput& out) {
  json sols = json::array();
  for (const auto& s : out.result.solutions) sols.push_back(to_json(s));
  return {{"index", out.index},
          {"solutions", sols},
          {"counts", counts_json(out.result.counts)},
          {"logging_min", out.result.logging_min},
          {"header_fields", out.header_fields},
          {"antenna_ecef", vec3(out.antenna_ecef)}};
}

// The index comes from the caller, not from the message, so the result is filed under the flight
// whose worker was asked.
SolveOutput solve_output_from_json(const json& j, const FlightSpec& spec, std::size_t index) {
  SolveOutput out;
  out.index = index;
  out.result.name = spec.name;
  // The colour depends only on the flight's place in the job and wraps round when there are more
  // flights than colours. The in-process solve and the flights without a base use the same rule,
  // so a flight keeps its colour whichever way it was handled.
  out.result.color = FLIGHT_COLORS[index % FLIGHT_COLORS.size()];
  for (const auto& s : j.at("solutions")) out.result.solutions.push_back(solution_from_json(s));
  out.result.counts = counts_from_json(j.at("counts"));
  out.result.logging_min = j.at("logging_min").get<double>();
  out.header_fields = j.at("header_fields").get<std::map<std::string, std::string>>();
  out.antenna_ecef = vec3(j.at("antenna_ecef"));
  return out;
}

}  // namespace

// ---- solving one flight -------------------------------------------------------------------------

SolveOutput _solve_flight_worker(std::size_t index, const FlightSpec& spec,
                                 const rinex::NavData& nav, const ppk::EngineConfig& config,
                                 const rinex::AntexTable* antex,
                                 const std::vector<fs::path>& nav_paths,
                                 const FlightProgress& progress) {
  SolveOutput out;
  out.index = index;
  out.result.name = spec.name;
  out.result.color = FLIGHT_COLORS[index % FLIGHT_COLORS.size()];
  out.result.counts = {};
  // A flight without a base is not an error: it comes back named and coloured but with no
  // solutions. A base without a rover file, in contrast, fails the solve on the next line.
  if (!spec.base_obs) return out;
  if (!spec.rover_obs) throw corvane::Error(spec.name + ": no rover observation file to solve");

  // The flight's own navigation files go on top of the job's pool.
  rinex::NavData own_nav;
  {
    // A navigation file belongs to the flight when its name without the last extension equals that
    // of the base or rover file. For a base BASE1.obs, BASE1.nav is picked and BASE2.nav is not.
    std::vector<fs::path> own;
    const std::string base_stem = stem_of(*spec.base_obs);
    const std::string rover_stem = stem_of(*spec.rover_obs);
    for (const auto& p : nav_paths)
      if (stem_of(p) == base_stem || stem_of(p) == rover_stem) own.push_back(p);
    if (!own.empty()) {
      // These files are also in the job's pool, so a read error here costs only the flight's own
      // set. It is logged at debug level and own_nav stays empty.
      try {
        own_nav = rinex::read_nav_files(own);
      } catch (const std::exception& e) {
        plog()->debug("{}: own navigation files ignored: {}", spec.name, e.what());
      }
    }
  }

  // The marker position is the antenna position as the user entered it: no height is added.
  out.antenna_ecef = spec.base_marker_ecef;

  rinex::ObsReader base_reader(*spec.base_obs);
  rinex::ObsReader rover_reader(*spec.rover_obs);
  std::vector<rinex::EpochObs> rover;
  {
    rinex::EpochObs e;
    while (rover_reader.next(e)) rover.push_back(e);
  }

  // Left empty when the caller wants no progress, so the engine gets no callback at all.
  ppk::EngineProgress eng_progress;
  if (progress) {
    eng_progress = [&](double f, const ppk::StatusCounts& c, const ppk::SolutionEpoch*) {
      // A report that throws must not end a solve that is otherwise going well, so the exception
      // stops here and the engine is told to go on. A caller therefore cannot cancel the solve by
      // throwing a std::exception from its callback.
      try {
        progress(f, c);
      } catch (const std::exception& e) {
        plog()->debug("progress report failed: {}", e.what());
      }
      return true;
    };
  }
  ppk::TrackInputs in;
  in.rover = rover;
  // The track inputs hold pointers to the reader and to both navigation sets. These objects have
  // to outlive the solve_track call, which is why they are locals of this function and not of an
  // inner block.
  in.base = &base_reader;
  in.nav = &nav;
  in.own_nav = &own_nav;
  in.base_position = spec.base_marker_ecef;
  in.antex = antex;
  in.rover_antenna = spec.rover_antenna;
  in.base_antenna = spec.base_antenna;
  ppk::Track track = ppk::solve_track(in, config, eng_progress);
  out.result.solutions = std::move(track.solutions);
  out.result.counts = track.counts;

  const auto& bh = base_reader.header();
  out.header_fields = {{"marker_name", bh.marker_name},
                       {"receiver_type", bh.receiver_type},
                       {"antenna_type", bh.antenna_type}};
  // Time from the first to the last rover epoch in minutes: epochs 1800 s apart give 30. Without
  // epochs it keeps its default, since front() and back() need a non-empty list.
  if (!rover.empty()) out.result.logging_min = (rover.back().time - rover.front().time) / 60.0;
  // Diagnostics collection joins here once the diagnostics module is part of the build.
  return out;
}

// ---- the worker-process task ------------------------------------------------------------------

namespace {

// Three cases: no table when the job runs without one, the given file when there is a path,
// otherwise the bundled table. The worker loads it itself because only the path and a flag cross
// the process boundary.
std::shared_ptr<const rinex::AntexTable> antex_for(const std::optional<fs::path>& path,
                                                   bool wanted) {
  if (!wanted) return nullptr;
  if (path) return std::make_shared<const rinex::AntexTable>(rinex::parse_antex(*path));
  return rinex::load_bundled_antex();
}

json solve_flight_task(const json& input, WorkerContext& ctx) {
  const std::size_t index = input.at("index").get<std::size_t>();
  const FlightSpec spec = flight_spec_from_json(input.at("spec"));
  const auto nav_paths = paths(input.at("nav_files"));
  const auto config = engine_config_from_json(input.at("engine"));
  const auto antex = antex_for(opt_path(input.at("antex_path")), input.at("use_antex").get<bool>());
  // The job's navigation pool is read again here: the same files give the same merged data.
  const rinex::NavData nav = rinex::read_nav_files(nav_paths);
  // Starts below zero so that the first report passes the step test even at fraction 0.
  double last_sent = -1.0;
  auto out = _solve_flight_worker(index, spec, nav, config, antex.get(), nav_paths,
                                  [&](double f, const StatusCountMap& c) {
                                    // Enough for a smooth bar without flooding the pipe.
                                    if (f - last_sent < 0.002 && f < 1.0) return;
                                    // With the last report at 0.1000, one at 0.1015 is dropped and
                                    // one at 0.1021 is sent. Reports at 1.0 always pass, so the
                                    // bar reaches the end of the flight.
                                    last_sent = f;
                                    ctx.progress(f, {{"index", index}, {"counts", counts_json(c)}});
                                  });
  return solve_output_json(out);
}

}  // namespace

// The name has to match the one given to WorkerProcess::start in run_pipeline. Registration must
// come before a worker process looks the task up.
void register_pipeline_workers() {
  register_worker_task("solve_flight", solve_flight_task);
}

// Compares whole folders after resolving them, so two spellings of one folder are recognised. Only
// equality counts: an output folder below a source folder is accepted. Throws at the first match
// and names the flight.
void _check_output_not_source(const MultiJob& job) {
  const fs::path culled_root = culled_folder(job.output_dir);
  for (const auto& f : job.flights) {
    // Must follow the same folder rule as the tagging step in run_pipeline, or the check would
    // look at folders other than those written to.
    const fs::path target =
        core::resolved_path(job.separate_by_flight ? job.output_dir / f.name : job.output_dir);
    const fs::path culled =
        core::resolved_path(job.separate_by_flight ? culled_root / f.name : culled_root);
    std::vector<fs::path> sources;
    if (f.rover_obs) sources.push_back(f.rover_obs->parent_path());
    if (f.base_obs) sources.push_back(f.base_obs->parent_path());
    for (const auto& p : f.photos) sources.push_back(p.parent_path());
    for (const auto& p : f.mrk_files) sources.push_back(p.parent_path());
    for (const auto& l : f.lidar_sets) sources.push_back(l.folder);
    for (const auto& src : sources) {
      const fs::path c = core::resolved_path(src);
      if (c == target || c == culled)
        throw corvane::Error(fmt::format(
            "output folder {} is the source folder of flight {}: choose another output folder",
            c.string(), f.name));
    }
  }
}

// The culled folder sits beside the output folder, not inside it. "/data/out" and "/data/out/"
// both give "/data/out_ayiklanan", because normalising keeps the trailing slash and the empty file
// name it leaves is stripped first.
fs::path culled_folder(const fs::path& output_dir) {
  fs::path out = output_dir.lexically_normal();
  if (out.filename().empty()) out = out.parent_path();  // "out/" names the folder "out"
  return out.parent_path() / (out.filename().string() + "_ayiklanan");
}

// ---- the pipeline -----------------------------------------------------------------------------

MultiResult run_pipeline(MultiJob& job, const i18n::Translator& translator,
                         const ProgressFn& progress) {
  (void)translator;  // texts of the report and KML stages
  MultiResult result;
  StageClock clock;
  // The run's checkpoint: a callback that answers false raises Cancelled, which unwinds to the
  // catch at the end of run_pipeline. Without a callback the run cannot be cancelled.
  auto tick = [&](double fraction, json info) {
    if (!progress) return;
    if (!progress(std::clamp(fraction, 0.0, 1.0), info)) throw corvane::Cancelled();
  };

  try {
    // 1. Job preparation.
    detect();
    // LiDAR results are written to a folder per flight, so one flight with LiDAR switches the
    // whole job to that layout. This comes before the folder check, which depends on the flag.
    for (const auto& f : job.flights)
      if (!f.lidar_sets.empty()) job.separate_by_flight = true;
    _check_output_not_source(job);
    // Whatever folders were chosen, no writer of this job may replace one of its inputs.
    std::vector<fs::path> inputs(job.nav_files.begin(), job.nav_files.end());
    if (job.antex_path) inputs.push_back(*job.antex_path);
    for (const auto& f : job.flights) {
      for (const auto& p : {f.rover_obs, f.base_obs})
        if (p) inputs.push_back(*p);
      for (const auto* list : {&f.mrk_files, &f.photos, &f.raw_rover})
        inputs.insert(inputs.end(), list->begin(), list->end());
      for (const auto& set : f.lidar_sets)
        for (const auto& [ext, path] : set.files) inputs.push_back(path);
    }
    // The list is complete before the guard is built, and the guard stays in scope until the end
    // of the try block, so it spans the conversion, tagging and LiDAR steps.
    const core::InputGuard input_guard(inputs);

    // 2. Navigation.
    const std::size_t nfiles = job.nav_files.size();
    tick(0.0, {{"stage", "nav"}, {"done", 0}, {"total", nfiles}});
    rinex::NavData nav = rinex::read_nav_files(job.nav_files, [&](std::size_t i, std::size_t n) {
      tick(0.0, {{"stage", "nav"}, {"done", i}, {"total", n}});
    });
    for (const auto& w : nav.warnings) plog()->warn("{}", w);
    // Nothing can be solved without satellites, so the job stops here instead of failing flight by
    // flight later.
    if (nav.satellite_count() == 0) throw corvane::Error("no usable navigation data");
    clock.mark("nav");

    // 3. Raw rover conversion into the job's cache folder.
    for (auto& spec : job.flights) {
      // The conversion fills in the job itself: a converted file replaces the flight's rover_obs
      // and antenna. On an error the flight keeps what it had. If that is no rover file and the
      // flight has a base, the solve throws.
      if (spec.raw_rover.empty()) continue;
      auto [rover, err] = ingest::convert_raw_rover_paths(spec.raw_rover, spec.mrk_files, spec.name,
                                                          job.output_dir / "_rtcm_cache",
                                                          spec.rover_obs.has_value());
      if (err) {
        plog()->warn("{}: {}", spec.name, *err);
      } else if (rover) {
        spec.rover_obs = rover->path;
        // The antenna must come from the converted file too. An empty text replaces the old one
        // when no header was read, so the antenna of the previous rover file does not linger.
        spec.rover_antenna = rover->header ? rover->header->antenna_type : std::string();
      }
    }
    clock.mark("rtcm");

    // 4. Geoid, loaded once.
    const auto geoid = core::load_bundled_geoid();

    // 5. Solve every flight that has a base.
    std::vector<std::size_t> with_base;
    for (std::size_t i = 0; i < job.flights.size(); ++i)
      if (job.flights[i].base_obs) with_base.push_back(i);
    std::map<std::size_t, SolveOutput> solved;
    const int workers =
        _parallel_workers(static_cast<int>(with_base.size()), core::platform::logical_cpu_count());
    // A single flight, or a single worker, is solved in this process, which reuses the navigation
    // data already read. Child processes each read it again.
    if (with_base.size() > 1 && workers > 1) {
      tick(0.03, {{"stage", "ppk"}, {"parallel", workers}, {"total", with_base.size()}});
      const json engine_json = to_json(job.engine);
      std::deque<std::size_t> pending(with_base.begin(), with_base.end());
      std::map<std::size_t, WorkerProcess> running;
      std::map<std::size_t, double> fractions;
      // Holds the first failure only. Workers that fail in the same pass do not overwrite its
      // text.
      std::optional<std::string> failure;
      bool stop = false;
      auto launch = [&](std::size_t i) {
        json input = {{"index", i},
                      {"spec", to_json(job.flights[i])},
                      {"nav_files", paths(job.nav_files)},
                      {"engine", engine_json},
                      {"antex_path", opt_path(job.antex_path)},
                      {"use_antex", job.antex != nullptr}};
        running.emplace(i, WorkerProcess::start("solve_flight", input));
      };
      try {
        while (!pending.empty() && running.size() < static_cast<std::size_t>(workers)) {
          launch(pending.front());
          pending.pop_front();
        }
        while (!running.empty()) {
          // Tested before each pass over the workers, so a failure noted during a pass takes
          // effect when the next one begins.
          if (failure) {
            // One flight failed: the job fails, so the other solves are not waited for.
            for (auto& [k, w] : running) w.kill();
            running.clear();
            break;
          }
          // The wait is shared out so that one pass over all workers takes about 200 ms at most
          // when they are silent: 4 workers get 50 ms each. The lower bound of 1 ms keeps the wait
          // from reaching zero.
          const auto slice =
              std::chrono::milliseconds(std::max<long>(1, 200 / static_cast<long>(running.size())));
          for (auto it = running.begin(); it != running.end();) {
            const std::size_t i = it->first;
            auto msg = it->second.next_message(slice);
            if (!msg) {
              ++it;
              continue;
            }
            if (msg->kind == WorkerMessage::Kind::Progress) {
              fractions[i] = msg->fraction;
              double sum = 0.0;
              // A flight that has not reported yet counts as 0. With two flights at 0.5 and 0.25,
              // the bar stands at 0.03 + 0.72 * 0.75 / 2 = 0.30. The counts sent along are those
              // of the reporting flight alone.
              for (std::size_t k : with_base) sum += fractions.count(k) ? fractions[k] : 0.0;
              if (!stop) {
                // Cancelled is caught here because the catch around the loop would kill the
                // running workers. After the stop no more progress is reported, but results are
                // still collected.
                try {
                  tick(
                      0.03 + 0.72 * sum / static_cast<double>(with_base.size()),
                      {{"stage", "ppk"}, {"counts", msg->payload.value("counts", json::object())}});
                } catch (const corvane::Cancelled&) {
                  // Running solves finish; nothing new starts; the stop takes effect after them.
                  stop = true;
                  pending.clear();
                }
              }
              ++it;
              continue;
            }
            if (msg->kind == WorkerMessage::Kind::Result) {
              it->second.wait();
              solved[i] = solve_output_from_json(msg->payload, job.flights[i], i);
            } else {
              it->second.kill();
              if (!failure) failure = job.flights[i].name + ": " + msg->error;
              pending.clear();
            }
            // erase returns the next valid position, and inserting into a std::map leaves
            // iterators intact, so the launch below may add a worker while the loop is under way.
            it = running.erase(it);
            if (!pending.empty() && !stop && !failure) {
              launch(pending.front());
              pending.pop_front();
            }
          }
        }
      } catch (...) {
        // No child process may be left behind when launching, reading a message or decoding a
        // result throws. The exception then goes on unchanged.
        for (auto& [i, w] : running) w.kill();
        throw;
      }
      // A failure outranks a stop: when both happened, the caller gets the error and not a
      // cancelled result.
      if (failure) throw corvane::Error(*failure);
      if (stop) throw corvane::Cancelled();
    } else {
      for (std::size_t i : with_base) {
        // Direct progress: mapped onto the whole solve range; the answer is not examined here,
        // the stop takes effect at the next checkpoint.
        auto direct = [&](double f, const StatusCountMap& c) {
          if (progress)
            progress(std::clamp(0.03 + f * (0.75 - 0.03), 0.0, 1.0),
                     {{"stage", "ppk"}, {"counts", counts_json(c)}});
        };
        solved[i] = _solve_flight_worker(i, job.flights[i], nav, job.engine, job.antex.get(),
                                         job.nav_files, direct);
      }
    }
    clock.mark("ppk");

    // 6. Per-flight finishing.
    StatusCountMap job_counts;
    const HardwareInfo hw = detect();
    const fs::path culled_root = culled_folder(job.output_dir);
    std::set<std::string> shared_names;  // output names of every flight in the shared folder
    result.tags = photos::TagResult{};
    result.tags->output_dir = job.output_dir;
    const std::size_t n = std::max<std::size_t>(1, job.flights.size());
    for (std::size_t i = 0; i < job.flights.size(); ++i) {
      const FlightSpec& spec = job.flights[i];
      // Finishing covers 0.75 to 0.97 in equal slices. With two flights the first runs from 0.75
      // to 0.86 and the second from 0.86 to 0.97.
      const double lo = 0.75 + 0.22 * static_cast<double>(i) / static_cast<double>(n);
      const double hi = 0.75 + 0.22 * static_cast<double>(i + 1) / static_cast<double>(n);
      auto it = solved.find(i);
      if (it == solved.end()) {
        // A flight without a solve still gets an entry, so result.flights has the same order and
        // positions as job.flights.
        FlightResult empty;
        empty.name = spec.name;
        empty.color = FLIGHT_COLORS[i % FLIGHT_COLORS.size()];
        result.flights.push_back(std::move(empty));
        continue;
      }
      SolveOutput& so = it->second;
      FlightResult& fr = so.result;
      job_counts += fr.counts;

      // Triggers, ordered by continuous GPS time.
      const int week = fr.solutions.empty() ? 0 : fr.solutions.front().time.week();
      std::vector<mark::TriggerEvent> triggers;
      for (const auto& m : spec.mrk_files) {
        auto evs = mark::read_mrk(m, week);
        triggers.insert(triggers.end(), evs.begin(), evs.end());
      }
      // The marks of several files are merged into one time line. The stable sort keeps the file
      // order for equal times, so the outcome is repeatable.
      std::stable_sort(
          triggers.begin(), triggers.end(),
          [](const mark::TriggerEvent& a, const mark::TriggerEvent& b) { return a.time < b.time; });
      fr.events = ppk::solve_events(fr.solutions, triggers,
                                    job.apply_tg20 && geoid ? geoid.get() : nullptr);

      fr.base_ecef = so.antenna_ecef;
      if (geoid) {
        const auto g = core::ecef_to_geodetic(so.antenna_ecef);
        fr.base_ortho = geoid->orthometric(g.lat_deg(), g.lon_deg(), g.height);
      }
      // A name entered for the base wins over the one in its observation file. The lookup gives an
      // empty text when the header field is missing.
      fr.base_marker_name =
          spec.base_marker_name.empty() ? so.header_fields["marker_name"] : spec.base_marker_name;
      fr.base_receiver = spec.base_receiver;
      fr.base_antenna = spec.base_antenna;
      fr.base_file = spec.base_obs->filename().string();
      fr.base_antenna_height = spec.base_antenna_hen[0];
      double pdop_sum = 0.0;
      int pdop_n = 0;
      // Epochs with a PDOP of 0 or less carry no value and are left out: 1.5, 0 and 2.5 average to
      // 4.0 / 2 = 2.0. Without a usable epoch the mean is 0.
      for (const auto& s : fr.solutions)
        if (s.pdop > 0) {
          pdop_sum += s.pdop;
          ++pdop_n;
        }
      fr.mean_pdop = pdop_n ? pdop_sum / pdop_n : 0.0;

      // Photo screening (first 40 % of the flight's slice when on), then tagging.
      if (!spec.photos.empty()) {
        const double span = hi - lo;
        std::optional<std::vector<photos::PhotoQuality>> quality;
        if (job.quality_filter) {
          quality = photos::screen_photos(
              spec.photos, job.blur_floor, 0.25,
              [&](std::size_t done, std::size_t total) {
                tick(
                    lo + 0.4 * span * static_cast<double>(done) /
                             static_cast<double>(std::max<std::size_t>(total, 1)),
                    {{"stage", "screen"}, {"flight", spec.name}, {"done", done}, {"total", total}});
                return true;
              },
              static_cast<std::size_t>(hw.io_workers()));
          result.quality.insert(result.quality.end(), quality->begin(), quality->end());
        }
        // Tagging starts where screening ended. In a slice from 0.75 to 0.86, half the photos
        // tagged means 0.75 + 0.7 * 0.11 = 0.827 after screening, and 0.805 without it.
        const double h = quality ? 0.4 : 0.0;
        const fs::path out_dir =
            job.separate_by_flight ? job.output_dir / spec.name : job.output_dir;
        const fs::path culled_dir = job.separate_by_flight ? culled_root / spec.name : culled_root;
        // In a shared folder all flights pass the same name set and their own name as a label,
        // since two cameras can number their photos alike. With a folder per flight neither is
        // needed.
        auto tr = photos::tag_photos(
            spec.photos, fr.events, out_dir, quality ? &*quality : nullptr,
            [&](std::size_t done, std::size_t total) {
              tick(lo + (h + (1.0 - h) * static_cast<double>(done) /
                                 static_cast<double>(std::max<std::size_t>(total, 1))) *
                            span,
                   {{"stage", "tag"}, {"flight", spec.name}, {"done", done}, {"total", total}});
              return true;
            },
            job.separate_by_flight ? nullptr : &shared_names,
            job.separate_by_flight ? std::string() : spec.name, culled_dir,
            static_cast<std::size_t>(hw.io_workers()));
        // Skipped photos are grouped by reason, giving one warning line per reason with its count
        // instead of one line per photo.
        std::map<std::string, int> skipped_by_reason;
        for (const auto& sk : tr.skipped) ++skipped_by_reason[sk.second];
        for (const auto& [reason, count] : skipped_by_reason)
          plog()->warn("{}: {} photo(s) not tagged: {}", spec.name, count, reason);
        auto& all = *result.tags;
        all.tagged.insert(all.tagged.end(), tr.tagged.begin(), tr.tagged.end());
        all.culled.insert(all.culled.end(), tr.culled.begin(), tr.culled.end());
        all.skipped.insert(all.skipped.end(), tr.skipped.begin(), tr.skipped.end());
        all.sources.insert(tr.sources.begin(), tr.sources.end());
        clock.mark("tag");
      }
      // Point clouds are placed along the flight's track, so a flight without solutions has
      // nothing to place them with and is passed over.
      if (!spec.lidar_sets.empty() && !fr.solutions.empty()) {
        tick(hi, {{"stage", "lidar"}, {"flight", spec.name}});
        const auto arrays = lidar::solution_arrays(fr.solutions);
        // Each record goes through its text form, so what lands in fr.lidar is plain
        // nlohmann::json independent of the record's own type.
        for (auto& rec : lidar::geotag_lidar_sets(spec.lidar_sets, spec.name, arrays,
                                                  job.output_dir / spec.name))
          fr.lidar.push_back(nlohmann::json::parse(rec.dump()));
      }
      // fr refers to the entry in solved and is emptied by the move, so nothing after this line
      // may read it. The tick comes afterwards, so a flight finished before a cancel is kept in
      // the result.
      result.flights.push_back(std::move(fr));
      tick(hi, {{"stage", "finish"}, {"flight", spec.name}});
    }

    // Copies are written without a flush each (much faster); one flush per file system here makes
    // them durable before the job reports them done.
    if (result.tags && (!result.tags->tagged.empty() || !result.tags->culled.empty())) {
      // Both folders are flushed because the culled folder lies outside the output folder. A
      // folder that was never created is skipped, and a failed flush is only a warning.
      for (const fs::path& dir : {job.output_dir, culled_root}) {
        std::error_code ec;
        if (fs::exists(dir, ec) && !core::platform::flush_file_system(dir))
          plog()->warn("cannot flush the copies in {} to storage", dir.string());
      }
      clock.mark("flush");
    }

    // 7. Job counts and job-level finishing.
    result.counts = job_counts;
    clock.mark("finish");

    // 8. Job output stages: report, job record and KML join here.
    tick(0.98, {{"stage", "report"}});
    clock.mark("report");
    clock.mark("telemetri");
    if (job.kml) clock.mark("kml");

    tick(1.0, {{"stage", "done"}});
  } catch (const corvane::Cancelled&) {
    // Only a cancel becomes a normal return, with the flights finished so far. Every other error
    // leaves run_pipeline as an exception, and the caller gets no result.
    result.cancelled = true;
  }
  result.duration_s = clock.elapsed();
  return result;
}

}  // namespace corvane::app
