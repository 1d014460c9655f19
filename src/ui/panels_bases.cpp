/*
 * Shows the base stations as an editable table and keeps what the user enters for each one.
 * Entries live in `edits_` by file path rather than by row, and `refresh` redraws the whole table
 * from them after a change. An edit runs through four hooks: the start records the position and
 * its zone, typing redraws just the summary cell, a commit stores the value and signals the
 * window, and abandoning puts the summary back. `setup` then turns the stored entry into the
 * antenna position a flight is solved with. The files' own averages arrive separately and affect
 * the warnings and texts, not the position used.
 */
#include <QBrush>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QStyle>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "core/geoid.h"
#include "core/log.h"
#include "ui/panels.h"
#include "ui/theme.h"

namespace corvane::ui {

// A geoid handed in is used as it is; otherwise the bundled one is loaded. If that throws,
// `geoid_` stays null and the panel still works, because the summary is given a null pointer
// instead of a grid.
BasesPanel::BasesPanel(i18n::Translator& translator, QWidget* parent,
                       std::shared_ptr<const core::GeoidModel> geoid)
    : QFrame(parent), Translated(translator), geoid_(std::move(geoid)) {
  if (!geoid_) {
    try {
      geoid_ = core::load_bundled_geoid();
    } catch (const std::exception& e) {
      // Without the grid the summary simply shows no orthometric height.
      core::logger("ui.panels")->warn("no geoid grid for the base summary: {}", e.what());
    }
  }
  setObjectName(QStringLiteral("card"));
  auto* box = new QVBoxLayout(this);
  auto* head = new QHBoxLayout();
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("title"));
  view_label_ = new QLabel(this);
  view_label_->setObjectName(QStringLiteral("muted"));
  view_choice_ = new QComboBox(this);
  info_ = new InfoLabel({}, this);
  head->addWidget(title_);
  head->addStretch(1);
  head->addWidget(view_label_);
  head->addWidget(view_choice_);
  head->addWidget(info_);
  box->addLayout(head);
  datum_ = new QLabel(this);
  datum_->setObjectName(QStringLiteral("muted"));
  datum_->setWordWrap(true);
  edit_hint_ = new QLabel(this);
  edit_hint_->setObjectName(QStringLiteral("muted"));
  edit_hint_->setWordWrap(true);
  box->addWidget(datum_);
  box->addWidget(edit_hint_);
  table_ = new QTableWidget(0, COL_SUMMARY + 1, this);
  table_->verticalHeader()->setVisible(false);
  // Every column as wide as its content; the summary takes the rest and is elided, with its full
  // text in the tooltip, rather than pushing the table into a side scroll.
  auto* header = table_->horizontalHeader();
  for (int c = 0; c < COL_SUMMARY; ++c)
    header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(COL_SUMMARY, QHeaderView::Stretch);
  table_->setTextElideMode(Qt::ElideRight);
  table_->setWordWrap(false);
  table_->setItemDelegate(new CoordDelegate(*this, table_));
  box->addWidget(table_, 1);
  origin_ = new QLabel(this);
  origin_->setObjectName(QStringLiteral("muted"));
  // The lines hold file names; with automatic format detection a name that looks like markup would
  // be rendered as rich text.
  origin_->setTextFormat(Qt::PlainText);
  origin_->setWordWrap(true);
  origin_->setVisible(false);
  box->addWidget(origin_);
  // Signals are blocked while the texts are rendered, so every change here is a choice.
  connect(view_choice_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // An emptied combo box reports index -1, which the cast below would turn into a huge array
    // index.
    if (index < 0 || index >= static_cast<int>(COORD_VIEWS.size())) return;
    view_ = COORD_VIEWS[static_cast<std::size_t>(index)];
    chosen_view_ = view_;
    refresh();
    emit view_chosen(view_);
  });
  // Has to come last: it runs `retranslate`, which writes to every label, fills the view choice
  // and refreshes the table, so all the widgets must exist by then.
  subscribe_retranslate();
}

SummaryWords BasesPanel::summary_words() const {
  return {translator().tr("panel.sum_north"), translator().tr("panel.sum_east"),
          translator().tr("panel.tm3_zone")};
}

