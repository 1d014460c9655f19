// The folder, flights and process panels driven as a user would.
#include <gtest/gtest.h>

#include <fstream>

#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include "support/test_support.h"
#include "ui/panels.h"
#include "ui/theme.h"
#include "ui_fixtures.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

// Exercises the side panels one at a time, with no main window around them: each test builds a
// panel on its stack, calls its setters or changes its widgets, and reads back the texts, enabled
// states and signals. googletest makes a new fixture for each test, so a language switch or a
// written file does not reach the next one. The panels take the fixture's translator and follow
// its language while they live. Signals are counted with QSignalSpy right after each step, without
// running the event loop, so the panels have to react within the call itself.
class Panels : public ::testing::Test {
 protected:
  // The tests compare literal English texts, so the start language is part of what they expect.
  i18n::Translator translator_{"en"};
  corvane::test::TempDir dir_;
};

TEST_F(Panels, FolderPanelAddsRefusesDuplicatesAndRemovesOnlyFolders) {
  FolderLayerPanel panel(translator_);
  QSignalSpy added(&panel, &FolderLayerPanel::folder_added);
  QSignalSpy removed(&panel, &FolderLayerPanel::folder_removed);
  // The panel is never shown, so isVisible() would be false for all its children. isVisibleTo()
  // asks whether the hint would show if the panel did.
  EXPECT_TRUE(panel.hint()->isVisibleTo(&panel));
  const fs::path a = dir_ / "Survey";
  EXPECT_TRUE(panel.add_folder(QString::fromStdString(a.string())));
  // The same folder spelled with a trailing separator is a duplicate.
  EXPECT_FALSE(panel.add_folder(QString::fromStdString(a.string() + "/")));
  // Still one: the refused duplicate must not announce a folder.
  EXPECT_EQ(added.count(), 1);
  EXPECT_TRUE(panel.hint()->text().contains("already added"));
  EXPECT_TRUE(panel.hint()->isVisibleTo(&panel));

  // Children are keyed by the folder's path. One folder with two entries makes three rows: the
  // folder in row 0, its flights in rows 1 and 2.
  panel.set_children({{a.string(), {"F1", "F2 (excluded)"}}});
  ASSERT_EQ(panel.list()->count(), 3);
  EXPECT_EQ(panel.list()->item(0)->text(), QStringLiteral("📁 Survey"));
  EXPECT_EQ(panel.list()->item(2)->text(), QStringLiteral("    └ F2 (excluded)"));
  // A flight entry removes nothing.
  panel.list()->setCurrentRow(1);
  EXPECT_FALSE(panel.remove_button()->isEnabled());
  // Called directly although the button is disabled, so the method has to refuse a flight row by
  // itself.
  panel.remove_selected();
  EXPECT_EQ(removed.count(), 0);
  panel.list()->setCurrentRow(0);
  EXPECT_TRUE(panel.remove_button()->isEnabled());
  panel.remove_selected();
  ASSERT_EQ(removed.count(), 1);
  // The signal carries the full path, not the row's text with its icon.
  EXPECT_EQ(removed.at(0).at(0).toString().toStdString(), a.string());
  EXPECT_TRUE(panel.folders().empty());
  EXPECT_TRUE(panel.hint()->text().contains("No folders"));
}

TEST_F(Panels, NamesFromFilesAreShownAsPlainText) {
  FolderLayerPanel panel(translator_);
  const fs::path odd = dir_ / "<b>bold & co";
  panel.add_folder(QString::fromStdString(odd.string()));
  const auto* item = panel.list()->item(0);
  EXPECT_EQ(item->text(), QStringLiteral("📁 <b>bold & co"));
  // The tooltip escapes the markup, so it reads literally.
  EXPECT_TRUE(item->toolTip().contains("&lt;b&gt;bold &amp; co"));
  // Escaping has to come before the newline becomes a br tag, or that tag would be escaped too.
  // The qt wrapper makes Qt read the whole string as rich text, so the escapes are resolved on
  // screen.
  EXPECT_EQ(plain_tooltip("a <i>b</i>\nc"), "<qt>a &lt;i&gt;b&lt;/i&gt;<br>c</qt>");
}

