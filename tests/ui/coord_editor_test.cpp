// Base coordinates in four views, and their cell editor: typing previews, Enter or focus out
// stores, Escape restores, and the TM3 zone of an edit stays the one it started in.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "core/tm3.h"
#include "qt_app.h"
#include "ui/coord_editor.h"
#include "ui/panels.h"
#include "ui_fixtures.h"

namespace corvane::ui {
namespace {

// Tests text parsing and view conversion as plain functions first, then drives the bases table
// with synthetic key presses in a shown window. The fixture fills a panel with one base; a test
// opens a cell's line edit, types, ends the edit and compares the stored marker, the summary cell
// or the number of change signals. Expected positions come from the same conversion functions, so
// the panel tests are about when a value is stored and in which zone it is read.
constexpr double DEG = std::numbers::pi / 180.0;

// The whole text has to be a number. A decimal comma counts as a point and a leading point is
// accepted, but a trailing point or any rest refuses the text.
TEST(CoordText, ParsesWholeNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // The limit on length shows in the integer digits: the seven of 4404218.301 pass, the eleven of
  // 12345678901 do not.
  const Case cases[] = {{"4404218.301", 4404218.301},
                        {"-12,5", -12.5},
                        {"0", 0.0},
                        {".5", 0.5},
                        {"-", std::nullopt},
                        {"", std::nullopt},
                        {"12.", std::nullopt},
                        {"1a", std::nullopt},
                        {"12345678901", std::nullopt},
                        {"1.2.3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_coord_text(c.text), c.value) << c.text;
}

TEST(CoordViews, EditingAViewNeverChangesTheOtherCoordinates) {
  const core::Vec3 p = test::ecef_of(39.9, 32.8, 950.0);
  for (const auto view : COORD_VIEWS) {
    // Worked out once and used for both directions: an easting means nothing without the zone it
    // was read in.
    const double zone = zone_of(p);
    const auto v = view_values(p, view, zone);
    // Writing back a column's own value keeps the position (round trip well under a mm).
    for (int c = 1; c <= 3; ++c)
      EXPECT_LT((apply_edit(p, view, c, v[static_cast<std::size_t>(c - 1)], zone) - p).norm(), 1e-4)
          << coord_view_code(view) << " column " << c;
  }
  // Longitude 32.8° lies between 31.5° and 34.5°, the zone around 33°. The zero vector has no
  // longitude of its own and gets 33 as well.
  EXPECT_EQ(zone_of(p), 33.0);
  EXPECT_EQ(zone_of(core::Vec3::Zero()), 33.0);
}

// The zero vector stands for "no position": it must not be converted as if it were a real point.
TEST(CoordViews, NoPositionShowsZerosAndADash) {
  for (const auto view : COORD_VIEWS) {
    const auto texts = column_texts(core::Vec3::Zero(), view);
    for (const auto& t : texts) EXPECT_EQ(t, "0.000");
    EXPECT_EQ(summary_text(core::Vec3::Zero(), view, nullptr, {}), "—");
  }
}

// The bases panel in a shown window, with one base of a known position.
class CoordEditing : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ = test::ecef_of(39.0, 34.45, 1000.0);  // zone 33, 5 km from the 34.5° boundary
    panel_ = std::make_unique<BasesPanel>(translator_, nullptr, nullptr);
    // Owned by the panel as its child, so the raw pointer is valid just as long as the current
    // panel.
    other_ = new QLineEdit(panel_.get());  // somewhere for the focus to go
    panel_->populate({test::base_file("/survey/A/BASE.obs", start_)});
    panel_->resize(900, 400);
    panel_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel_.get()));
    // Made after the filling, so the count covers only what the edits emit.
    spy_ = std::make_unique<QSignalSpy>(panel_.get(), &BasesPanel::coordinates_changed);
  }

  // Works on row 0. The open editor is a child of the table's viewport; null means the cell did
  // not open, so callers assert on it. Selecting all makes the first key replace the old text
  // instead of adding to it.
  QLineEdit* open_editor(int column) {
    auto* table = panel_->table();
    table->setCurrentCell(0, column);
    table->editItem(table->item(0, column));
    auto* editor = table->viewport()->findChild<QLineEdit*>();
    if (editor) editor->selectAll();
    return editor;
  }
  core::Vec3 stored() const { return panel_->marker_and_antenna(base()).first; }
  // Names the same path as the row from SetUp but not its position, so a match with start_ has to
  // come from what the panel holds.
  static ingest::ScannedFile base() { return test::base_file("/survey/A/BASE.obs", {}); }
  QString summary() const { return panel_->table()->item(0, BasesPanel::COL_SUMMARY)->text(); }