void BasesPanel::retranslate() {
  title_->setText(T("panel.stations"));
  view_label_->setText(T("panel.coord_mode"));
  view_choice_->setToolTip(T("tip.mode_itrf"));
  info_->set_help(T("tip.coord_mode"));
  datum_->setText(T("panel.datum_note"));
  edit_hint_->setText(QStringLiteral("✎ ") + T("tip.base_coord"));
  {
    // Clearing the list and adding its first entry both move the current index. Unblocked, each
    // move would run the handler, store a view in `chosen_view_` and so turn the language's
    // default into a user's choice.
    const QSignalBlocker block(view_choice_);
    view_choice_->clear();
    // The handler reads the combo index as a position in COORD_VIEWS, so these texts must stand in
    // the same order as that array.
    for (const char* key :
         {"panel.mode_dms", "panel.mode_deg", "panel.mode_itrf", "panel.mode_xyz"})
      view_choice_->addItem(T(key));
    // With no choice made, the view changes along with the language; a chosen one survives the
    // switch.
    view_ = chosen_view_.value_or(default_coord_view(translator().language()));
    const auto it = std::find(COORD_VIEWS.begin(), COORD_VIEWS.end(), view_);
    view_choice_->setCurrentIndex(static_cast<int>(it - COORD_VIEWS.begin()));
  }
  refresh();
}

// Goes through the combo box on purpose: the index change runs the handler, which stores the
// choice, refreshes the table and emits `view_chosen`.
void BasesPanel::set_view(CoordView view) {
  const auto it = std::find(COORD_VIEWS.begin(), COORD_VIEWS.end(), view);
  view_choice_->setCurrentIndex(static_cast<int>(it - COORD_VIEWS.begin()));
}

// Unlike `set_view` this emits no `view_chosen`, since a restored choice is not a new one. With
// the combo box blocked its handler does not run, so `view_` is set and the table refreshed by
// hand.
void BasesPanel::set_chosen_view(std::optional<CoordView> view) {
  chosen_view_ = view;
  const QSignalBlocker block(view_choice_);
  view_ = chosen_view_.value_or(default_coord_view(translator().language()));
  const auto it = std::find(COORD_VIEWS.begin(), COORD_VIEWS.end(), view_);
  view_choice_->setCurrentIndex(static_cast<int>(it - COORD_VIEWS.begin()));
  refresh();
}

// An absent `own` is stored as well: a key with an empty value means that no average could be
// computed, a missing key that it is still awaited. `set_origin` words the two cases differently.
void BasesPanel::set_own_position(const std::string& key,
                                  std::optional<pipeline::OwnPosition> own) {
  own_[key] = own;
  refresh();
}

void BasesPanel::populate(const std::vector<ingest::ScannedFile>& bases) {
  bases_ = bases;
  for (const auto& b : bases_) {
    const std::string key = path_key(b.path);
    // A base seen before keeps its entry, so coordinates typed earlier survive a new scan, or the
    // removal and return of its folder.
    if (edits_.count(key)) continue;
    // The antenna height starts at 0: it is the user's measurement above the mark they enter;
    // the header's own height goes with the header's position (see setup).
    Edit e;
    // Without a header position the entry stays at the zero vector, which stands for "no
    // position".
    if (b.header && b.header->approx_xyz) e.ecef = *b.header->approx_xyz;
    edits_[key] = e;
  }
  // Row numbers may now mean other bases, so a start value recorded for the old rows must not be
  // applied to the new ones.
  edit_start_.reset();
  refresh();
}

// The height comes from the user's entry and the east and north offsets from the header. A header
// of (1.5, 0.01, 0.02) gives (0, 0.01, 0.02) before any entry and (1.8, 0.01, 0.02) once 1.8 is
// entered.
std::pair<core::Vec3, std::array<double, 3>> BasesPanel::marker_and_antenna(
    const ingest::ScannedFile& base) const {
  const auto it = edits_.find(path_key(base.path));
  const core::Vec3 ecef = it == edits_.end() ? core::Vec3::Zero() : it->second.ecef;
  std::array<double, 3> hen{0.0, 0.0, 0.0};
  if (base.header)
    hen = {0.0, base.header->antenna_delta_hen[1], base.header->antenna_delta_hen[2]};
  if (it != edits_.end()) hen[0] = it->second.antenna_height;
  return {ecef, hen};
}

// Either entry, coordinates or height, switches the base to the user's setup. With only a height
// of 1.8 entered, the header's coordinates still in the entry count as the ground mark, the
// antenna point is derived from them and 1.8, and the offsets become (1.8, 0, 0). With neither,
// position and offsets are both taken from the header, so its height is never combined with a
// user's mark.
BasesPanel::Setup BasesPanel::setup(const ingest::ScannedFile& base) const {
  Setup s;
  const auto it = edits_.find(path_key(base.path));
  const Edit e = it == edits_.end() ? Edit{} : it->second;
  if (e.user_set()) {
    const pipeline::UserBasePosition user{e.ecef, e.antenna_height};
    s.antenna_ecef = pipeline::antenna_point(user);
    s.antenna_hen = {e.antenna_height, 0.0, 0.0};
    s.source = pipeline::BaseSource::User;
    s.mark_ecef = e.ecef;
  } else {
    s.antenna_ecef = e.ecef;
    if (base.header) s.antenna_hen = base.header->antenna_delta_hen;
  }
  return s;
}