TEST_F(Panels, FlightsPanelTogglesOnceAndKeepsTheRow) {
  // Called for its effect on the current theme, not for the sheet it returns: pal("muted") below
  // names no theme.
  stylesheet("dark");
  FlightsPanel panel(translator_);
  QSignalSpy toggled(&panel, &FlightsPanel::flight_toggled);
  auto f1 = test::flight("F1", dir_ / "S" / "F1", 3);
  auto f2 = test::flight("F2", dir_ / "S" / "F2", 5);
  const auto base_a = test::base_file(dir_ / "A" / "BASE.obs", test::ecef_of(39, 33, 900));
  const auto base_b = test::base_file(dir_ / "B" / "BASE.obs", test::ecef_of(39, 33.1, 900));
  f2.base = base_b;
  // Day 2 of the GPS week at 09:05:59.9, or 172800 + 32759.9 seconds. The cell must read 09:05, so
  // the time is cut to the minute and not rounded up to 09:06.
  f1.time_first = core::GPSTime(2300, 86400.0 * 2 + 9 * 3600 + 5 * 60 + 59.9);
  f1.time_last = core::GPSTime(2300, 86400.0 * 2 + 10 * 3600 + 7 * 60);
  // The last argument holds the path keys of excluded flights, so F2 starts unticked, greyed and
  // with its base choice disabled.
  panel.populate({f1, f2}, {base_a, base_b}, {path_key(f2.root)});
  auto* table = panel.table();
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->item(0, 2)->text(), QStringLiteral("09:05–10:07"));
  EXPECT_EQ(table->item(1, 2)->text(), QStringLiteral("?"));
  EXPECT_EQ(table->item(1, 0)->checkState(), Qt::Unchecked);
  EXPECT_FALSE(panel.base_choice(1)->isEnabled());
  EXPECT_EQ(table->item(1, 0)->foreground().color().name(), QString::fromStdString(pal("muted")));
  // Two bases of one file name: the row keeps the one of its own folder.
  EXPECT_EQ(panel.base_choice(1)->currentIndex(), 2);
  // The choice lists the bases in the order given to populate(), after one entry that comes before
  // them: entry 1 is base_a and entry 2 is base_b.
  EXPECT_EQ(panel.assigned_base(1)->path, base_b.path);
  EXPECT_FALSE(panel.assigned_base(0).has_value());
  EXPECT_EQ(panel.included_flights().size(), 1u);

  table->item(1, 0)->setCheckState(Qt::Checked);
  // Exactly one also proves that populate(), which set the check states itself, emitted no toggle.
  ASSERT_EQ(toggled.count(), 1);
  EXPECT_EQ(toggled.at(0).at(0).toString().toStdString(), path_key(f2.root));
  EXPECT_TRUE(toggled.at(0).at(1).toBool());
  EXPECT_TRUE(panel.base_choice(1)->isEnabled());
  EXPECT_EQ(table->item(1, 0)->text(), "F2");  // same row, not rebuilt
  table->item(0, 0)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(toggled.count(), 2);
  EXPECT_EQ(panel.included_flights().front().name, "F2");

  QSignalSpy base_changed(&panel, &FlightsPanel::base_changed);
  // Picking a base must reach the panel's stored flight as well as the combo box, since flights()
  // is read back next.
  panel.base_choice(1)->setCurrentIndex(1);
  EXPECT_EQ(base_changed.count(), 1);
  EXPECT_EQ(panel.flights()[1].base->path, base_a.path);
  panel.set_warning(1, QStringLiteral("far"));
  EXPECT_EQ(table->item(1, 4)->text(), QStringLiteral("⚠️"));
  panel.set_warning(1, std::nullopt);
  EXPECT_TRUE(table->item(1, 4)->text().isEmpty());
  // A table item reports a new text through the same itemChanged signal as a new check state, so
  // writing and clearing the warning must not pass for a toggle.
  EXPECT_EQ(toggled.count(), 2);
  // A language switch re-renders the headers without a toggle.
  translator_.set_language("tr");
  EXPECT_EQ(toggled.count(), 2);
}

