// How far the window trails a job of many flights solved side by side: from the report file's
// last write to the window's end of the job, and the longest pause of the UI thread. A
// measurement, not a check: runs only when CORVANE_MEASURE_FLIGHTS names how many copies of the
// sample survey (three flights each) the job gets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <QMessageBox>
#include <QTest>

#include "pipeline/worker.h"
#include "qt_app.h"
#include "selftest/sample_survey.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "window_helpers.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

TEST(ProgressLag, ManyFlightsSideBySide) {
  const char* copies_env = std::getenv("CORVANE_MEASURE_FLIGHTS");
  if (!copies_env || std::atoi(copies_env) <= 0)
    GTEST_SKIP() << "set CORVANE_MEASURE_FLIGHTS to the number of survey copies";
  const int copies = std::atoi(copies_env);
  pipeline::set_worker_executable(corvane::test::corvane_exe());
  corvane::test::TempDir tmp;
  const auto survey = selftest::generate_sample_survey(tmp / "one");
  const fs::path root = tmp / "Many";
  fs::create_directories(root);
  for (int i = 0; i < copies; ++i)
    fs::copy(survey.root, root / ("copy_" + std::to_string(i)), fs::copy_options::recursive);

  i18n::Translator translator("en");
  core::AppSettings settings = test::quiet_settings();
  MainWindow window(settings, translator, tmp / "settings.json");
  window.set_opener([](const fs::path&) {});
  window.show();
  window.add_folder(QString::fromStdString(root.string()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.pending_scans() == 0; }, 120000));
  window.process_panel()->output_field()->setText(QString::fromStdString((tmp / "out").string()));

  test::PauseProbe probe;
  std::optional<fs::file_time_type> ended_at;
  QObject::connect(&window, &MainWindow::job_ended,
                   [&] { ended_at = fs::file_time_type::clock::now(); });
  probe.start();
  window.process_panel()->run_button()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended_at.has_value(); }, 1200000));
  probe.stop();
  for (auto* box : window.findChildren<QMessageBox*>()) box->close();
  ASSERT_TRUE(window.last_result() && window.last_result()->report_html);
  const auto written = fs::last_write_time(*window.last_result()->report_html);
  const double lag_s = std::chrono::duration<double>(*ended_at - written).count();
  std::cout << "[ measure ] " << window.flights().size() << " flights, job " << probe.elapsed_ms()
            << " ms: the window ended the job " << lag_s
            << " s after the report was written; longest UI pause " << probe.longest_ms()
            << " ms\n";
}

}  // namespace
}  // namespace corvane::ui
