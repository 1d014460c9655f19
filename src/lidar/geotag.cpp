/*
 * Corrects a recording's trajectory with solved antenna positions and gathers the result, the raw
 * files, a position text file and a JSON summary in one folder. solution_arrays splits solved
 * epochs into parallel arrays where one index is one epoch, and geotag_lidar_sets passes them to
 * geotag_lidar set by set. There the folder checks come first, then reading and fitting, and only
 * then the output files, so an unreadable RPOS or a failed fit adds no files. Failures travel as
 * exceptions up to geotag_lidar_sets, which turns them into lidar_error_summary maps.
 */
#include "lidar/geotag.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/log.h"
#include "lidar/lidar_error.h"
#include "lidar/rpos.h"
#include "lidar/trajectory.h"
#include "ppk/accuracy.h"

namespace corvane::lidar {

namespace fs = std::filesystem;

namespace {

// Gives the Q code named in the header that write_pos prints; 0 means no solution and makes
// write_pos drop the epoch.
int quality(ppk::SolutionStatus status) {
  switch (status) {
    case ppk::FIXED:
      return 1;
    case ppk::FLOAT:
      return 2;
    case ppk::SINGLE:
      return 5;
    case ppk::NONE:
      break;
  }
  return 0;
}

// Puts `src` into `dst_dir` under its own name unless that name is taken: a hard link when asked
// and possible, else a copy (through a temporary name) that keeps the modification time.
void link_or_copy(const fs::path& src, const fs::path& dst_dir, bool link) {
  const fs::path dst = dst_dir / src.filename();
  std::error_code ec;
  // symlink_status does not follow links, so even a link pointing to nothing counts as a taken
  // name and is left alone.
  if (fs::exists(fs::symlink_status(dst, ec))) return;
  if (link) {
    // Hard links cannot cross file systems and some file systems have none, so a refusal is only
    // logged and the copy below takes over.
    fs::create_hard_link(src, dst, ec);
    if (!ec) return;
    core::logger("lidar.geotag")
        ->info("hard link {} -> {} refused ({}), copying", src.string(), dst.string(),
               ec.message());
  }
  core::copy_file_atomic(src, dst);
  // Keeping the time is best effort: an error stays in `ec` and the finished copy still counts.
  const auto mtime = fs::last_write_time(src, ec);
  if (!ec) fs::last_write_time(dst, mtime, ec);
}

// Compares the files themselves, not the spelling of the paths, so links and relative paths are
// seen through. A missing path or a file system error gives false.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec) && !ec;
}

nlohmann::ordered_json triple(const std::array<double, 3>& v) {
  return nlohmann::ordered_json::array({v[0], v[1], v[2]});
}

}  // namespace

int write_pos(const fs::path& path, const std::vector<double>& sol_t,
              const std::vector<core::Vec3>& sol_ecef,
              const std::vector<ppk::SolutionStatus>& sol_status,
              const std::vector<std::array<double, 3>>& sol_std) {
  // Everything below indexes the arrays with one `j`, so the lengths must agree. Only `sol_std`
  // may be empty, which means no deviations are known.
  if (sol_ecef.size() != sol_t.size() || sol_status.size() != sol_t.size() ||
      (!sol_std.empty() && sol_std.size() != sol_t.size()))
    throw LidarError("lidar.err_lengths");
  int lines = 0;
  core::write_file_atomic(
      path,
      [&](std::ostream& out) {
        out << "% program   : Corvane (Talvik)\n"
               "% pos mode  : kinematic (PPK, LiDAR GNSS anteni)\n"
               "% ref pos   : none (ECEF)\n"
               "% (x/y/z-ecef=WGS84,Q=1:fix,2:float,5:single,ns=# of satellites)\n"
               "%  GPST                  x-ecef(m)      y-ecef(m)      z-ecef(m)   Q  ns   sdx(m)  "
               " "
               "sdy(m)   sdz(m)\n";
        fmt::memory_buffer buf;
        for (std::size_t j = 0; j < sol_t.size(); ++j) {
          const int q = quality(sol_status[j]);
          // Skipped epochs are not counted either, so the returned number can be smaller than the
          // array length.
          if (q == 0) continue;
          const double t = sol_t[j];
          // Splits continuous seconds into week and seconds of week: 1388016100.5 / 604800 floors
          // to week 2295, which leaves 100.5 s.
          const double week = std::floor(t / 604800.0);
          const double sow = t - week * 604800.0;
          const std::array<double, 3> sd = sol_std.empty() ? std::array<double, 3>{} : sol_std[j];
          buf.clear();
          // The ns column is a constant 0 because the input arrays carry no satellite count.
          fmt::format_to(std::back_inserter(buf),
                         "{:4.0f} {:12.3f} {:14.4f} {:14.4f} {:14.4f} {:3d} {:3d} {:8.4f} {:8.4f} "
                         "{:8.4f}\n",
                         week, sow, sol_ecef[j].x(), sol_ecef[j].y(), sol_ecef[j].z(), q, 0, sd[0],
                         sd[1], sd[2]);
          out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
          ++lines;
        }
      },
      core::Existing::Replace);
  return lines;
}