  // Members are destroyed in reverse order: the spy first, then the panel with its child field,
  // and the translator it was given after both.
  i18n::Translator translator_{"en"};
  core::Vec3 start_;
  std::unique_ptr<BasesPanel> panel_;
  QLineEdit* other_ = nullptr;
  std::unique_ptr<QSignalSpy> spy_;
};

enum class End { Enter, Escape, FocusOut };

TEST_F(CoordEditing, KeystrokesPreviewAndOnlyTheCommitStores) {
  // In the TM3 view, column 2 is the easting; 630000 lies east of 34.5°, in the 36° zone.
  struct Case {
    const char* name;
    CoordView view;
    int column;
    const char* typed;
    End end;
    bool stores;
  };
  const Case cases[] = {
      {"northing, Enter", CoordView::Itrf, 1, "4404218.301", End::Enter, true},
      {"easting across the zone boundary, Enter", CoordView::Itrf, 2, "630000", End::Enter, true},
      {"height, focus out", CoordView::Itrf, 3, "1234.5", End::FocusOut, true},
      {"latitude, Escape", CoordView::Deg, 1, "40.25", End::Escape, false},
      {"X, Escape", CoordView::Xyz, 1, "4000000", End::Escape, false},
      {"a lone minus, Enter", CoordView::Itrf, 1, "-", End::Enter, false},
      {"letters are refused as typed", CoordView::Xyz, 3, "12a3", End::Enter, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One test runs all cases, so each one builds a new panel and spy; otherwise an earlier commit
    // would shift the start position and the signal count.
    SetUp();
    panel_->set_view(c.view);
    const QString before = summary();
    auto* editor = open_editor(c.column);
    ASSERT_NE(editor, nullptr);
    QString expected_text;
    for (const char* ch = c.typed; *ch; ++ch) {
      QTest::keyClick(editor, *ch);
      // The key was sent but is left out of the expected text, so the next key's check proves it
      // left no trace: "12a3" must read "123" after the 3.
      if (std::isalpha(static_cast<unsigned char>(*ch))) continue;  // refused by the editor
      expected_text += QLatin1Char(*ch);
      // The text is exactly what was typed; nothing is stored while typing.
      EXPECT_EQ(editor->text(), expected_text);
      EXPECT_EQ(stored(), start_);
      EXPECT_EQ(spy_->count(), 0);
      if (c.view == CoordView::Itrf) {
        EXPECT_TRUE(summary().contains(QStringLiteral("=33°"))) << summary().toStdString();
      }
    }
    // Empty for the lone minus. The cases that store all have texts that parse, which the
    // dereference of the value below relies on.
    const auto value = parse_coord_text(expected_text.toStdString());
    // The TM3 summary shows no height; every other typed value shows in it.
    const bool shown = !(c.view == CoordView::Itrf && c.column == 3);
    if (value && shown) {
      EXPECT_NE(summary(), before) << summary().toStdString();
    }
    switch (c.end) {
      case End::Enter:
        QTest::keyClick(editor, Qt::Key_Return);
        test::drain_events();
        break;
      case End::Escape:
        QTest::keyClick(editor, Qt::Key_Escape);
        break;
      case End::FocusOut:
        // Focus moves only within an active window, so the window is activated before the other
        // field asks for it.
        panel_->activateWindow();
        other_->setFocus();
        QApplication::processEvents();
        break;
    }
    // The view closes its editor through a queued call.
    test::drain_events();
    EXPECT_EQ(panel_->table()->viewport()->findChild<QLineEdit*>(), nullptr) << "editor open";
    if (c.stores) {
      // Zone 33 is the one start_ lies in, and it holds for the easting that ends up beyond 34.5°
      // too.
      const core::Vec3 want = apply_edit(start_, c.view, c.column, *value, 33.0);
      EXPECT_LT((stored() - want).norm(), 1e-6);
      // One signal per edit, even though the editor also closes after the Enter.
      EXPECT_EQ(spy_->count(), 1);
    } else {
      EXPECT_EQ(stored(), start_);
      EXPECT_EQ(spy_->count(), 0);
      EXPECT_EQ(summary(), before);
    }
  }
}

TEST_F(CoordEditing, AnEastingPastTheBoundaryIsPlacedInTheStartingZone) {
  panel_->set_view(CoordView::Itrf);
  // Read before the edit: changing the easting must keep this northing.
  const double northing = view_values(start_, CoordView::Itrf, 33.0)[0];
  auto* editor = open_editor(2);
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor, QStringLiteral("630000"));
  QTest::keyClick(editor, Qt::Key_Return);
  test::drain_events();
  const auto [lat, lon] = core::tm3_to_geodetic(630000.0, northing, 33.0);
  const auto g = core::ecef_to_geodetic(stored());
  // In radians, 1e-10 is about 0.6 mm on the ground.
  EXPECT_NEAR(g.lat, lat, 1e-10);
  EXPECT_NEAR(g.lon, lon, 1e-10);
  EXPECT_GT(g.lon_deg(), 34.5);
  // Once stored, the display follows the position into its own zone.
  EXPECT_TRUE(summary().contains(QStringLiteral("=36°"))) << summary().toStdString();
}

