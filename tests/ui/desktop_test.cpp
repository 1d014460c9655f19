// The window as a surveyor uses it, offscreen on the sample survey: every visible text of the
// English window and its dialogs is English; the coordinate view follows the language until the
// user picks one; the stage line names every stage; flight rows and the result line show what the
// job made, a shortfall as a warning with its reasons; removing the folder clears the results;
// the antenna height and the base's origin reach the job as batch mode would put them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <QAbstractButton>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QTableWidget>
#include <QTest>

#include "i18n/catalogue.h"
#include "pipeline/base_position.h"
#include "pipeline/worker.h"
#include "qt_app.h"
#include "selftest/sample_survey.h"
#include "support/test_support.h"
#include "ui/about_dialog.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"
#include "ui/theme.h"
#include "ui/update_controller.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

// Every text a user can see in `root` and its children: labels, buttons, combo entries, table
// and list cells and headers, field texts, tooltips and window titles.
QStringList visible_texts(QWidget* root) {
  QStringList out;
  auto add = [&](const QString& t) {
    if (!t.trimmed().isEmpty()) out << t;
  };
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  // findChildren returns the descendants without root itself, whose title and tooltip count too.
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    add(w->toolTip());
    // A title set on an embedded widget is not drawn as a window title, so it is left out.
    if (w->isWindow()) add(w->windowTitle());
    if (auto* l = qobject_cast<QLabel*>(w)) add(l->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) add(b->text());
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
      add(e->text());
      add(e->placeholderText());
    }
    // Every entry is read, not just the current one, because opening the list shows the others.
    if (auto* c = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < c->count(); ++i) {
        add(c->itemText(i));
        add(c->itemData(i, Qt::ToolTipRole).toString());
      }
    if (auto* t = qobject_cast<QTableWidget*>(w)) {
      // Header items and cells that were never set come back as null pointers, hence the checks in
      // these loops.
      for (int c = 0; c < t->columnCount(); ++c)
        if (auto* h = t->horizontalHeaderItem(c)) {
          add(h->text());
          add(h->toolTip());
        }
      for (int r = 0; r < t->rowCount(); ++r)
        for (int c = 0; c < t->columnCount(); ++c)
          if (auto* item = t->item(r, c)) {
            add(item->text());
            add(item->toolTip());
          }
    }
    if (auto* l = qobject_cast<QListWidget*>(w))
      for (int i = 0; i < l->count(); ++i) {
        add(l->item(i)->text());
        add(l->item(i)->toolTip());
      }
  }
  return out;
}

// Pieces of Turkish catalogue texts (between placeholders and line breaks, 5 characters or
// more) that the English texts do not share.
const std::vector<QString>& turkish_pieces() {
  // Built once on first use, because each scan compares its texts with the whole list.
  static const std::vector<QString> pieces = [] {
    std::vector<QString> out;
    const std::regex split(R"(\{[^}]*\}|\n)");
    for (const auto& row : i18n::STRINGS) {
      if (row.tr == row.en) continue;
      const std::string tr(row.tr), en(row.en);
      // The -1 makes the iterator return what lies between the matches. A row such as "Bitti: {n}
      // foto\nson" gives "Bitti:", "foto" and "son" after trimming, and only the first is long
      // enough to keep.
      for (std::sregex_token_iterator it(tr.begin(), tr.end(), split, -1), end; it != end; ++it) {
        const QString piece = QString::fromStdString(it->str()).trimmed();
        // The length counts QString characters, not UTF-8 bytes, so "ş" counts as one. The piece
        // is compared with the English text of its own row only.
        if (piece.size() >= 5 && en.find(piece.toStdString()) == std::string::npos)
          out.push_back(piece);
      }
    }
    return out;
  }();
  return pieces;
}