nlohmann::ordered_json geotag_lidar(const LidarSet& set, const std::vector<double>& sol_t,
                                    const std::vector<core::Vec3>& sol_ecef,
                                    const std::vector<ppk::SolutionStatus>& sol_status,
                                    const fs::path& out_dir, bool link,
                                    const std::vector<std::array<double, 3>>& sol_std) {
  if (sol_ecef.size() != sol_t.size() || sol_status.size() != sol_t.size())
    throw LidarError("lidar.err_lengths");
  const auto rpos_path = set.get(".RPOS");
  if (!rpos_path) throw LidarError("lidar.err_no_rpos", {{"stem", set.stem}});

  std::error_code ec;
  // The folder must exist before the comparison below, since same_file answers false for a missing
  // path.
  fs::create_directories(out_dir, ec);
  if (ec)
    throw LidarError("lidar.err_mkdir", {{"path", out_dir.string()}, {"error", ec.message()}});
  // The corrected RPOS keeps the source's name: in the source folder it would replace the
  // recording itself, so that folder is never an output.
  const fs::path rpos_out = out_dir / rpos_path->filename();
  // The second test also catches an output name that is already a link to the source RPOS inside a
  // different folder.
  if (same_file(out_dir, set.folder) || same_file(rpos_out, *rpos_path))
    throw LidarError("lidar.err_source_folder", {{"path", out_dir.string()}});

  const RposFile rpos = read_rpos(*rpos_path);

  std::vector<bool> ok(sol_t.size());
  std::vector<double> weights(sol_t.size());
  int fixed = 0;
  for (std::size_t j = 0; j < sol_t.size(); ++j) {
    // Only positions at survey accuracy steer the fit: a float of metres would bend the curve.
    ok[j] = j < sol_std.size()
                ? ppk::at_survey_accuracy(sol_status[j], std::hypot(sol_std[j][0], sol_std[j][1]),
                                          sol_std[j][2])
                : sol_status[j] == ppk::FIXED || sol_status[j] == ppk::FLOAT;
    // A float epoch that passes the accuracy test pulls on the fit with a quarter of the weight of
    // a fixed one. Weights of epochs with `ok` false are filled in too, which keeps the arrays
    // parallel.
    weights[j] = sol_status[j] == ppk::FIXED ? 1.0 : 0.25;
    // Counts every fixed epoch, including those that `ok` rejects, so the ratio below describes
    // the solution and not the fit.
    if (sol_status[j] == ppk::FIXED) ++fixed;
  }
  const TrajectoryCorrection corr =
      correct_trajectory(rpos.records, sol_t, sol_ecef, ok, 1.0, 0.1, std::nullopt, 10.0, weights);
  const TrajectoryStats& st = corr.stats;

  // Keys come out in the order they are assigned here, so moving a line changes the layout of the
  // JSON file.
  nlohmann::ordered_json summary;
  summary["software"] = "Corvane";
  summary["method"] = "PPK anten → RPOS kayma eğrisi + kol";
  summary["stem"] = set.stem;
  summary["model"] = set.model();
  summary["rpos_source"] = rpos_path->filename().string();
  // Without a residual the key stays present with the value null.
  summary["resid_rms_m"] = st.resid_rms_m ? triple(*st.resid_rms_m) : nlohmann::ordered_json();
  summary["lever_fwd_right_m"] =
      nlohmann::ordered_json::array({st.lever_fwd_right_m[0], st.lever_fwd_right_m[1]});
  summary["shift_median_m"] = triple(st.shift_median_m);
  summary["shift_range_m"] = triple(st.shift_range_m);
  summary["epochs"] = st.epochs;
  summary["origin_h_ell"] = st.origin_h_ell;
  summary["epochs_used"] = "fixed+float(0.25)";
  // Fixed epochs over all epochs, those without a solution included: 3 fixed of 4 give 0.75. The
  // empty case avoids dividing by zero.
  summary["fixed_ratio"] =
      sol_t.empty() ? 0.0 : static_cast<double>(fixed) / static_cast<double>(sol_t.size());

  // The RPOS is left out because its name in the output folder belongs to the corrected file
  // written next.
  for (const auto& [ext, path] : set.files)
    if (ext != ".RPOS") link_or_copy(path, out_dir, link);

  // Header and trailing bytes go back as they were read; only the records come from the
  // correction.
  write_rpos(rpos_out, rpos.header, corr.records, rpos.trailing);
  // The line count is known only after the file is written, so the summary has to be saved after
  // this step.
  summary["pos_epochs"] =
      write_pos(out_dir / (set.stem + ".TALVIKPPK.pos"), sol_t, sol_ecef, sol_status, sol_std);
  const std::string text = summary.dump(2, ' ', false) + "\n";
  core::write_file_atomic(out_dir / (set.stem + ".TALVIKPPK.json"), text, core::Existing::Replace);

  auto fmt_list = [](const nlohmann::ordered_json& j) { return j.dump(); };
  core::logger("lidar.geotag")
      ->info("LiDAR geotag {}: {} epok, artık {} m, kol {} m, kayma medyan {} m", set.stem,
             st.epochs, fmt_list(summary["resid_rms_m"]), fmt_list(summary["lever_fwd_right_m"]),
             fmt_list(summary["shift_median_m"]));
  return summary;
}