TEST_F(Panels, LidarBadgesShowModelAndSize) {
  FlightsPanel panel(translator_);
  auto f = test::flight("L1", dir_ / "L1", 2);
  fs::create_directories(f.root);
  // The sizes are shown in decimal gigabytes with one digit: 1230000000 bytes give 1.2, where
  // units of 1024 would give 1.1.
  for (const auto& [stem, bytes] : {std::pair{"A", 1230000000ull}, std::pair{"B", 500000000ull}}) {
    lidar::LidarSet set;
    set.stem = stem;
    set.folder = f.root;
    const fs::path file = f.root / (std::string(stem) + ".LDR");
    // resize_file() needs an existing file, so an empty one is written first.
    corvane::test::write_file(file, "");
    fs::resize_file(file, bytes);  // sparse: no real disk use
    set.files = {{".LDR", file}};
    f.lidar_sets.push_back(set);
  }
  panel.populate({f}, {}, {});
  EXPECT_EQ(panel.table()->item(0, 1)->text(),
            QStringLiteral("2 + LiDAR L (1.2 GB) + LiDAR L (0.5 GB)"));
}

TEST_F(Panels, ProcessPanelStatesSystemsAndDiskHint) {
  ProcessPanel panel(translator_);
  EXPECT_EQ(panel.systems(), "GREC");
  EXPECT_TRUE(panel.ortho_preview());
  EXPECT_FALSE(panel.kml_enabled());
  EXPECT_TRUE(panel.separate_by_flight());
  // With every box unticked the result is still "G", so the system list never becomes empty.
  for (std::size_t i = 0; i < ProcessPanel::SYSTEMS.size(); ++i)
    panel.system_box(i)->setChecked(false);
  EXPECT_EQ(panel.systems(), "G");

  QSignalSpy edited(&panel, &ProcessPanel::output_edited);
  // Text set by code must not count as a user's edit. Neither folder of this path has been
  // created, and the free space is still found.
  panel.set_output_text(QString::fromStdString((dir_ / "out" / "deeper").string()));
  EXPECT_EQ(edited.count(), 0);
  const auto free = panel.output_free_bytes();
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(panel.disk_hint()->text().startsWith("Output disk — Free: "));
  EXPECT_FALSE(panel.disk_hint()->text().contains("needed"));
  // 1.08 x needed: the hint warns (10 % margin).
  panel.set_needed_bytes(static_cast<std::uint64_t>(static_cast<double>(*free) / 1.08));
  // With 108 GB free the need would be 100 GB. That fits, but 100 x 1.1 = 110 is more than 108, so
  // the hint warns.
  EXPECT_TRUE(panel.disk_hint()->text().contains("needed ≈"));
  EXPECT_TRUE(panel.disk_hint()->text().contains("may be insufficient"));
  panel.set_needed_bytes(1000);
  EXPECT_FALSE(panel.disk_hint()->text().contains("insufficient"));
  // An empty output path clears the hint even though a needed size is still set.
  panel.set_output_text({});
  EXPECT_TRUE(panel.disk_hint()->text().isEmpty());
  EXPECT_FALSE(panel.output_free_bytes().has_value());

  panel.set_running(true);
  EXPECT_FALSE(panel.run_button()->isEnabled());
  EXPECT_TRUE(panel.cancel_button()->isEnabled());
  // A maximum of 0 turns a QProgressBar into a busy indicator, used until there is progress to
  // show. Stopping restores the 0 to 1000 scale.
  EXPECT_EQ(panel.progress_bar()->maximum(), 0);
  EXPECT_TRUE(panel.stage_label()->text().startsWith(QStringLiteral("● Sorting files")));
  panel.set_running(false);
  EXPECT_TRUE(panel.run_button()->isEnabled());
  EXPECT_FALSE(panel.cancel_button()->isEnabled());
  EXPECT_EQ(panel.progress_bar()->maximum(), 1000);

  ppk::StatusCounts counts;
  counts[ppk::FIXED] = 3;
  counts[ppk::FLOAT] = 1;
  counts[ppk::NONE] = 4;
  panel.status_bars()->update_counts(counts);
  // Bars count in thousandths of all epochs, those without a solution included: 3 of 8 is 375 and
  // 1 of 8 is 125.
  EXPECT_EQ(panel.status_bars()->bar(0)->value(), 375);
  EXPECT_EQ(panel.status_bars()->bar(1)->value(), 125);
  // Empty counts have a total of zero, which must give empty bars and not a division by zero.
  panel.status_bars()->update_counts({});
  EXPECT_EQ(panel.status_bars()->bar(0)->value(), 0);
}

