// The main window: folders in (picker or drag and drop), scan, flights and bases shown, start
// checks, one processing job at a time on a background worker with one progress bar, cancel, the
// result line, the report and output folder, the RINEX analysis. UI thread only.
//
// Scans and the RINEX analysis run on background workers too (with a busy cursor), so the window
// keeps painting. Flights are keyed by their root paths, bases by their file paths.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSplitter>

#include "core/settings.h"
#include "i18n/translator.h"
#include "ingest/grouping.h"
#include "pipeline/job.h"
#include "ui/panels.h"

namespace corvane::ui {

class PipelineWorker;

// The application icon from the program's assets ("icon.png", else "icon.ico", else empty).
QIcon app_icon();

// The representative point (median latitude and longitude, degrees) of a flight's route: the
// first of its MRK files that gives positioned triggers; absent when none does.
std::optional<std::pair<double, double>> flight_reference(const ingest::Flight& flight);

// Where a window that would like `wanted` (its contents' size) opens on a screen whose free area
// (without taskbars and panels) is `available`: no larger than that area leaves beside the window
// frame, centred in it.
QRect fitted_geometry(const QSize& wanted, const QRect& available);

// The project name of a job: the last component of the first folder's absolute path ("Survey"
// when there is none, such as a drive root).
class MainWindow : public QMainWindow, public Translated {
  Q_OBJECT
 public:
  // `settings_file`: where the settings are saved (absent: the user's settings file).
  MainWindow(core::AppSettings& settings, i18n::Translator& translator,
             std::optional<std::filesystem::path> settings_file = std::nullopt,
             QWidget* parent = nullptr);
  ~MainWindow() override;

  // First-run language choice (once, when the settings say it was not done).
  void start_onboarding();
  QLabel* status_label() const { return status_; }

  // Adds a folder as the picker or a drop would.
  bool add_folder(const QString& path);

  // For tests and the screenshots.
  FolderLayerPanel* folder_panel() const { return folders_; }
  FlightsPanel* flights_panel() const { return flights_panel_; }
  BasesPanel* bases_panel() const { return bases_panel_; }
  ProcessPanel* process_panel() const { return process_; }
  bool job_running() const { return worker_ != nullptr; }
  int pending_scans() const { return static_cast<int>(pending_scans_.size()); }
  const std::optional<pipeline::MultiResult>& last_result() const { return last_result_; }
  const std::vector<ingest::Flight>& flights() const { return flights_; }
  // Opening files with the desktop's handler (tests replace it).
  void set_opener(std::function<void(const std::filesystem::path&)> opener) {
    opener_ = std::move(opener);
  }
  // The job the start button would run, built from the panels (warnings as at a start; absent
  // when a start would be refused). Tests read it; start_pipeline runs it.
  std::optional<pipeline::MultiJob> build_job();
  // One progress report of the running job in the bar, the status bars and the stage line.
  void show_progress(double fraction, const nlohmann::json& info);
  // Whether the survey is armed (a report was opened and the user has not come back yet).
  bool survey_armed() const { return survey_.has_value(); }

 signals:
  // A scan finished (or failed) and the tables show every folder scanned so far.
  void scans_settled();
  void job_ended();

 protected:
  void retranslate() override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_layout();
  void load_options();
  void save_options();
  void save_settings();

  void on_folder_added(const QString& path);
  void on_folder_removed(const QString& path);
  void scan_done(const std::string& path, std::shared_ptr<ingest::FlightFolder> scan,
                 const QString& error);
  void rebuild();
  void refresh_children();
  void toggle_flight(const QString& root, bool included);
  void refresh_totals();
  void apply_auto_output();
  void output_edited();
  void distance_check();

  void start_pipeline();
  bool prepare_and_start();
  void cancel_pipeline();
  void pipeline_progress(double fraction, const nlohmann::json& info);
  void pipeline_done(const pipeline::MultiResult& result);
  void pipeline_failed(const QString& message);
  void set_locked(bool locked);
  void apply_run_button_state();
  void open_report();
  void rinex_analysis();
  void open_settings();
  void arm_survey(const pipeline::MultiResult& result);
  void on_application_state(Qt::ApplicationState state);

  // The base files' own single-point averages, computed off the UI thread for bases not yet
  // known; each arrives in the bases panel.
  void compute_own_positions();
  // The finished job in the flight rows, the stage line and the result line.
  void show_result(const pipeline::MultiResult& result);
  // Forgets the last job's results on screen (its folder was removed).
  void clear_result();

  void warn(const QString& text);
  void error_box(const QString& message);
  std::vector<std::filesystem::path> folder_paths() const;
  std::uint64_t input_size(const std::vector<ingest::Flight>& flights) const;

  core::AppSettings& settings_;
  std::optional<std::filesystem::path> settings_file_;
  std::map<std::string, ingest::FlightFolder> scans_;  // by folder path key
  std::set<std::string> pending_scans_;
  std::vector<ingest::Flight> flights_;
  std::vector<ingest::ScannedFile> bases_;
  std::vector<ingest::ScannedFile> nav_;
  std::set<std::string> excluded_;  // flight root path keys
  bool output_manual_ = false;
  std::map<std::string, std::pair<double, double>> flight_refs_;  // by flight root path key
  // Set while a job runs, cleared by its end signal. The worker deletes itself on its thread
  // before that signal arrives: never dereferenced, stops go through `job_stop_`.
  PipelineWorker* worker_ = nullptr;
  std::shared_ptr<std::atomic<bool>> job_stop_;
  std::optional<pipeline::MultiResult> last_result_;
  // The flights of the running or last job: root path key and the name the job gave it.
  std::vector<std::pair<std::string, std::string>> job_flights_;
  // The running job's flight rows by the job's flight name, and those already marked running.
  std::map<std::string, int> job_rows_;
  std::set<int> rows_running_;
  std::set<std::string> own_pending_;  // base path keys whose average is being computed
  std::size_t own_nav_files_ = 0;      // navigation files the known averages were made with
  struct SurveyState {
    pipeline::MultiResult result;
    std::chrono::steady_clock::time_point armed_at;
    bool inactive = false;
  };
  std::optional<SurveyState> survey_;
  bool state_connected_ = false;
  bool closing_ = false;
  std::function<void(const std::filesystem::path&)> opener_;

  QLabel* logo_ = nullptr;
  QLabel* title_ = nullptr;
  QPushButton* settings_button_ = nullptr;
  QPushButton* about_button_ = nullptr;
  QSplitter* splitter_ = nullptr;
  FolderLayerPanel* folders_ = nullptr;
  FlightsPanel* flights_panel_ = nullptr;
  BasesPanel* bases_panel_ = nullptr;
  ProcessPanel* process_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace corvane::ui