void BasesPanel::set_cell(int row, int column, const QString& text, bool editable) {
  // Existing items are rewritten in place: an editor closing on this cell keeps a valid item.
  auto* item = table_->item(row, column);
  if (!item) {
    item = new QTableWidgetItem();
    table_->setItem(row, column, item);
  }
  item->setText(text);
  item->setFlags(editable ? (item->flags() | Qt::ItemIsEditable)
                          : (item->flags() & ~Qt::ItemIsEditable));
}

void BasesPanel::set_summary(int row, const core::Vec3& ecef, std::optional<double> zone) {
  const QString text =
      QString::fromStdString(summary_text(ecef, view_, geoid_.get(), summary_words(), zone));
  set_cell(row, COL_SUMMARY, text, false);
  table_->item(row, COL_SUMMARY)->setToolTip(text);
}

// Needs the name cell to exist, which `refresh` sees to first. A header position is always an
// alert, whatever the average says; entered coordinates become one only when the comparison warns.
// While no average is there, only header positions say so.
std::pair<QString, bool> BasesPanel::set_origin(int row, const ingest::ScannedFile& base,
                                                const Edit& e) {
  const std::string key = path_key(base.path);
  QString mark =
      e.coords_entered ? T("panel.source_user") : QStringLiteral("⚠ ") + T("panel.source_header");
  QString detail;
  const auto own = own_.find(key);
  bool warn = false;
  if (own == own_.end()) {
    if (!e.coords_entered) detail = T("panel.own_pending");
  } else if (!own->second) {
    if (!e.coords_entered) detail = T("panel.own_none");
  } else {
    // The same comparison batch mode prints: the position in use against the file's own average.
    const auto check = pipeline::check_base_position(setup(base).antenna_ecef, own->second->ecef);
    warn = check.warn;
    if (!e.coords_entered || check.show)
      detail = T("panel.own_distance", {{"m", fmt::format("{:.1f}", check.difference_m)},
                                        {"epochs", own->second->epochs}});
  }
  // The header's mark already begins with the sign, so only entered coordinates get it here.
  if (e.coords_entered && warn) mark = QStringLiteral("⚠ ") + mark;
  const QString line = detail.isEmpty() ? mark : mark + QStringLiteral(" · ") + detail;
  const bool alert = !e.coords_entered || warn;
  // The name cell carries the mark too, so the row itself says it.
  auto* item = table_->item(row, 0);
  const QString name = QString::fromStdString(base.name());
  item->setText(name);
  item->setIcon(alert ? style()->standardIcon(QStyle::SP_MessageBoxWarning) : QIcon());
  item->setToolTip(plain_tooltip(QString::fromStdString(base.path.string()) +
                                 QStringLiteral("\n\n") + line + QStringLiteral("\n") +
                                 T(e.user_set() ? "tip.source_user" : "tip.source_header")));
  // Icon and colour are set in both cases because items are reused: a row that is no longer an
  // alert would otherwise keep its warning look.
  item->setForeground(QBrush(QColor(QString::fromStdString(pal(alert ? "danger" : "text")))));
  return {name + QStringLiteral(": ") + line, alert};
}