// The heights' geoid: the fixed entries, a grid file picked and shown by name, a file that cannot
// be read refused with a warning and the choice left as it was.
TEST_F(Panels, GeoidChoiceTakesAGridFileAndRefusesABadOne) {
  ProcessPanel panel(translator_);
  auto* choice = panel.geoid_choice();
  // The last entry is the one that asks for a file; pick() below relies on it staying last after a
  // file entry is added.
  ASSERT_EQ(choice->count(), 4);
  EXPECT_EQ(choice->itemText(0), "Ellipsoidal (no geoid)");
  EXPECT_EQ(choice->itemText(2), "EGM96 (worldwide)");
  EXPECT_EQ(panel.geoid(), "");
  // The name is accepted in any case and given back in lower case.
  panel.set_geoid("TG20");
  EXPECT_EQ(panel.geoid(), "tg20");
  EXPECT_TRUE(panel.apply_tg20());

  const fs::path good = dir_ / "mine.txt";
  // The temporary stream closes at the end of the statement, so the whole grid is on disk before
  // the panel reads it. The rows are latitude, longitude and height at four corners.
  std::ofstream(good) << "40 28 36.0\n40 29 37.0\n41 28 38.0\n41 29 39.0\n";
  const fs::path bad = dir_ / "broken.gtx";
  std::ofstream(bad) << "not a grid";
  QString picked;
  // Replaces the file dialog. It reads `picked` when called, so pick() sets that first; an empty
  // string acts as a cancelled dialog.
  panel.set_grid_picker([&] { return picked; });
  QSignalSpy changed(&panel, &ProcessPanel::options_changed);
  const auto pick = [&](const fs::path& p) {
    picked = QString::fromStdString(p.string());
    choice->setCurrentIndex(choice->count() - 1);
    // QComboBox emits activated() only for a user's choice, not for setCurrentIndex(), so the
    // signal is sent by hand.
    emit choice->activated(choice->count() - 1);
  };
  pick(good);
  EXPECT_EQ(panel.geoid(), good.string());
  EXPECT_EQ(choice->currentText(), "File: mine.txt");
  EXPECT_EQ(changed.count(), 1);
  pick(bad);
  EXPECT_EQ(panel.geoid(), good.string());
  EXPECT_EQ(changed.count(), 1);
  QStringList warned;
  // The warning is a child of the panel and does not block: pick() has already returned while the
  // box is still there.
  for (auto* box : panel.findChildren<QMessageBox*>()) {
    warned << box->text();
    box->close();
  }
  ASSERT_EQ(warned.size(), 1);
  EXPECT_TRUE(warned.front().contains("broken.gtx")) << warned.front().toStdString();
  // No file chosen: nothing changes.
  pick({});
  EXPECT_EQ(panel.geoid(), good.string());
  // A stored file shows as its own entry, replacing the earlier one.
  panel.set_geoid((dir_ / "other.gtx").string());
  // Four fixed entries and one for the file; a second file entry would make six.
  EXPECT_EQ(choice->count(), 5);
  EXPECT_EQ(choice->currentText(), "File: other.gtx");
}

TEST_F(Panels, LanguageSwitchReRendersTexts) {
  ProcessPanel process(translator_);
  BasesPanel bases(translator_, nullptr, nullptr);
  // Set to a view before the switch so that refilling the translated choice has a selection to
  // lose.
  bases.set_view(CoordView::Xyz);
  EXPECT_EQ(process.cancel_button()->text(), QStringLiteral("Cancel"));
  translator_.set_language("tr");
  EXPECT_EQ(process.cancel_button()->text(), QStringLiteral("İptal"));
  EXPECT_EQ(bases.view(), CoordView::Xyz);  // the view survives the switch
  EXPECT_EQ(bases.view_choice()->currentText(), QStringLiteral("Kartezyen (XYZ)"));
}

}  // namespace
}  // namespace corvane::ui