// Texts of `root` that hold Turkish: a piece of a Turkish catalogue text or a letter only Turkish
// uses. The language choice names Turkish in Turkish, as language choices do.
QStringList turkish_in(QWidget* root) {
  // The letters ç, ö and ü are not in this set, so a text whose only Turkish letters are those is
  // caught through the catalogue pieces alone.
  static const QRegularExpression letters(QStringLiteral("[ğĞıİşŞ]"));
  QStringList found;
  for (const QString& text : visible_texts(root)) {
    // Only this exact text is exempt; a longer text that contains the word is still checked.
    if (text == QStringLiteral("Türkçe")) continue;
    bool hit = text.contains(letters);
    for (const auto& piece : turkish_pieces())
      if (!hit && text.contains(piece)) hit = true;
    if (hit) found << text;
  }
  return found;
}

// Runs a real MainWindow against one sample survey generated for the whole suite. dir_ and survey_
// are shared, so a test that needs different files works on a copy; the settings, translator,
// temporary folder and window are new for each test. TearDown destroys the window before the
// members go, which matters because its opener captures this fixture and appends to opened_, a
// member that would otherwise be destroyed before window_.
class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set once, before any test can start a job, so that worker processes come from the built
    // corvane program.
    pipeline::set_worker_executable(corvane::test::corvane_exe());
    dir_ = new corvane::test::TempDir();
    survey_ = new selftest::SampleSurvey(selftest::generate_sample_survey(dir_->path() / "Survey"));
  }
  static void TearDownTestSuite() {
    // The survey's files lie inside dir_, so the folder is deleted last and takes them with it.
    delete survey_;
    delete dir_;
  }
  void SetUp() override {
    stylesheet("dark");
    // The settings must be filled in before open_window, which builds the window from them.
    settings_.systems = "G";
    settings_.ortho_preview = false;
    settings_.environment_data = false;
    settings_.telemetry_enabled = false;
    settings_.onboarding_done = true;
    open_window();
  }
  void TearDown() override {
    window_.reset();
    test::drain_events();
  }
  void open_window() {
    // Assigning the new window directly would construct it while the old one still existed. The
    // reset ends the old window first, as a restart would, for the test that opens a second one.
    window_.reset();
    window_ = std::make_unique<MainWindow>(settings_, translator_, tmp_ / "settings.json");
    // This opener only records the path, so the test launches no outside program.
    window_->set_opener([this](const fs::path& p) { opened_.push_back(p); });
    window_->show();
  }
  // Waits up to 60 seconds for the folder scans; qWaitFor keeps the event loop running meanwhile,
  // so queued results can arrive. A failed ASSERT leaves only this helper: the failure is
  // recorded, but the calling test carries on.
  void add_and_wait(const fs::path& folder) {
    ASSERT_TRUE(window_->add_folder(QString::fromStdString(folder.string())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->pending_scans() == 0; }, 60000));
  }
  void run_job() {
    window_->process_panel()->run_button()->click();
    // Allows five minutes. The wait also ends at once if no job is running after the click, so
    // callers have to check the results themselves.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->job_running(); }, 300000));
    // Message boxes parented to the window are closed here so that they do not stay open for the
    // rest of the test.
    for (auto* box : window_->findChildren<QMessageBox*>()) box->close();
    test::drain_events();
  }
  // Types `text` into a cell of the bases table and commits it.
  void type_into_base_cell(int column, const QString& text) {
    // Works on row 0, so a base must already be listed. The cell's editor exists only while the
    // cell is being edited and is a child of the table's viewport, which is why it is looked up
    // after editItem.
    auto* table = window_->bases_panel()->table();
    table->setCurrentCell(0, column);
    table->editItem(table->item(0, column));
    auto* editor = table->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    // Typed keys go in at the cursor; with everything selected they replace the old value instead
    // of adding to it.
    editor->selectAll();
    QTest::keyClicks(editor, text);
    // Return commits the editor's text to the cell, and the events are drained so that the panel's
    // reaction is finished before the caller looks.
    QTest::keyClick(editor, Qt::Key_Return);
    test::drain_events();
  }
  // Needs a base in row 0, as the item is used without a null check.
  QString base_cell(int column) const {
    return window_->bases_panel()->table()->item(0, column)->text();
  }
  QString state_of(int row) const {
    // A row that has no state item yet gives an empty string, which matches none of the expected
    // states.
    auto* item = window_->flights_panel()->table()->item(row, FlightsPanel::COL_STATE);
    return item ? item->text() : QString();
  }

  static inline corvane::test::TempDir* dir_ = nullptr;
  static inline selftest::SampleSurvey* survey_ = nullptr;
  corvane::test::TempDir tmp_;
  core::AppSettings settings_;
  i18n::Translator translator_{"en"};
  std::unique_ptr<MainWindow> window_;
  std::vector<fs::path> opened_;
};

