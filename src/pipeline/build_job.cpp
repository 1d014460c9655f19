#include "pipeline/build_job.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/crs.h"
#include "core/output_rules.h"
#include "core/text.h"
#include "pipeline/hardware.h"
#include "pipeline/wire.h"
#include "rinex/antex.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;

JobRefused::JobRefused(std::string key_, i18n::Params params_)
    : corvane::Error(i18n::Translator("en").tr(key_, params_)),
      key(std::move(key_)),
      params(std::move(params_)) {}

std::string JobRefused::text(const i18n::Translator& translator) const {
  return translator.tr(key, params);
}

std::optional<BaseSetup> header_base_setup(const ingest::ScannedFile& base) {
  if (!base.header) return std::nullopt;
  const auto position = from_header(*base.header);
  if (!position) return std::nullopt;
  BaseSetup s;
  s.antenna_ecef = position->antenna_ecef;
  s.antenna_hen = base.header->antenna_delta_hen;
  return s;
}

BaseSetup user_base_setup(const UserBasePosition& user, BaseSource source) {
  BaseSetup s;
  s.antenna_ecef = antenna_point(user);
  s.antenna_hen = {user.antenna_height, 0.0, 0.0};
  s.source = source;
  s.mark_ecef = user.mark_ecef;
  return s;
}

JobAntex load_job_antex(const std::optional<fs::path>& file) {
  JobAntex a;
  if (file) {
    std::shared_ptr<const rinex::AntexTable> table;
    try {
      table = std::make_shared<const rinex::AntexTable>(rinex::parse_antex(*file));
    } catch (const std::exception& e) {
      throw JobRefused("val.antex_unreadable", {{"path", file->string()}, {"error", e.what()}});
    }
    // A file that calibrates nothing would silently give uncalibrated positions.
    if (table->size() == 0) throw JobRefused("val.antex_empty", {{"path", file->string()}});
    a.table = std::move(table);
    a.file = *file;
    return a;
  }
  std::error_code ec;
  if (!fs::exists(rinex::bundled_antex_path(), ec)) return a;  // not installed: said by the job
  if (auto table = rinex::load_bundled_antex(); table && table->size() > 0)
    a.table = std::move(table);
  else
    a.bundled_problem = rinex::bundled_antex_problem();
  return a;
}

namespace {

// The flight folders the output may not lie in, made comparable.
std::vector<fs::path> flight_roots(const JobRequest& request) {
  std::vector<fs::path> roots;
  auto add = [&](const fs::path& p) {
    const fs::path r = core::resolved_path(p);
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
  };
  for (const auto& f : request.found) add(f.root);
  for (const auto& c : request.flights) add(c.flight.root);
  return roots;
}

}  // namespace

std::optional<fs::path> default_job_output_dir(const std::vector<fs::path>& folders,
                                               const std::vector<ingest::Flight>& found) {
  auto out = core::default_output_dir(folders);
  if (!out) return std::nullopt;
  // The outermost flight folder that holds it: beside that flight the folder is no one's input.
  std::optional<fs::path> outermost;
  const fs::path resolved = core::resolved_path(*out);
  for (const auto& f : found) {
    const fs::path root = core::resolved_path(f.root);
    if (core::path_within(resolved, root) && (!outermost || core::path_within(*outermost, root)))
      outermost = root;
  }
  if (!outermost) return out;
  const fs::path parent = outermost->parent_path();
  if (parent.empty() || parent == *outermost) return std::nullopt;
  return parent / std::string(core::OUTPUT_DIRNAME);
}

std::string job_project_name(const std::vector<fs::path>& folders) {
  return folders.empty() ? std::string("Survey") : core::project_name_of(folders.front());
}

void check_job_output_dir(const fs::path& output, const JobRequest& request) {
  const fs::path out = core::resolved_path(output);
  const auto roots = flight_roots(request);
  for (const auto& root : roots)
    if (core::path_within(out, root))
      throw JobRefused("val.output_in_flight",
                       {{"path", output.string()}, {"flight", root.string()}});
  // Folders whose files are inputs of the job: the output may not hold them either.
  std::vector<fs::path> inputs = roots;
  for (const auto& c : request.flights) inputs.push_back(c.base.path.parent_path());
  for (const auto& n : request.nav_files) inputs.push_back(n.parent_path());
  if (const auto in = core::output_overlapping_input(output, inputs))
    throw JobRefused("val.output_holds_input",
                     {{"path", output.string()}, {"input", in->string()}});
}