TEST_F(CoordEditing, ABaseWithoutPositionIsPlacedInThe33Zone) {
  panel_->populate({test::base_file("/survey/B/NOPOS.obs", core::Vec3::Zero())});
  panel_->set_view(CoordView::Itrf);
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(panel_->table()->item(0, c)->text(), "0.000");
  EXPECT_EQ(summary(), QStringLiteral("—"));
  auto* editor = open_editor(1);
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor, QStringLiteral("4400000"));
  QTest::keyClick(editor, Qt::Key_Return);
  test::drain_events();
  const auto marker = panel_->marker_and_antenna(test::base_file("/survey/B/NOPOS.obs", {})).first;
  // Only the northing was typed; the easting counts as the 0 its cell showed.
  const auto [lat, lon] = core::tm3_to_geodetic(0.0, 4400000.0, 33.0);
  EXPECT_NEAR(core::ecef_to_geodetic(marker).lon, lon, 1e-10);
  EXPECT_NEAR(core::ecef_to_geodetic(marker).lat, lat, 1e-10);
}

// Bases are told apart by their full path, while the first column shows just the file name.
TEST_F(CoordEditing, SameFileNameInTwoFoldersIsTwoBases) {
  const core::Vec3 other = test::ecef_of(38.0, 27.1, 20.0);
  const auto a = test::base_file("/survey/A/BASE.obs", start_);
  const auto b = test::base_file("/survey/B/BASE.obs", other);
  panel_->populate({a, b});
  ASSERT_EQ(panel_->table()->rowCount(), 2);
  EXPECT_EQ(panel_->table()->item(0, 0)->text(), "BASE.obs");
  EXPECT_EQ(panel_->table()->item(1, 0)->text(), "BASE.obs");
  EXPECT_EQ(panel_->marker_and_antenna(a).first, start_);
  EXPECT_EQ(panel_->marker_and_antenna(b).first, other);
  // An edit of the second row leaves the first alone.
  panel_->set_view(CoordView::Xyz);
  // Opened by hand, because open_editor() always takes row 0.
  panel_->table()->setCurrentCell(1, 3);
  panel_->table()->editItem(panel_->table()->item(1, 3));
  auto* editor = panel_->table()->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  QTest::keyClicks(editor, QStringLiteral("4000000"));
  QTest::keyClick(editor, Qt::Key_Return);
  test::drain_events();
  EXPECT_EQ(panel_->marker_and_antenna(a).first, start_);
  // Exact, since in the Cartesian view the typed number is the coordinate itself and nothing is
  // converted.
  EXPECT_EQ(panel_->marker_and_antenna(b).first.z(), 4000000.0);
}

TEST_F(CoordEditing, SwitchingViewsKeepsTheStoredPosition) {
  for (const auto view : COORD_VIEWS) {
    panel_->set_view(view);
    // Exact equality: a switch that wrote converted values back would show up as rounding.
    EXPECT_EQ(stored(), start_);
  }
  // Edits survive a new filling (a rescan).
  panel_->set_view(CoordView::Xyz);
  auto* editor = open_editor(1);
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor, QStringLiteral("4100000"));
  QTest::keyClick(editor, Qt::Key_Return);
  test::drain_events();
  // The refill brings the file's own start_ again for the same path, and the edited X must win
  // over it.
  panel_->populate({test::base_file("/survey/A/BASE.obs", start_)});
  EXPECT_EQ(stored().x(), 4100000.0);
}

}  // namespace
}  // namespace corvane::ui
