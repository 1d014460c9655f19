// The one way a processing job is built, for the desktop window and for batch mode alike: from
// what the front end found (flights, bases, navigation files), what the user chose for this run,
// and the stored settings, into a complete MultiJob.
//
// The front end keeps what only it knows: which flights the user ticked, which base each flight
// is solved against and the base's set-up (the window's table, the command line's positions), and
// how it says what it refused. Everything else is decided here, once: the flight records, the
// engine options (settings, then the run's choices on top, the ratio rule), the options of the
// deliverables, the antenna table, and the output folder rules.
//
// Output folder rules: the output folder may neither lie inside a flight folder (its files would
// be read as the flight's inputs by the next run, the preview JPEG as a photo) nor hold an input
// folder (a per-flight subfolder could be a source folder). The default output folder of a set of
// input folders (default_job_output_dir) is "Corvane" under their common parent, moved beside the
// flight when that parent is itself a flight folder, so the default always passes.
//
// Refusals throw JobRefused, which carries a catalogue key so that each front end says it in its
// own language. Loads files (ANTEX, geoid grid, PROJ); call from one thread at a time.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/frames.h"
#include "core/geoid_choice.h"
#include "core/settings.h"
#include "i18n/translator.h"
#include "ingest/grouping.h"
#include "pipeline/base_position.h"
#include "pipeline/job.h"

namespace corvane::pipeline {

// A job the rules refuse: the catalogue key and its values; what() is the English text.
class JobRefused : public corvane::Error {
 public:
  JobRefused(std::string key, i18n::Params params);
  std::string key;
  i18n::Params params;

  // The refusal in `translator`'s language.
  std::string text(const i18n::Translator& translator) const;
};

// How a flight's base is set up: the antenna reference point the solve uses, the antenna offsets
// (height, east, north) reported with it, where it comes from, and the ground mark when the user
// gave one (the antenna point then lies the antenna height above it).
struct BaseSetup {
  core::Vec3 antenna_ecef = core::Vec3::Zero();
  std::array<double, 3> antenna_hen{0.0, 0.0, 0.0};
  BaseSource source = BaseSource::Header;
  std::optional<core::Vec3> mark_ecef;

  friend bool operator==(const BaseSetup&, const BaseSetup&) = default;
};

// The base file's own header position and antenna offsets; absent when the header has none.
std::optional<BaseSetup> header_base_setup(const ingest::ScannedFile& base);
// A position the user gave (`source` User or Table): the mark and the antenna height above it.
BaseSetup user_base_setup(const UserBasePosition& user, BaseSource source = BaseSource::User);

// One flight the front end decided to solve, with the base it is solved against.
struct ChosenFlight {
  ingest::Flight flight;
  ingest::ScannedFile base;
  BaseSetup setup;
};

// The user's choices of this run; an absent one is taken from the settings.
struct JobChoices {
  std::optional<std::string> systems;
  std::optional<bool> quality_filter;
  std::optional<bool> ortho_preview;
  std::optional<bool> kml;
  std::optional<bool> separate_by_flight;
  // Absent: orthometric heights on the bundled TG20 grid when the settings' apply_tg20 is set
  // (ellipsoidal when the grid is not installed), else ellipsoidal heights.
  std::optional<core::VerticalDatum> vertical_datum;
  // Null: the settings' output_crs (refused when PROJ does not know it), else WGS 84.
  std::shared_ptr<const core::CrsTransform> crs;
  // A calibration file for this run; absent: the settings' antex_path, else the bundled table.
  std::optional<std::filesystem::path> antex_file;
  bool accept_base_position = false;
};

// The antenna calibrations of a job: the table (null: none at hand), the user's file it came
// from, and why the installed default table could not be used (it is there but unreadable).
struct JobAntex {
  std::shared_ptr<const rinex::AntexTable> table;
  std::optional<std::filesystem::path> file;
  std::optional<std::string> bundled_problem;
};

// The table for a run: the user's file (refused with `val.antex_unreadable` or `val.antex_empty`
// when it cannot be read or holds no calibration), else the bundled one when it is installed.
JobAntex load_job_antex(const std::optional<std::filesystem::path>& file);

struct JobRequest {
  // The folders the user gave, in order: the project's name is the first one's.
  std::vector<std::filesystem::path> folders;
  // Every flight found in them, chosen or not, and every photo the scan found: the output folder
  // rules and the photos lying in flight subfolders are judged against all of them.
  std::vector<ingest::Flight> found;
  std::vector<std::filesystem::path> scanned_photos;
  std::vector<ChosenFlight> flights;  // in the order they are solved
  std::vector<std::filesystem::path> nav_files;
  std::filesystem::path output_dir;
  JobChoices choices;
  // Already loaded by the front end (batch mode loads it before scanning); absent: loaded here
  // from the choices and the settings.
  std::optional<JobAntex> antex;
  // Flights the front end could not put into the job, with their photos (MultiJob::left_out).
  std::vector<std::string> left_out;
  std::size_t left_out_photos = 0;
};

// The default output folder of these input folders: "Corvane" under their common parent, or,
// when that lies inside one of the flight folders, "Corvane" beside the outermost such flight.
// Absent without input folders, or when the flight folder is a drive or file-system root.
std::optional<std::filesystem::path> default_job_output_dir(
    const std::vector<std::filesystem::path>& folders, const std::vector<ingest::Flight>& found);

// The project's name: the first input folder's own name (core::project_name_of), "Survey" without
// folders.
std::string job_project_name(const std::vector<std::filesystem::path>& folders);

// Throws JobRefused (`val.output_in_flight`, `val.output_holds_input`) when `output` lies inside
// one of the flight folders or holds one of them, or a folder of a base or navigation file.
void check_job_output_dir(const std::filesystem::path& output, const JobRequest& request);

// The job: one FlightSpec per chosen flight (same-named flights of different folders numbered
// "_2", "_3"), the engine options, the deliverables' options, the antenna table, the machine's
// hardware. Throws JobRefused for an output folder the rules refuse, a calibration file that
// gives none, and a stored coordinate system PROJ does not know.
MultiJob build_job(const JobRequest& request, const core::AppSettings& settings);

}  // namespace corvane::pipeline
