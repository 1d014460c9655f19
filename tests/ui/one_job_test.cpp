// The window and batch mode build one job: from the same settings, folder and choices both give
// equal jobs (engine options, photos in flight subfolders, antenna table, deliverables); both
// refuse an output folder inside a flight folder and a calibration file without calibrations;
// a folder that is itself a flight gets its default output folder beside it.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTest>

#include "app/modes.h"
#include "pipeline/wire.h"
#include "pipeline/worker.h"
#include "qt_app.h"
#include "selftest/sample_survey.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/theme.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

using test::take_messages;

// Everything a job says about what it will do, as comparable text.
nlohmann::json describe(const pipeline::MultiJob& job) {
  nlohmann::json flights = nlohmann::json::array();
  for (const auto& f : job.flights) {
    auto j = pipeline::to_json(f);
    j["base_source"] = std::string(pipeline::base_source_name(f.base_source));
    j["base_mark"] = f.base_mark_ecef.has_value();
    j["photos_in_subfolders"] = f.photos_in_subfolders;
    flights.push_back(j);
  }
  std::vector<std::string> nav;
  for (const auto& n : job.nav_files) nav.push_back(n.string());
  return {{"flights", flights},
          {"nav", nav},
          {"output", job.output_dir.string()},
          {"project", job.project_name},
          {"engine", pipeline::to_json(job.engine)},
          {"quality_filter", job.quality_filter},
          {"blur_floor", job.blur_floor},
          {"heights", job.vertical_datum.label()},
          {"crs", job.crs ? job.crs->info().code : std::string()},
          {"preview", job.ortho_preview},
          {"kml", job.kml},
          {"antex", job.antex ? static_cast<int>(job.antex->size()) : -1},
          {"antex_path", job.antex_path ? job.antex_path->string() : std::string()},
          {"separate", job.separate_by_flight},
          {"env", job.environment_data},
          {"record", job.job_record},
          {"left_out", job.left_out},
          {"accept_base", job.accept_base_position},
          {"cpus", job.hardware.cpu_count.value_or(0)},
          {"io", job.hardware.io_workers}};
}

class OneJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pipeline::set_worker_executable(corvane::test::corvane_exe());
    dir_ = new corvane::test::TempDir();
    survey_ = new selftest::SampleSurvey(selftest::generate_sample_survey(dir_->path() / "Survey"));
    // Another tool's output in a flight's subfolder: not the flight's photos, but counted.
    const auto& f = survey_->flights[0];
    fs::create_directories(f.folder / "other");
    fs::copy_file(f.photos[0], f.folder / "other" / "copy.jpg");
  }
  static void TearDownTestSuite() {
    delete survey_;
    delete dir_;
  }
  void SetUp() override {
    stylesheet("dark");
    // Settings a user changed from their defaults, each of which both front ends must follow.
    settings_.systems = "GE";
    settings_.elevation_mask_deg = 20.0;
    settings_.ratio_dynamic = true;
    settings_.quality_filter = true;
    settings_.blur_floor = 30.0;
    settings_.kml = true;
    settings_.separate_by_flight = false;
    settings_.ortho_preview = false;
    settings_.environment_data = false;
    settings_.telemetry_enabled = false;
    settings_.onboarding_done = true;
  }
  void TearDown() override {
    window_.reset();
    test::drain_events();
  }
  void open_window_on(const fs::path& folder) {
    window_ = std::make_unique<MainWindow>(settings_, translator_, tmp_ / "settings.json");
    window_->show();
    ASSERT_TRUE(window_->add_folder(QString::fromStdString(folder.string())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->pending_scans() == 0; }, 60000));
  }
  std::optional<pipeline::MultiJob> batch_job(const fs::path& folder,
                                              std::optional<fs::path> out = std::nullopt) {
    app::CliOptions o;
    o.process = folder.string();
    if (out) o.out = out->string();
    std::ostringstream so, se;
    return app::prepare_batch_job(o, so, se, settings_);
  }
  void set_output(const fs::path& out) {
    window_->process_panel()->output_field()->setText(QString::fromStdString(out.string()));
  }

  static inline corvane::test::TempDir* dir_ = nullptr;
  static inline selftest::SampleSurvey* survey_ = nullptr;
  corvane::test::TempDir tmp_;
  core::AppSettings settings_;
  i18n::Translator translator_{"en"};
  std::unique_ptr<MainWindow> window_;
};

