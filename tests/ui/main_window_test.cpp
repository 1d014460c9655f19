// The main window's workflow on the sample survey: add a folder, scan, start, finish with the
// report written and the counts shown; cancel in the middle; two folders with same-named
// flights; the language switched while idle and while running; the start checks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "i18n/translator.h"
#include "pipeline/worker.h"
#include "qt_app.h"
#include "sample_job.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "ui/workers.h"
#include "window_helpers.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

using test::take_messages;

class Workflow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pipeline::set_worker_executable(corvane::test::corvane_exe());
    dir_ = new corvane::test::TempDir();
    survey_ = new selftest::SampleSurvey(selftest::generate_sample_survey(dir_->path() / "Survey"));
  }
  static void TearDownTestSuite() {
    // The survey's files lie inside dir_, so the survey object goes first and the folder that
    // holds them last.
    delete survey_;
    delete dir_;
  }

  void SetUp() override {
    stylesheet("dark");
    // Fixed options give each test the same start. The value "G" also serves as a marker: the
    // first test looks for it in the saved settings file.
    settings_.systems = "G";
    settings_.ortho_preview = false;
    settings_.environment_data = false;
    settings_.telemetry_enabled = false;
    settings_.onboarding_done = true;
    window_ = std::make_unique<MainWindow>(settings_, translator_, tmp_ / "settings.json");
    // The opener records the path instead of opening it, so a test can check what a finished job
    // would have shown to the user.
    window_->set_opener([this](const fs::path& p) { opened_.push_back(p); });
    window_->show();
  }
  void TearDown() override {
    // The window is destroyed by hand because members go in reverse order of declaration: opened_,
    // which the opener writes to, would otherwise be gone before window_. Events still queued are
    // then handled before the next test starts.
    window_.reset();
    test::drain_events();
  }

  void add_and_wait(const fs::path& folder) {
    ASSERT_TRUE(window_->add_folder(QString::fromStdString(folder.string())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->pending_scans() == 0; }, 60000));
  }
  void set_output(const fs::path& out) {
    auto* field = window_->process_panel()->output_field();
    field->clear();
    QTest::keyClicks(field, QString::fromStdString(out.string()));
  }
  // Runs the job to its end; the probe records the longest pause of the UI thread's timer.
  qint64 run_job(const std::function<void()>& while_running = {}) {
    test::PauseProbe probe;
    window_->process_panel()->run_button()->click();
    probe.start();
    if (while_running) while_running();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window_->job_running(); }, 300000));
    probe.stop();
    return probe.longest_ms();
  }

  static inline corvane::test::TempDir* dir_ = nullptr;
  static inline selftest::SampleSurvey* survey_ = nullptr;
  corvane::test::TempDir tmp_;
  core::AppSettings settings_;
  i18n::Translator translator_{"en"};
  std::unique_ptr<MainWindow> window_;
  std::vector<fs::path> opened_;
};

TEST_F(Workflow, ScanStartFinishWithTheReportAndTheCounts) {
  add_and_wait(survey_->root);
  ASSERT_EQ(window_->flights().size(), survey_->flights.size());
  // The literal 3 is the number of flights in the sample survey; the Turkish text in the language
  // test depends on it too.
  EXPECT_EQ(window_->status_label()->text(), QStringLiteral("3 flights · Ready"));
  EXPECT_EQ(window_->bases_panel()->table()->rowCount(), 1);
  // The default output folder follows the input folder until the user sets one.
  EXPECT_EQ(window_->process_panel()->output_field()->text().toStdString(),
            (survey_->root / "Corvane").string());
  set_output(tmp_ / "out");

  const qint64 longest_pause = run_job();
  // The pause is reported and recorded but has no limit here, since it depends on the machine.
  std::cout << "[ measure ] longest UI thread pause during the job: " << longest_pause << " ms\n";
  RecordProperty("ui_longest_pause_ms", static_cast<int>(longest_pause));

  ASSERT_TRUE(window_->last_result().has_value());
  const auto& result = *window_->last_result();
  EXPECT_FALSE(result.cancelled);
  ASSERT_TRUE(result.report_html.has_value());
  EXPECT_TRUE(fs::exists(*result.report_html));
  ASSERT_TRUE(result.tags.has_value());
  const auto tagged = result.tags->tagged.size();
  EXPECT_GT(tagged, 0u);
  // The output folder did not exist before the run, so its JPEG count can be compared directly
  // with the number of tagged photos.
  EXPECT_EQ(tagged, test::jpeg_count(tmp_ / "out"));
  EXPECT_TRUE(window_->process_panel()->result_label()->text().startsWith(
      QStringLiteral("Done: %1 photos tagged").arg(tagged)));
  // 1000 is the bar's maximum, so the run must end on a full bar. Status bar 0 shows the "fixed"
  // share.
  EXPECT_EQ(window_->process_panel()->progress_bar()->value(), 1000);
  EXPECT_GT(window_->process_panel()->status_bars()->bar(0)->value(), 0);
  EXPECT_TRUE(window_->process_panel()->report_button()->isEnabled());
  EXPECT_TRUE(window_->process_panel()->run_button()->isEnabled());
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], *result.report_html);
  EXPECT_TRUE(window_->survey_armed());
  // The options were saved before the run; the output folder is not stored.
  const auto saved = core::AppSettings::load(tmp_ / "settings.json");
  // These values come from the file on disk, not from settings_, so they show that the options
  // were really written.
  EXPECT_EQ(saved.systems, "G");
  EXPECT_EQ(saved.last_flight_folder, survey_->root.string());
}