// Scans the window each time it has gained new text: empty, with the survey loaded, in each
// coordinate view and after a job. The dialogs follow, and last comes a Turkish pass showing that
// the empty results above were not due to a scan that finds nothing.
TEST_F(Desktop, TheEnglishWindowAndItsDialogsShowNoTurkish) {
  EXPECT_EQ(turkish_in(window_.get()), QStringList());
  add_and_wait(survey_->root);
  // The base's own average is part of what the table shows.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window_->bases_panel()->own_position_known(path_key(survey_->base_obs)); },
      60000));
  // Every coordinate view, the summary's words included.
  for (const auto view : COORD_VIEWS) {
    window_->bases_panel()->set_view(view);
    EXPECT_EQ(turkish_in(window_.get()), QStringList()) << coord_view_code(view);
  }
  window_->process_panel()->output_field()->setText(
      QString::fromStdString((tmp_ / "out").string()));
  run_job();
  EXPECT_EQ(turkish_in(window_.get()), QStringList());

  // The dialog gets a settings file of its own, so anything it saves stays apart from the window's
  // file.
  SettingsDialog settings(settings_, translator_, nullptr, tmp_ / "dialog.json");
  EXPECT_EQ(turkish_in(&settings), QStringList());
  // The theme names among them, in the language of the window.
  EXPECT_EQ(settings.theme_choice()->itemText(0), QStringLiteral("Talvik Night"));
  // The dialog is already open here, so its entries must be reworded in place when the translator
  // changes.
  translator_.set_language("tr");
  EXPECT_EQ(settings.theme_choice()->itemText(0), QStringLiteral("Talvik Gece"));
  // Back to English before the about dialog is built and scanned.
  translator_.set_language("en");

  UpdateController controller(settings_, translator_, nullptr);
  AboutDialog about(controller);
  EXPECT_EQ(turkish_in(&about), QStringList());

  // The scan does see Turkish where it is meant to be.
  translator_.set_language("tr");
  EXPECT_FALSE(turkish_in(window_.get()).isEmpty());
  EXPECT_FALSE(turkish_in(&settings).isEmpty());
}

TEST_F(Desktop, TheCoordinateViewFollowsTheLanguageUntilTheUserPicksOne) {
  EXPECT_EQ(window_->bases_panel()->view(), CoordView::Dms);
  translator_.set_language("tr");
  EXPECT_EQ(window_->bases_panel()->view(), CoordView::Itrf);
  translator_.set_language("en");
  EXPECT_EQ(window_->bases_panel()->view(), CoordView::Dms);
  // The switches above changed the view shown but must not store it as a choice: an empty
  // coord_view is the state in which the user has picked nothing.
  EXPECT_TRUE(settings_.coord_view.empty());

  // The user's pick is stored, kept across language switches and restored by the next window.
  window_->bases_panel()->view_choice()->setCurrentIndex(3);
  EXPECT_EQ(window_->bases_panel()->view(), CoordView::Xyz);
  // Reading the file back shows that the pick was saved at once, without waiting for the window to
  // close.
  EXPECT_EQ(core::AppSettings::load(tmp_ / "settings.json").coord_view, "xyz");
  translator_.set_language("tr");
  EXPECT_EQ(window_->bases_panel()->view(), CoordView::Xyz);
  // Loading from disk, instead of reusing the settings in memory, makes the second window depend
  // on what was actually saved.
  settings_ = core::AppSettings::load(tmp_ / "settings.json");
  open_window();
  EXPECT_EQ(window_->bases_panel()->view(), CoordView::Xyz);
  // The translator is still set to Turkish, so the restored entry carries its Turkish name.
  EXPECT_EQ(window_->bases_panel()->view_choice()->currentText(),
            QStringLiteral("Kartezyen (XYZ)"));
}

