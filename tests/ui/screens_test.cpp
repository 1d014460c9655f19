// Pictures of the window and its panels in both themes and both languages, for looking at by
// eye. Runs only when CORVANE_SCREENS_DIR names a folder to write them to (under Xvfb).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTest>

#include "pipeline/worker.h"
#include "qt_app.h"
#include "selftest/sample_survey.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/qt_translations.h"
#include "ui/settings_dialog.h"
#include "ui/theme.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

// Takes real windows through a whole job and saves a PNG at each stage: empty, scanned, running,
// finished, then the settings dialog. One generated survey serves all passes, while each pass has
// its own translator, settings, window and output folder. The assertions check only that a stage
// was reached and its picture saved, not how it looks. A second, shorter loop repeats the job on a
// copy of the survey with an extra empty photo. The worker executable has to be set before the
// first job starts.
TEST(Screens, WindowAndPanelsInBothThemesAndLanguages) {
  const char* dir = std::getenv("CORVANE_SCREENS_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "set CORVANE_SCREENS_DIR to write the screenshots";
  const fs::path out(dir);
  fs::create_directories(out);
  pipeline::set_worker_executable(corvane::test::corvane_exe());
  corvane::test::TempDir tmp;
  const auto survey = selftest::generate_sample_survey(tmp / "Survey");

  // Pending events run first so that the grab shows the latest texts and layout. A failed ASSERT
  // inside the lambda leaves only the lambda: the test is marked failed, but the remaining
  // pictures are still taken.
  auto save = [&](QWidget* w, const std::string& name) {
    QCoreApplication::processEvents();
    ASSERT_TRUE(w->grab().save(QString::fromStdString((out / (name + ".png")).string())));
  };
  // A desktop screen of each common size, both themes and both languages, each with a job: the
  // whole screen, and the client area a maximised window gets on it (a 40-pixel taskbar and a
  // 30-pixel title bar taken off).
  const std::vector<std::pair<int, int>> sizes = {
      {1366, 768}, {1366, 698}, {1920, 1080}, {1920, 1010}};
  for (const auto& [width, height] : sizes)
    for (const char* theme : {"dark", "light"})
      for (const char* lang : {"tr", "en"}) {
        // Goes into each picture's name, for example window_empty_1366x768_dark_tr.png, so that no
        // pass overwrites another's files.
        const std::string tag =
            std::to_string(width) + "x" + std::to_string(height) + "_" + theme + "_" + lang;
        // The sheet belongs to the application, so it also styles the dialogs opened later in this
        // pass.
        qApp->setStyleSheet(QString::fromStdString(stylesheet(theme)));
        i18n::Translator translator(lang);
        // Qt's own dialogs and buttons in the window's language, as the desktop start sets up.
        QtTranslations qt_texts(translator);
        core::AppSettings settings;
        settings.language = lang;
        settings.theme = theme;
        settings.systems = "G";
        settings.ortho_preview = false;
        settings.environment_data = false;
        settings.telemetry_enabled = false;
        MainWindow window(settings, translator, tmp / "settings.json");
        // Does nothing with the path it is given, so the end of a job opens no other program over
        // the screen.
        window.set_opener([](const fs::path&) {});
        window.resize(width, height);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        save(&window, "window_empty_" + tag);
        window.add_folder(QString::fromStdString(survey.root.string()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.pending_scans() == 0; }, 60000));
        // The base's own position is waited for separately, since no pending scans does not by
        // itself mean that it is known.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window.bases_panel()->own_position_known(path_key(survey.base_obs)); },
            60000));
        QTest::qWait(100);
        save(&window, "window_scanned_" + tag);
        // A separate output folder for each pass keeps one job's results out of the next.
        window.process_panel()->output_field()->setText(
            QString::fromStdString((tmp / ("out_" + tag)).string()));
        window.process_panel()->run_button()->click();
        // Waits until the bar has passed 300, so that the picture shows a job well under way and
        // not its first moment.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window.process_panel()->progress_bar()->value() > 300; }, 300000));
        save(&window, "window_running_" + tag);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.job_running(); }, 300000));
        QTest::qWait(100);
        // Closes the messages left by the job's end before the next dialog is opened.
        for (auto* box : window.findChildren<QMessageBox*>()) box->close();
        save(&window, "window_finished_" + tag);
        // The dialog is given a settings file of its own, apart from the window's settings.json.
        SettingsDialog dialog(settings, translator, &window, tmp / "dialog.json");
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        save(&dialog, "settings_" + tag);
        // These dialogs do not take their size from the window, so one screen size is enough: four
        // sets of pictures, not sixteen.
        if (width == 1366 && height == 768) {
          // Qt's own file dialog and a message box's buttons.
          QFileDialog files(&window, QStringLiteral("Corvane"));
          // A native dialog is not drawn by Qt, so grab() could not picture it and Qt's translated
          // texts would not appear in it.
          files.setOption(QFileDialog::DontUseNativeDialog);
          files.setDirectory(QString::fromStdString(survey.root.string()));
          files.resize(900, 560);
          files.show();
          ASSERT_TRUE(QTest::qWaitForWindowExposed(&files));
          // QFileDialog reads the folder in the background; the wait gives its entries time to
          // arrive.
          QTest::qWait(200);
          save(&files, "file_dialog_" + tag);
          files.close();
          QMessageBox box(QMessageBox::Warning, QStringLiteral("Corvane"),
                          QString::fromStdString(translator.tr("val.no_flight_selected")),
                          QMessageBox::Ok | QMessageBox::Cancel, &window);
          // show() returns at once, where exec() would block here until someone pressed a button.
          box.show();
          ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
          save(&box, "message_box_" + tag);
          box.close();
        }
      }

  // A job that leaves a photo untagged, as the user sees its end.
  const fs::path copy = tmp / "Incomplete";
  fs::copy(survey.root, copy, fs::copy_options::recursive);
  // relative() gives the first flight's place under the survey root, so the empty photo lands in
  // the same flight of the copy and the original survey stays as it was.
  std::ofstream(copy / fs::relative(survey.flights[0].folder, survey.root) / "DJI_9999_0001_V.JPG")
      .close();
  for (const char* lang : {"tr", "en"}) {
    qApp->setStyleSheet(QString::fromStdString(stylesheet("dark")));
    i18n::Translator translator(lang);
    core::AppSettings settings;
    settings.systems = "G";
    settings.ortho_preview = false;
    settings.environment_data = false;
    settings.telemetry_enabled = false;
    MainWindow window(settings, translator, tmp / "settings.json");
    window.set_opener([](const fs::path&) {});
    window.resize(1366, 768);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.add_folder(QString::fromStdString(copy.string()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.pending_scans() == 0; }, 60000));
    // The language is in the folder name because both passes process the same copy.
    window.process_panel()->output_field()->setText(
        QString::fromStdString((tmp / (std::string("out_incomplete_") + lang)).string()));
    window.process_panel()->run_button()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.job_running(); }, 300000));
    QTest::qWait(100);
    for (auto* box : window.findChildren<QMessageBox*>()) box->close();
    save(&window, std::string("window_incomplete_1366x768_dark_") + lang);
  }
}

}  // namespace
}  // namespace corvane::ui