TEST_F(Workflow, CancelInTheMiddleCountsTheCopiesAndOpensNothing) {
  add_and_wait(survey_->root);
  set_output(tmp_ / "out");
  run_job([&] {
    // Cancel once the first copies exist, while later flights are still to come. The window
    // shows progress at its own pace, so the wait also ends when the job does.
    QTest::qWaitFor([&] { return test::jpeg_count(tmp_ / "out") > 0 || !window_->job_running(); },
                    300000);
    window_->process_panel()->cancel_button()->click();
  });
  ASSERT_TRUE(window_->last_result().has_value());
  const auto& result = *window_->last_result();
  if (!result.cancelled)
    GTEST_SKIP() << "the job ended before the cancel reached it (an optimised build tags the "
                    "sample's photos within one redraw of the window)";
  const auto copies = test::jpeg_count(tmp_ / "out");
  ASSERT_TRUE(result.tags.has_value());
  EXPECT_EQ(result.tags->tagged.size(), copies);
  // A stopped job says so, never "Done".
  EXPECT_TRUE(window_->process_panel()->result_label()->text().startsWith(
      QStringLiteral("Cancelled: %1 photos tagged").arg(copies)));
  EXPECT_EQ(window_->process_panel()->stage_label()->text(), QStringLiteral("Cancelled"));
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(window_->survey_armed());
  EXPECT_TRUE(test::half_files(tmp_.path()).empty());
  EXPECT_TRUE(test::child_processes().empty());
}

TEST_F(Workflow, SameNamedFlightsInTwoFoldersAreKeptApart) {
  // "P/F1" and "P/F10" each hold a copy of the first flight's folder under its own name.
  const auto& first = survey_->flights[0];
  // The path of "F1" is a text prefix of the path of "F10". Matching flights to folders by a plain
  // prefix would list the second flight under both.
  const fs::path p1 = tmp_ / "P" / "F1";
  const fs::path p10 = tmp_ / "P" / "F10";
  for (const auto& p : {p1, p10}) {
    fs::create_directories(p);
    fs::copy(first.folder, p / first.name, fs::copy_options::recursive);
  }
  add_and_wait(p1);
  add_and_wait(p10);
  ASSERT_EQ(window_->flights().size(), 2u);
  EXPECT_EQ(window_->flights()[0].name, window_->flights()[1].name);
  // The names are equal, so the root folder is what tells the two flights apart.
  EXPECT_NE(window_->flights()[0].root, window_->flights()[1].root);
  // Each folder lists only its own flight.
  auto* list = window_->folder_panel()->list();
  // Each folder row is followed by its flight, which makes rows 0 and 2 folders and rows 1 and 3
  // flights.
  ASSERT_EQ(list->count(), 4);
  EXPECT_EQ(list->item(0)->text(), QStringLiteral("📁 F1"));
  EXPECT_TRUE(list->item(1)->text().contains(QString::fromStdString(first.name)));
  EXPECT_EQ(list->item(2)->text(), QStringLiteral("📁 F10"));
  // Unticking one leaves the other included.
  window_->flights_panel()->table()->item(1, 0)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(window_->flights_panel()->included_flights().size(), 1u);
  EXPECT_TRUE(list->item(3)->text().endsWith("(excluded)"));
  EXPECT_FALSE(list->item(1)->text().endsWith("(excluded)"));
  EXPECT_EQ(window_->status_label()->text(), QStringLiteral("1 flights · Ready"));
  // Removing and adding a folder again brings its flight back ticked.
  list->setCurrentRow(2);
  // Row 2 is the entry of "F10". Removing it must also drop the remembered exclusion, or the
  // flight would come back unticked.
  window_->folder_panel()->remove_selected();
  add_and_wait(p10);
  EXPECT_EQ(window_->flights_panel()->included_flights().size(), 2u);
}