TEST_F(OneJob, WindowAndBatchBuildEqualJobsFromTheSameSettings) {
  open_window_on(survey_->root);
  const auto from_window = window_->build_job();
  EXPECT_EQ(take_messages(window_.get()), QStringList());
  ASSERT_TRUE(from_window.has_value());
  const auto from_batch = batch_job(survey_->root);
  ASSERT_TRUE(from_batch.has_value());
  EXPECT_EQ(describe(*from_window).dump(1), describe(*from_batch).dump(1));

  // What the settings asked for reached the job, not a front end's own default.
  EXPECT_EQ(from_batch->engine.elevation_mask_deg, 20.0);
  EXPECT_EQ(from_batch->engine.systems, "GE");
  EXPECT_TRUE(from_batch->engine.ratio_dynamic);
  EXPECT_EQ(from_batch->engine.ratio_threshold, 1.5);
  EXPECT_EQ(from_batch->output_dir, survey_->root / "Corvane");
  ASSERT_EQ(from_batch->flights.size(), survey_->flights.size());
  EXPECT_EQ(from_batch->flights[0].photos_in_subfolders, 1u);
}

TEST_F(OneJob, BothRefuseAnOutputFolderInsideAFlightFolder) {
  const fs::path flight = survey_->flights[1].folder;
  for (const fs::path& out : {flight, flight / "results", flight / "a" / "b"}) {
    SCOPED_TRACE(out.string());
    open_window_on(survey_->root);
    set_output(out);
    EXPECT_FALSE(window_->build_job().has_value());
    const auto shown = take_messages(window_.get());
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].startsWith(QStringLiteral("The output folder ")) &&
                shown[0].contains(QStringLiteral("lies inside the flight folder")))
        << shown[0].toStdString();
    window_.reset();
    EXPECT_THROW(batch_job(survey_->root, out), app::BatchUsageError);
  }
  // Nor may the output hold the flight folders (a per-flight subfolder would be a source).
  open_window_on(survey_->root);
  set_output(survey_->root);
  EXPECT_FALSE(window_->build_job().has_value());
  const auto shown = take_messages(window_.get());
  ASSERT_EQ(shown.size(), 1);
  EXPECT_TRUE(shown[0].contains(QStringLiteral("holds the input folder")))
      << shown[0].toStdString();
  EXPECT_THROW(batch_job(survey_->root, survey_->root), app::BatchUsageError);
}

// A flight folder given on its own (its base lies elsewhere): "Corvane" inside it would be read
// back by the next run, so the default output goes beside the flight, for both.
TEST_F(OneJob, AFlightFolderOnItsOwnGetsItsOutputBesideIt) {
  const fs::path flight = survey_->flights[0].folder;
  const auto from_batch = batch_job(flight);
  ASSERT_TRUE(from_batch.has_value());
  EXPECT_EQ(from_batch->output_dir, survey_->root / "Corvane");
  open_window_on(flight);
  EXPECT_EQ(window_->process_panel()->output_field()->text().toStdString(),
            (survey_->root / "Corvane").string());
}

TEST_F(OneJob, BothRefuseACalibrationFileWithoutCalibrations) {
  const fs::path empty = tmp_ / "empty.atx";
  test::write_file(empty,
                   "     1.4            M                                       ANTEX VERSION / "
                   "SYST\n                                                            END OF "
                   "HEADER\n");
  settings_.antex_path = empty.string();
  EXPECT_THROW(batch_job(survey_->root), app::BatchUsageError);
  open_window_on(survey_->root);
  EXPECT_FALSE(window_->build_job().has_value());
  const auto shown = take_messages(window_.get());
  ASSERT_EQ(shown.size(), 1);
  EXPECT_TRUE(shown[0].contains(QStringLiteral("holds no antenna calibration")))
      << shown[0].toStdString();
}

}  // namespace
}  // namespace corvane::ui