MultiJob build_job(const JobRequest& request, const core::AppSettings& settings) {
  const JobChoices& choices = request.choices;
  check_job_output_dir(request.output_dir, request);

  MultiJob job;
  // Photos that belong to some flight; the others below a flight folder are counted for it.
  std::set<fs::path> flight_photos;
  for (const auto& f : request.found) flight_photos.insert(f.photos.begin(), f.photos.end());
  for (const auto& c : request.flights)
    flight_photos.insert(c.flight.photos.begin(), c.flight.photos.end());
  // A folder added together with one of its subfolders gives the same photos twice.
  const std::set<fs::path> scanned(request.scanned_photos.begin(), request.scanned_photos.end());
  std::map<std::string, int> seen;
  for (const auto& c : request.flights) {
    const auto& fl = c.flight;
    FlightSpec spec;
    spec.name = fl.name;
    // Same-named flights from two folders would write into one output subfolder.
    if (const int n = ++seen[fl.name]; n > 1) spec.name += fmt::format("_{}", n);
    if (fl.rover) spec.rover_obs = fl.rover->path;
    spec.base_obs = c.base.path;
    spec.base_marker_ecef = c.setup.antenna_ecef;
    spec.base_antenna_hen = c.setup.antenna_hen;
    spec.base_source = c.setup.source;
    spec.base_mark_ecef = c.setup.mark_ecef;
    spec.mrk_files = fl.mrk_files;
    spec.photos = fl.photos;
    for (const auto& p : scanned)
      if (p.parent_path() != fl.root && !flight_photos.count(p) && core::path_within(p, fl.root))
        ++spec.photos_in_subfolders;
    spec.raw_rover = fl.raw_rover;
    spec.lidar_sets = fl.lidar_sets;
    if (c.base.header) {
      spec.base_marker_name = c.base.header->marker_name;
      spec.base_receiver = c.base.header->receiver_type;
      spec.base_antenna = c.base.header->antenna_type;
    }
    if (fl.rover && fl.rover->header) spec.rover_antenna = fl.rover->header->antenna_type;
    job.flights.push_back(std::move(spec));
  }

  // The engine options the user set in the settings store, then this run's; the ratio threshold
  // follows the dynamic switch.
  apply_user_engine_options(settings.to_json(), job.engine);
  ppk::apply_ratio_rule(job.engine, job.engine.ratio_dynamic);
  job.engine.systems = choices.systems.value_or(settings.systems);
  // No constellation at all would solve nothing: GPS, as the window's boxes say.
  if (job.engine.systems.empty()) job.engine.systems = "G";

  job.nav_files = request.nav_files;
  job.output_dir = request.output_dir;
  job.project_name = job_project_name(request.folders);
  job.quality_filter = choices.quality_filter.value_or(settings.quality_filter);
  job.blur_floor = settings.blur_floor;
  job.ortho_preview = choices.ortho_preview.value_or(settings.ortho_preview);
  job.kml = choices.kml.value_or(settings.kml);
  job.separate_by_flight = choices.separate_by_flight.value_or(settings.separate_by_flight);
  if (choices.vertical_datum)
    job.vertical_datum = *choices.vertical_datum;
  else if (const std::string code = core::ascii_lower(settings.geoid);
           code == "tg20" || (code.empty() && settings.apply_tg20))
    // Without the grid the heights stay ellipsoidal, and the report and files say so.
    job.vertical_datum.geoid = core::load_bundled_geoid();
  else if (!code.empty()) {
    // EGM96 or a grid file the user chose: one that cannot be had is said before any work.
    const auto choice = core::choose_settings_geoid(settings.geoid, false);
    if (!choice.error.empty()) throw JobRefused("val.geoid_unusable", {{"error", choice.error}});
    job.vertical_datum.geoid = choice.model;
  }
  job.crs = choices.crs;
  if (!job.crs && !settings.output_crs.empty()) {
    // The stored choice; a code PROJ no longer knows is said, not silently replaced.
    std::string why;
    auto crs = core::open_crs(settings.output_crs, &why);
    if (!crs) throw JobRefused("val.crs_unknown", {{"error", why}});
    job.crs = *crs;
  }

  const JobAntex antex = request.antex
                             ? *request.antex
                             : load_job_antex(choices.antex_file ? choices.antex_file
                                              : settings.antex_path.empty()
                                                  ? std::nullopt
                                                  : std::optional<fs::path>(settings.antex_path));
  job.antex = antex.table;
  job.antex_path = antex.file;

  // Environment data as the user set it; the job record is always kept locally (sharing it is
  // decided by the record stage from the settings and the environment).
  job.environment_data = settings.environment_data;
  job.job_record = true;
  job.accept_base_position = choices.accept_base_position;
  job.left_out = request.left_out;
  job.left_out_photos = request.left_out_photos;
  const auto hw = detect();
  job.hardware = {hw.cpu_count, hw.io_workers()};
  return job;
}

}  // namespace corvane::pipeline