TEST_F(Desktop, TheStageLineNamesEveryStage) {
  struct Case {
    nlohmann::json info;
    const char* line;
  };
  // Each info object takes the place of a progress report, so no job has to run. Within "report"
  // the step picks the wording: "env" and "preview" have lines of their own, while "html" and a
  // missing step share the general one.
  const std::vector<Case> cases = {
      {{{"stage", "nav"}}, "Sorting files (reading RINEX, orbit and correction records)…"},
      {{{"stage", "ppk"}, {"flight", "F1"}}, "Solving PPK — F1"},
      {{{"stage", "screen"}, {"flight", "F1"}, {"done", 3}, {"total", 9}},
       "Screening photos… 3/9 — F1"},
      {{{"stage", "tag"}, {"flight", "F1"}, {"done", 9}, {"total", 9}}, "Tagging… 9/9 — F1"},
      {{{"stage", "lidar"}, {"flight", "F1"}}, "Correcting the LiDAR trajectory — F1"},
      {{{"stage", "finish"}, {"flight", "F1"}}, "Writing the flight's results — F1"},
      {{{"stage", "report"}, {"step", "env"}}, "Fetching environment data (Kp index, weather)…"},
      {{{"stage", "report"}, {"step", "preview"}, {"done", 4}, {"total", 35}},
       "Building the orthomosaic preview… 4/35"},
      {{{"stage", "report"}}, "Writing the report…"},
      {{{"stage", "report"}, {"step", "html"}}, "Writing the report…"},
      {{{"stage", "telemetri"}, {"step", "record"}}, "Writing the job record…"},
      {{{"stage", "kml"}}, "Writing the KML coverage file…"},
      {{{"stage", "done"}}, "Finished"},
  };
  for (const auto& c : cases) {
    // The fraction stays at 0.5 throughout because only the text is compared.
    window_->show_progress(0.5, c.info);
    // All cases run in one loop, so the JSON in the message tells which of them failed.
    EXPECT_EQ(window_->process_panel()->stage_label()->text().toStdString(), c.line)
        << c.info.dump();
  }
}

TEST_F(Desktop, AFinishedJobShowsEachFlightAndTheRemovedFolderTakesItsResults) {
  add_and_wait(survey_->root);
  window_->process_panel()->output_field()->setText(
      QString::fromStdString((tmp_ / "out").string()));
  run_job();
  auto* panel = window_->process_panel();
  EXPECT_EQ(panel->stage_label()->text(), QStringLiteral("Finished"));
  EXPECT_TRUE(panel->result_label()->text().startsWith(QStringLiteral("Done: ")));
  // The label's object name is what distinguishes a warning from an ordinary result; the test for
  // untagged photos expects the opposite here.
  EXPECT_NE(panel->result_label()->objectName(), QStringLiteral("warning"));
  // Relies on the table listing the flights in the same order as the survey does.
  for (int row = 0; row < static_cast<int>(survey_->flights.size()); ++row) {
    const auto n = survey_->flights[static_cast<std::size_t>(row)].photos.size();
    // A single arg call replaces both %1 markers, so a flight of 12 photos must read "✓ 12/12".
    EXPECT_EQ(state_of(row), QStringLiteral("✓ %1/%1").arg(n));
  }

  // A language switch renders the result again.
  translator_.set_language("tr");
  EXPECT_EQ(panel->stage_label()->text(), QStringLiteral("Bitti"));
  EXPECT_TRUE(panel->result_label()->text().startsWith(QStringLiteral("Tamamlandı: ")));
  translator_.set_language("en");

  // remove_selected works on the selection, so the row has to be made current first.
  window_->folder_panel()->list()->setCurrentRow(0);
  window_->folder_panel()->remove_selected();
  // The survey was the only folder, so removing it must bring back the state before any job: no
  // stored result, an empty result line, bars at zero and no report to open.
  EXPECT_FALSE(window_->last_result().has_value());
  EXPECT_TRUE(panel->result_label()->text().isEmpty());
  EXPECT_EQ(panel->stage_label()->text(), QStringLiteral("Waiting to process"));
  EXPECT_EQ(panel->progress_bar()->value(), 0);
  EXPECT_EQ(panel->status_bars()->bar(0)->value(), 0);
  EXPECT_FALSE(panel->report_button()->isEnabled());
}