TEST_F(Workflow, StartChecksRefuseWithTheirWarnings) {
  window_->process_panel()->run_button()->click();
  // The click has returned while the box is still open, so the warning must not block in exec().
  // Comparing the whole list also proves that there was just one message.
  EXPECT_EQ(take_messages(window_.get()),
            QStringList{QString::fromStdString(translator_.tr("val.no_flight_selected"))});
  EXPECT_FALSE(window_->job_running());
  EXPECT_TRUE(window_->process_panel()->run_button()->isEnabled());
  // A base placed at the Earth's centre is no coordinate.
  add_and_wait(survey_->root);
  auto* table = window_->bases_panel()->table();
  window_->bases_panel()->set_view(CoordView::Xyz);
  for (int c = 1; c <= 3; ++c) {
    table->editItem(table->item(0, c));
    auto* editor = table->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    // The old coordinate is selected so that the typed 0 replaces it rather than being added to
    // it.
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("0"));
    QTest::keyClick(editor, Qt::Key_Return);
    // The closed editor is deleted through the event queue. Without this step, the next findChild
    // could return the old editor instead of the one for the next column.
    test::drain_events();
  }
  window_->process_panel()->run_button()->click();
  const auto texts = take_messages(window_.get());
  ASSERT_EQ(texts.size(), 1);
  // Only the end of the message is compared; what stands before the colon is left open.
  EXPECT_TRUE(texts[0].endsWith(QString::fromStdString(": " + translator_.tr("val.no_base"))));
  EXPECT_FALSE(window_->job_running());
}

TEST_F(Workflow, LanguageSwitchesWhileIdleAndWhileRunning) {
  add_and_wait(survey_->root);
  translator_.set_language("tr");
  EXPECT_EQ(window_->windowTitle().toStdString(), translator_.tr("app.title"));
  EXPECT_EQ(window_->status_label()->text(), QStringLiteral("3 uçuş · Hazır"));
  // English is set again so that the switch during the run is a real change of language.
  translator_.set_language("en");
  set_output(tmp_ / "out");
  run_job([&] {
    // More than 100 of the bar's 1000 steps means the job is past a tenth, so the switch happens
    // in the middle of real work.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window_->process_panel()->progress_bar()->value() > 100; }, 300000));
    translator_.set_language("tr");
    EXPECT_EQ(window_->process_panel()->cancel_button()->text(), QStringLiteral("İptal"));
    // Rendering the texts again must not reset the running state and enable the start button.
    EXPECT_FALSE(window_->process_panel()->run_button()->isEnabled());
  });
  EXPECT_TRUE(window_->process_panel()->result_label()->text().startsWith("Tamamlandı"));
}

TEST_F(Workflow, DropsTakeFoldersAndRefuseFiles) {
  auto drag = [&](const fs::path& p) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(p.string()))});
    // The events are sent straight to the window, and the drop follows only an accepted enter, as
    // in a real drag. Both events keep just a pointer to mime, so it must outlive them.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &enter);
    if (enter.isAccepted()) {
      QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(window_.get(), &drop);
    }
    return enter.isAccepted();
  };
  EXPECT_FALSE(drag(survey_->flights[0].mrk));
  EXPECT_TRUE(window_->folder_panel()->folders().empty());
  EXPECT_TRUE(drag(survey_->root));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->pending_scans() == 0; }, 60000));
  EXPECT_EQ(window_->flights().size(), survey_->flights.size());
  // The same folder again: the duplicate hint, nothing else.
  EXPECT_TRUE(drag(survey_->root));
  // The drag itself is accepted because the path is a folder; the duplicate is turned away when it
  // is added.
  EXPECT_EQ(window_->folder_panel()->folders().size(), 1u);
  EXPECT_TRUE(window_->folder_panel()->hint()->isVisibleTo(window_.get()));
}

// A restored window opens inside the screen's free area with its frame, centred; on a large
// screen it keeps the size it would like.
TEST(WindowGeometry, FittedIntoTheScreensFreeArea) {
  struct Case {
    QRect available;
    QSize expected;
  };
  const Case cases[] = {
      {QRect(0, 0, 1366, 728), QSize(1350, 688)},   // 1366 x 768 with a 40-pixel taskbar
      {QRect(0, 32, 1366, 736), QSize(1350, 696)},  // a top panel instead
      {QRect(0, 0, 1920, 1040), QSize(1360, 860)},
      {QRect(1920, 0, 1280, 1024), QSize(1264, 860)},  // a second screen on the right
  };
  for (const auto& c : cases) {
    const QRect r = fitted_geometry(QSize(1360, 860), c.available);
    EXPECT_EQ(r.size(), c.expected) << c.available.width() << "x" << c.available.height();
    // The frame (a 32-pixel title bar above, 8-pixel borders) inside the free area too.
    const QRect framed = r.adjusted(-8, -32, 8, 8);
    EXPECT_TRUE(c.available.contains(framed)) << c.available.width() << "x" << c.available.height();
  }
}

}  // namespace
}  // namespace corvane::ui