nlohmann::ordered_json lidar_error_summary(const std::string& stem, const std::string& error) {
  nlohmann::ordered_json j;
  j["stem"] = stem;
  j["error"] = error;
  return j;
}

nlohmann::ordered_json lidar_error_summary(const std::string& stem, const std::exception& error) {
  // The explicit std::string selects the text overload, which fills "stem" and "error"; the
  // catalogue keys are added only for a LidarError.
  auto j = lidar_error_summary(stem, std::string(error.what()));
  if (const auto* e = dynamic_cast<const LidarError*>(&error)) {
    j["error_key"] = e->key;
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [name, value] : e->params) params[name] = value;
    j["error_params"] = params;
  }
  return j;
}

// Epochs without a solution are kept as well, so all four arrays have the length of `solutions`,
// as the checks in geotag_lidar and write_pos require.
SolutionArrays solution_arrays(std::span<const ppk::SolutionEpoch> solutions) {
  SolutionArrays a;
  a.t.reserve(solutions.size());
  for (const auto& s : solutions) {
    a.t.push_back(s.time.total_seconds());
    a.ecef.push_back(s.position);
    a.status.push_back(s.status);
    a.std_enu.push_back({s.std_enu.x(), s.std_enu.y(), s.std_enu.z()});
  }
  return a;
}

std::vector<nlohmann::ordered_json> geotag_lidar_sets(const std::vector<LidarSet>& sets,
                                                      const std::string& flight_name,
                                                      const SolutionArrays& track,
                                                      const fs::path& out_dir, bool link) {
  std::vector<nlohmann::ordered_json> out;
  for (const LidarSet& set : sets) {
    // The try block sits inside the loop, so each set adds exactly one entry, a summary or an
    // error map, and the result follows the order of `sets`.
    try {
      out.push_back(
          geotag_lidar(set, track.t, track.ecef, track.status, out_dir, link, track.std_enu));
    } catch (const std::exception& e) {
      core::logger("lidar.geotag")->warn("{}: LiDAR {}: {}", flight_name, set.stem, e.what());
      out.push_back(lidar_error_summary(set.stem, e));
    }
  }
  return out;
}

}  // namespace corvane::lidar