TEST_F(Desktop, UntaggedPhotosAreAWarningWithTheirReasons) {
  // A copy of the survey whose first flight holds one empty photo file.
  const fs::path copy = tmp_ / "Copy";
  // The original survey serves the whole suite, so the faulty file goes into a copy.
  fs::copy(survey_->root, copy, fs::copy_options::recursive);
  const auto& first = survey_->flights[0];
  // Carries the flight's path below the survey root over to the copy, so the flight folder keeps
  // its place in the tree.
  const fs::path flight = copy / fs::relative(first.folder, survey_->root);
  // Opening the stream creates the file, and closing it without writing leaves it at zero bytes.
  std::ofstream(flight / "DJI_9999_0001_V.JPG").close();
  add_and_wait(copy);
  window_->process_panel()->output_field()->setText(
      QString::fromStdString((tmp_ / "out").string()));
  run_job();
  auto* panel = window_->process_panel();
  const QString result = panel->result_label()->text();
  // The empty file is the only photo expected to fail, so the total is the tagged count plus one:
  // 40 tagged photos must read "40 of 41".
  EXPECT_TRUE(result.startsWith(QStringLiteral("⚠ Incomplete: %1 of %2 photos tagged")
                                    .arg(window_->last_result()->tags->tagged.size())
                                    .arg(window_->last_result()->tags->tagged.size() + 1)))
      << result.toStdString();
  EXPECT_TRUE(result.contains(QStringLiteral("1 photo(s) not tagged: zero-byte")))
      << result.toStdString();
  EXPECT_FALSE(result.contains(QStringLiteral("Done:")));
  EXPECT_EQ(panel->result_label()->objectName(), QStringLiteral("warning"));
  EXPECT_EQ(panel->stage_label()->text(), QStringLiteral("⚠ Finished, but incomplete"));
  // The result line counts the whole job, but a row counts its own flight. If the first flight has
  // 20 good photos it must read "⚠ 20/21", while the second stays complete.
  EXPECT_EQ(state_of(0),
            QStringLiteral("⚠ %1/%2").arg(first.photos.size()).arg(first.photos.size() + 1));
  EXPECT_EQ(state_of(1), QStringLiteral("✓ %1/%1").arg(survey_->flights[1].photos.size()));
}