void BasesPanel::refresh(std::optional<int> spared_row) {
  // Rewriting cells would emit the table's change signals. The model's own signals are not
  // blocked, so the view still repaints.
  const QSignalBlocker block(table_);
  const QString antenna = T("panel.antenna_h"), coords = T("panel.coords");
  if (view_ == CoordView::Xyz)
    table_->setHorizontalHeaderLabels({T("panel.marker"), QStringLiteral("X [m]"),
                                       QStringLiteral("Y [m]"), QStringLiteral("Z [m]"), antenna,
                                       coords});
  else if (view_ == CoordView::Itrf)
    table_->setHorizontalHeaderLabels({T("panel.marker"), T("panel.col_north"), T("panel.col_east"),
                                       T("panel.col_tm3h"), antenna, coords});
  else
    table_->setHorizontalHeaderLabels({T("panel.marker"), T("panel.col_lat"), T("panel.col_lon"),
                                       T("panel.col_ellh"), antenna, coords});
  if (auto* h = table_->horizontalHeaderItem(COL_ANTENNA)) h->setToolTip(T("tip.antenna_h"));
  table_->setRowCount(static_cast<int>(bases_.size()));
  QStringList origin_lines;
  bool origin_alert = false;
  for (int row = 0; row < table_->rowCount(); ++row) {
    const auto& b = bases_[static_cast<std::size_t>(row)];
    const Edit& e = edits_[path_key(b.path)];
    set_cell(row, 0, QString::fromStdString(b.name()), false);
    if (!spared_row || *spared_row != row) {
      const auto texts = column_texts(e.ecef, view_);
      for (int c = 1; c <= 3; ++c) {
        // Column 0 is the name, so the three coordinate texts 0 to 2 go to columns 1 to 3.
        set_cell(row, c, QString::fromStdString(texts[static_cast<std::size_t>(c - 1)]), true);
        table_->item(row, c)->setToolTip(T("tip.base_coord"));
      }
      set_cell(row, COL_ANTENNA, QString::fromStdString(fmt::format("{:.3f}", e.antenna_height)),
               true);
      table_->item(row, COL_ANTENNA)->setToolTip(T("tip.antenna_h"));
    }
    const auto [line, alert] = set_origin(row, b, e);
    origin_lines << line;
    origin_alert = origin_alert || alert;
    set_summary(row, e.ecef);
  }
  origin_->setText(origin_lines.join(QLatin1Char('\n')));
  origin_->setVisible(!origin_lines.isEmpty());
  // The warning colour comes from the style sheet by object name.
  const QString name = origin_alert ? QStringLiteral("warning") : QStringLiteral("muted");
  // A new object name alone does not make Qt apply the matching style rule; the label has to be
  // polished again, which is done only when the name really changes.
  if (origin_->objectName() != name) {
    origin_->setObjectName(name);
    origin_->style()->unpolish(origin_);
    origin_->style()->polish(origin_);
  }
}

// Records the stored position and its zone, which the following keystrokes and the commit are
// computed from.
void BasesPanel::edit_started(int row) {
  if (row < 0 || row >= static_cast<int>(bases_.size())) return;
  const auto& e = edits_[path_key(bases_[static_cast<std::size_t>(row)].path)];
  edit_start_ = std::make_pair(e.ecef, zone_of(e.ecef));
}

void BasesPanel::edit_typed(int row, int column, const QString& text) {
  if (column == COL_ANTENNA) return;  // the height changes no coordinate: nothing to preview
  if (!edit_start_ || row < 0 || row >= static_cast<int>(bases_.size())) return;
  const auto value = parse_coord_text(text.toStdString());
  // An unfinished number ("-", "12.") keeps the last preview.
  if (!value) return;
  const auto& [start, zone] = *edit_start_;
  const QSignalBlocker block(table_);
  // Each keystroke is applied to the start position, not to the previous preview, so typing "1",
  // "12", "125" ends exactly where typing 125 at once would. The stored entry is not touched and
  // nothing is signalled.
  set_summary(row, apply_edit(start, view_, column, *value, zone), zone);
}

void BasesPanel::edit_committed(int row, int column, const QString& text) {
  if (row < 0 || row >= static_cast<int>(bases_.size())) return;
  const auto value = parse_coord_text(text.toStdString());
  Edit& e = edits_[path_key(bases_[static_cast<std::size_t>(row)].path)];
  // The start is missing when `populate` dropped it during the edit; the stored position and its
  // own zone then take its place.
  const core::Vec3 start = edit_start_ ? edit_start_->first : e.ecef;
  const double zone = edit_start_ ? edit_start_->second : zone_of(e.ecef);
  edit_start_.reset();
  if (column == COL_ANTENNA) {
    // The same range batch mode accepts; anything else leaves the height as it was.
    if (!value || *value < 0.0 || *value > 100.0) {
      refresh();
      return;
    }
    // 0 and 100 are both accepted. From now on `setup` treats the stored coordinates as the ground
    // mark, even if they came from the header.
    e.antenna_height = *value;
    e.height_entered = true;
    refresh();
    emit coordinates_changed();
    return;
  }
  if (!value) {
    // Nothing usable was typed: the stored value and the display stay as they were.
    refresh();
    return;
  }
  e.ecef = apply_edit(start, view_, column, *value, zone);
  // One edited coordinate is enough to make the whole position the user's. The entry is complete
  // before the signal goes out, so a receiver that calls `setup` gets the new position.
  e.coords_entered = true;
  refresh();
  emit coordinates_changed();
}

// Typing changed only the summary cell, so that is all there is to restore. The start value is
// dropped before the row check, so it goes even when the row no longer exists.
void BasesPanel::edit_abandoned(int row) {
  edit_start_.reset();
  if (row < 0 || row >= static_cast<int>(bases_.size())) return;
  const QSignalBlocker block(table_);
  set_summary(row, edits_[path_key(bases_[static_cast<std::size_t>(row)].path)].ecef);
}

}  // namespace corvane::ui
