// The window on a small screen: at the client area a 1366 x 768 screen leaves (taskbar and title
// bar taken off), in both languages, empty, with the sample survey and after a job that leaves a
// photo untagged, every control gets at least the size it needs (nothing squeezed or cut), and
// the flight names and choice texts are shown whole where the width allows.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include "pipeline/worker.h"
#include "qt_app.h"
#include "selftest/sample_survey.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "window_helpers.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

// What a 1366 x 768 screen leaves for the window's contents: a 40-pixel taskbar and a title bar
// of about 30 pixels.
constexpr int SMALL_W = 1366;
constexpr int SMALL_H = 698;

// The visible controls of `root` that got less than the size they need, by class and text.
QStringList squeezed(QWidget* root) {
  QStringList out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root)) continue;
    // A table's column titles, each whole.
    if (auto* h = qobject_cast<QHeaderView*>(w); h && h->orientation() == Qt::Horizontal) {
      const auto* model = h->model();
      for (int i = 0; model && i < h->count(); ++i) {
        const QString title = model->headerData(i, Qt::Horizontal).toString();
        if (h->isSectionHidden(i) || title.isEmpty() || h->sectionSize(i) >= h->sectionSizeHint(i))
          continue;
        out << QStringLiteral("column \"%1\" %2 < %3")
                   .arg(title)
                   .arg(h->sectionSize(i))
                   .arg(h->sectionSizeHint(i));
      }
      continue;
    }
    QString text;
    if (auto* l = qobject_cast<QLabel*>(w))
      text = l->text();
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
      text = b->text();
    else if (auto* c = qobject_cast<QComboBox*>(w))
      text = c->currentText();
    else
      continue;
    if (text.isEmpty()) continue;
    const QSize need = w->minimumSizeHint();
    // A choice shows its current text whole only at its full size hint.
    const int need_w = qobject_cast<QComboBox*>(w) ? w->sizeHint().width() : need.width();
    if (w->width() < need_w || w->height() < need.height())
      out << QStringLiteral("%1 \"%2\" %3x%4 < %5x%6")
                 .arg(QString::fromLatin1(w->metaObject()->className()), text)
                 .arg(w->width())
                 .arg(w->height())
                 .arg(need_w)
                 .arg(need.height());
  }
  return out;
}

class WindowFit : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    pipeline::set_worker_executable(corvane::test::corvane_exe());
    dir_ = new corvane::test::TempDir();
    survey_ = new selftest::SampleSurvey(selftest::generate_sample_survey(dir_->path() / "Survey"));
    // One photo without a trigger: the job ends with reasons on the result line.
    std::ofstream(survey_->flights[0].folder / "DJI_9999_0001_V.JPG").close();
  }
  static void TearDownTestSuite() {
    delete survey_;
    delete dir_;
  }

  void check_fits(MainWindow& window, const char* when) {
    QCoreApplication::processEvents();
    const QSize min = window.minimumSizeHint().expandedTo(window.minimumSize());
    std::cout << "[ measure ] " << GetParam() << " " << when << ": minimum " << min.width() << "x"
              << min.height() << "\n";
    EXPECT_LE(min.width(), SMALL_W) << when;
    EXPECT_LE(min.height(), SMALL_H) << when;
    EXPECT_EQ(window.size(), QSize(SMALL_W, SMALL_H)) << when;
    const QStringList cut = squeezed(&window);
    EXPECT_TRUE(cut.isEmpty()) << when << ":\n" << cut.join(QLatin1Char('\n')).toStdString();
    // Each flight's name whole: its column is at least as wide as the names need.
    auto* table = window.flights_panel()->table();
    if (table->rowCount() > 0) {
      const auto* view = static_cast<const QAbstractItemView*>(table);
      EXPECT_GE(table->horizontalHeader()->sectionSize(0), view->sizeHintForColumn(0)) << when;
      // ... and every column, the state's included, in sight without scrolling.
      EXPECT_FALSE(table->horizontalScrollBar()->isVisible()) << when;
      const int last = FlightsPanel::COL_STATE;
      EXPECT_LE(table->columnViewportPosition(last) + table->columnWidth(last),
                table->viewport()->width())
          << when;
      // The state column holds each row's state whole, the longest ones a job leaves included.
      for (int row = 0; row < table->rowCount(); ++row)
        window.flights_panel()->set_state(row, window.flights_panel()->T("panel.state_not_run"));
      window.flights_panel()->set_state(0, window.flights_panel()->T("panel.state_failed"));
      window.flights_panel()->set_state(1, window.flights_panel()->T("panel.state_running"));
      QCoreApplication::processEvents();
      EXPECT_GE(table->columnWidth(last), view->sizeHintForColumn(last)) << when;
    }
  }

  static inline corvane::test::TempDir* dir_ = nullptr;
  static inline selftest::SampleSurvey* survey_ = nullptr;
};

TEST_P(WindowFit, EveryControlFitsTheClientAreaOfA1366x768Screen) {
  qApp->setStyleSheet(QString::fromStdString(stylesheet("dark")));
  corvane::test::TempDir tmp;
  i18n::Translator translator(GetParam());
  core::AppSettings settings = test::quiet_settings(GetParam());
  MainWindow window(settings, translator, tmp / "settings.json");
  window.set_opener([](const fs::path&) {});
  window.resize(SMALL_W, SMALL_H);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  check_fits(window, "empty");

  window.add_folder(QString::fromStdString(survey_->root.string()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.pending_scans() == 0; }, 60000));
  check_fits(window, "scanned");

  window.process_panel()->output_field()->setText(QString::fromStdString((tmp / "out").string()));
  window.process_panel()->run_button()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.job_running(); }, 300000));
  for (auto* box : window.findChildren<QMessageBox*>()) box->close();
  ASSERT_FALSE(window.process_panel()->result_label()->text().isEmpty());
  check_fits(window, "finished");

  // A job with many kinds of shortfall: its lines scroll rather than push the window off-screen.
  const QString shown = window.process_panel()->result_label()->text();
  QStringList many;
  for (int i = 0; i < 14; ++i) many << QStringLiteral("• line %1 of a long result").arg(i + 1);
  window.process_panel()->set_result(many.join(QLatin1Char('\n')), true);
  check_fits(window, "many result lines");
  window.process_panel()->set_result(shown, true);

  // The other language live: every text re-rendered still fits.
  translator.set_language(std::string(GetParam()) == "tr" ? "en" : "tr");
  check_fits(window, "switched");
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowFit, ::testing::Values("tr", "en"));

}  // namespace
}  // namespace corvane::ui