// Follows one base through the table, the job built from it and the finished report, first with
// the header's position untouched and then with a typed antenna height. The batch mode conversion
// supplies the expected antenna position.
TEST_F(Desktop, TheAntennaHeightReachesTheJobAsBatchModePutsIt) {
  add_and_wait(survey_->root);
  // Untouched, the header's position is used as written and says it is not surveyed.
  EXPECT_FALSE(window_->bases_panel()->table()->item(0, 0)->icon().isNull());
  EXPECT_EQ(base_cell(BasesPanel::COL_ANTENNA), QStringLiteral("0.000"));
  // The file's own average may arrive after the scan has ended, and the end of the origin text
  // checked below depends on it.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window_->bases_panel()->own_position_known(path_key(survey_->base_obs)); },
      60000));
  const QString origin = window_->bases_panel()->origin_label()->text();
  EXPECT_TRUE(origin.startsWith(QString::fromStdString(survey_->base_obs.filename().string()) +
                                QStringLiteral(": ⚠ Header, not surveyed · ")));
  // The distance and the epoch count come from the data, so they are matched by pattern; the final
  // $ requires this part to close the text.
  EXPECT_TRUE(origin.contains(QRegularExpression(
      QStringLiteral(R"(· \d+\.\d m from the file's own single-point average \(\d+ epochs\)$)"))))
      << origin.toStdString();
  {
    // build_job returns the job without starting it, so its flight specs can be checked directly.
    const auto job = window_->build_job();
    ASSERT_TRUE(job.has_value());
    for (const auto& spec : job->flights) {
      // Without a measured height the spec names the header as its source and carries no separate
      // mark.
      EXPECT_EQ(spec.base_source, pipeline::BaseSource::Header);
      EXPECT_FALSE(spec.base_mark_ecef.has_value());
      EXPECT_LT((spec.base_marker_ecef - survey_->scenario.base_pos).norm(), 0.01);
    }
  }

  // A measured height: the shown position becomes the mark, the antenna 1.8 m above it.
  type_into_base_cell(BasesPanel::COL_ANTENNA, QStringLiteral("1,8"));
  // A decimal comma is accepted, and the cell is rewritten with a point and three decimals.
  EXPECT_EQ(base_cell(BasesPanel::COL_ANTENNA), QStringLiteral("1.800"));
  // Out of batch mode's range: refused, the height stays.
  type_into_base_cell(BasesPanel::COL_ANTENNA, QStringLiteral("150"));
  EXPECT_EQ(base_cell(BasesPanel::COL_ANTENNA), QStringLiteral("1.800"));
  const auto base = window_->flights_panel()->assigned_base(0);
  ASSERT_TRUE(base.has_value());
  const core::Vec3 mark = window_->bases_panel()->marker_and_antenna(*base).first;
  // Entering a height must not move the position shown: it is now taken as the mark, still within
  // 1 cm of the scenario's base.
  EXPECT_LT((mark - survey_->scenario.base_pos).norm(), 0.01);
  const auto batch = pipeline::from_user({mark, 1.8});
  const auto job = window_->build_job();
  ASSERT_TRUE(job.has_value());
  // Comparing the counts first keeps the loop below from passing on an empty list without checking
  // anything.
  ASSERT_EQ(job->flights.size(), survey_->flights.size());
  for (const auto& spec : job->flights) {
    EXPECT_EQ(spec.base_source, pipeline::BaseSource::User);
    ASSERT_TRUE(spec.base_mark_ecef.has_value());
    // The mark must pass through unchanged, so it is compared exactly; the antenna position is
    // computed, so the next checks allow for rounding.
    EXPECT_EQ(*spec.base_mark_ecef, mark);
    EXPECT_NEAR((spec.base_marker_ecef - batch.antenna_ecef).norm(), 0.0, 1e-9);
    // Despite its name, base_marker_ecef holds the antenna position here, 1.8 m from the point in
    // base_mark_ecef. The other two offsets are zero, so the distance equals the height.
    EXPECT_NEAR((spec.base_marker_ecef - mark).norm(), 1.8, 1e-6);
    EXPECT_EQ(spec.base_antenna_hen, (std::array<double, 3>{1.8, 0.0, 0.0}));
  }

  // The report's base block shows it.
  window_->process_panel()->output_field()->setText(
      QString::fromStdString((tmp_ / "out").string()));
  run_job();
  // Both the result and its report path are optional, and both are dereferenced below.
  ASSERT_TRUE(window_->last_result() && window_->last_result()->report_html);
  std::ifstream in(*window_->last_result()->report_html);
  // The parentheses around the first iterator keep this line from being read as a function
  // declaration.
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The report prints the height with four decimals, where the table shows three.
  EXPECT_NE(html.find("antenna height 1.8000 m"), std::string::npos);
  EXPECT_NE(html.find("Position: given by the user"), std::string::npos);
}

}  // namespace
}  // namespace corvane::ui
