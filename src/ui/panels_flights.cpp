/*
 * Shows the scanned flights as table rows with a tick, a base choice, a warning mark and a state,
 * and hands back the flights as the user has set them. A row's number is also its index in
 * flights_, so the rows must keep that order. Ticks are mirrored in excluded_ under the root's
 * path_key, while the chosen base lives in the row's combo box and is read back on request. The
 * table reports the program's own cell changes too, so code that writes cells raises loading_ to
 * keep on_cell_changed quiet.
 */
#include <cmath>

#include <QBrush>
#include <QColor>
#include <QHeaderView>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "ui/panels.h"
#include "ui/theme.h"

namespace corvane::ui {

namespace {

// Stored on the name cell: the root's path_key, by which a changed tick finds its entry in
// excluded_.
constexpr int ROOT_ROLE = Qt::UserRole + 1;
// A cell that keeps the warning colour whatever the row's tick.
constexpr int ALERT_ROLE = Qt::UserRole + 2;

// "HH:MM" of a GPS instant, in the GPS time scale (no leap seconds).
std::string hhmm(const core::GPSTime& t) {
  // Time of week reduced to time of day: 95400 s leaves 9000 s, which is 150 minutes, or "02:30".
  // Rounding down keeps a time from showing a minute it has not reached.
  const double day = std::fmod(t.tow(), 86400.0);
  const int minutes = static_cast<int>(std::floor(day / 60.0));
  return fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60);
}

QTableWidgetItem* read_only(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  return item;
}

}  // namespace

FlightsPanel::FlightsPanel(i18n::Translator& translator, QWidget* parent)
    : QFrame(parent), Translated(translator) {
  setObjectName(QStringLiteral("card"));
  auto* box = new QVBoxLayout(this);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("title"));
  box->addWidget(title_);
  table_ = new QTableWidget(0, COL_STATE + 1, this);
  table_->verticalHeader()->setVisible(false);
  table_->setAlternatingRowColors(true);
  // Names are shown whole (the date and the running number tell DJI flights apart): every
  // column but the state takes its contents' width, and the state takes what is left, losing
  // its middle when that is too little (its tooltip holds it whole). A table narrower than the
  // names scrolls sideways rather than cut them.
  table_->setTextElideMode(Qt::ElideMiddle);
  table_->setWordWrap(false);
  auto* header = table_->horizontalHeader();
  for (int c = 0; c < COL_STATE; ++c)
    header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(COL_STATE, QHeaderView::Stretch);
  box->addWidget(table_, 1);
  connect(table_, &QTableWidget::cellChanged, this, &FlightsPanel::on_cell_changed);
  subscribe_retranslate();
}

void FlightsPanel::retranslate() {
  title_->setText(T("panel.flight"));
  // Also while empty: an empty table would otherwise show the column numbers.
  set_headers();
}

void FlightsPanel::set_headers() {
  // Tooltips are cell changes too: they must not read as a user's tick.
  const bool was = loading_;
  loading_ = true;
  table_->setHorizontalHeaderLabels({T("rep.flight"), T("rep.photos_count"), T("panel.time_range"),
                                     T("panel.role_base"), QString(), T("panel.col_state")});
  for (int row = 0; row < table_->rowCount(); ++row)
    if (auto* choice = base_choice(row)) choice->setToolTip(T("tip.role"));
  for (int row = 0; row < table_->rowCount() && row < static_cast<int>(flights_.size()); ++row)
    if (auto* item = table_->item(row, 0))
      item->setToolTip(plain_tooltip(QString::fromStdString(flights_[row].name) +
                                     QStringLiteral("\n") +
                                     QString::fromStdString(flights_[row].root.string()) +
                                     QStringLiteral("\n\n") + T("tip.flight_include")));
  loading_ = was;
}

void FlightsPanel::populate(const std::vector<ingest::Flight>& flights,
                            const std::vector<ingest::ScannedFile>& bases,
                            const std::set<std::string>& excluded) {
  // Copies are kept because later calls, such as flights() and assigned_base(), still read these
  // lists.
  flights_ = flights;
  bases_ = bases;
  excluded_ = excluded;
  const bool was = loading_;
  loading_ = true;
  table_->clearContents();
  table_->setRowCount(static_cast<int>(flights_.size()));
  for (int row = 0; row < table_->rowCount(); ++row) fill_row(row);
  loading_ = was;
  // Comes after the rows are filled, as it also puts the tooltips on their name cells.
  set_headers();
}

// Builds the cells of one row from flights_ and bases_. It expects populate to have set the row
// count and raised loading_, or the new name cell would be taken for a user's tick.
void FlightsPanel::fill_row(int row) {
  const auto& fl = flights_[static_cast<std::size_t>(row)];
  const std::string root = path_key(fl.root);
  auto* name = new QTableWidgetItem(QString::fromStdString(fl.name));
  name->setFlags((name->flags() | Qt::ItemIsUserCheckable) & ~Qt::ItemIsEditable);
  name->setCheckState(excluded_.count(root) ? Qt::Unchecked : Qt::Checked);
  name->setData(ROOT_ROLE, QString::fromStdString(root));
  table_->setItem(row, 0, name);

  QString photos = QString::number(fl.photos.size());
  for (const auto& set : fl.lidar_sets) {
    std::string model = set.model();
    // A set without a model name still gets a badge, under the plain letter.
    if (model.empty()) model = "L";
    // Decimal gigabytes: 2,340,000,000 bytes show as "2.3".
    const double gb = static_cast<double>(set.size_bytes()) / 1e9;
    photos += QStringLiteral(" ") +
              T("panel.lidar_badge", {{"model", model}, {"size", fmt::format("{:.1f}", gb)}});
  }
  table_->setItem(row, 1, read_only(photos));

  // A span needs both ends; with either missing the cell shows a question mark.
  const QString span =
      fl.time_first && fl.time_last
          ? QString::fromStdString(hhmm(*fl.time_first) + "–" + hhmm(*fl.time_last))
          : QStringLiteral("?");
  table_->setItem(row, 2, read_only(span));

  auto* choice = new QComboBox();
  // The "no base" entry carries an empty key and takes index 0, so base b sits at index b + 1. A
  // flight whose base is not in the list stays on this entry.
  choice->addItem(QStringLiteral("—"), QString());
  int current = 0;
  for (std::size_t b = 0; b < bases_.size(); ++b) {
    const std::string key = path_key(bases_[b].path);
    choice->addItem(QString::fromStdString(bases_[b].name()), QString::fromStdString(key));
    choice->setItemData(static_cast<int>(b) + 1,
                        plain_tooltip(QString::fromStdString(bases_[b].path.string())),
                        Qt::ToolTipRole);
    if (fl.base && path_key(fl.base->path) == key) current = static_cast<int>(b) + 1;
  }
  choice->setCurrentIndex(current);
  choice->setToolTip(T("tip.role"));
  // Connected after the initial selection, so filling the table emits no base_changed.
  connect(choice, &QComboBox::currentIndexChanged, this, [this] { emit base_changed(); });
  table_->setCellWidget(row, 3, choice);
  // Rows as high as the base choice needs (its cell loses a pixel to the grid line).
  auto* rows = table_->verticalHeader();
  const int need = choice->sizeHint().height() + (table_->showGrid() ? 1 : 0);
  // The default height is only raised here, so a row that needs less does not shrink the others.
  if (rows->defaultSectionSize() < need) rows->setDefaultSectionSize(need);
  table_->setItem(row, COL_WARNING, read_only(QString()));
  table_->setItem(row, COL_STATE, read_only(QString()));
  // Last, because it reads the tick and the combo box and colours the cells made above.
  paint_row(row);
}

bool FlightsPanel::row_included(int row) const {
  const auto* item = table_->item(row, 0);
  return item && item->checkState() == Qt::Checked;
}

void FlightsPanel::paint_row(int row) {
  // fill_row gets here with loading_ already raised by populate. Putting the old value back,
  // rather than false, keeps the guard up for the rows still to be filled.
  const bool was = loading_;
  loading_ = true;
  const bool included = row_included(row);
  const QBrush brush(QColor(QString::fromStdString(pal(included ? "text" : "muted"))));
  for (int c = 0; c < table_->columnCount(); ++c)
    if (auto* item = table_->item(row, c); item && !item->data(ALERT_ROLE).toBool())
      item->setForeground(brush);
  // An excluded flight keeps its chosen base; the box is just greyed until the flight is ticked
  // again.
  if (auto* choice = base_choice(row)) choice->setEnabled(included);
  loading_ = was;
}

void FlightsPanel::on_cell_changed(int row, int column) {
  // Of the columns, only the name cell carries a tick.
  if (loading_ || column != 0) return;
  const auto* item = table_->item(row, 0);
  if (!item || !item->data(ROOT_ROLE).isValid()) return;
  const QString root = item->data(ROOT_ROLE).toString();
  const bool included = item->checkState() == Qt::Checked;
  if (included)
    excluded_.erase(root.toStdString());
  else
    excluded_.insert(root.toStdString());
  // excluded_ and the row's look are brought up to date before the signal, so a receiver that
  // queries the panel sees the new state.
  paint_row(row);
  emit flight_toggled(root, included);
}

void FlightsPanel::refresh_colors() {
  for (int row = 0; row < table_->rowCount(); ++row) paint_row(row);
}

QComboBox* FlightsPanel::base_choice(int row) const {
  return qobject_cast<QComboBox*>(table_->cellWidget(row, 3));
}

std::optional<ingest::ScannedFile> FlightsPanel::assigned_base(int row) const {
  const auto* choice = base_choice(row);
  if (!choice) return std::nullopt;
  // The box stores path keys, so the base is found again by path and not by its position in the
  // list.
  const std::string key = choice->currentData().toString().toStdString();
  if (key.empty()) return std::nullopt;
  for (const auto& b : bases_)
    if (path_key(b.path) == key) return b;
  return std::nullopt;
}

// Returns every flight, ticked or not, with the base from the scan replaced by the row's present
// choice, which may be none.
std::vector<ingest::Flight> FlightsPanel::flights() const {
  std::vector<ingest::Flight> out = flights_;
  for (std::size_t i = 0; i < out.size(); ++i) out[i].base = assigned_base(static_cast<int>(i));
  return out;
}

// As flights(), but leaves out unticked rows, so positions in the result need not match table
// rows.
std::vector<ingest::Flight> FlightsPanel::included_flights() const {
  std::vector<ingest::Flight> out;
  for (std::size_t i = 0; i < flights_.size(); ++i)
    if (row_included(static_cast<int>(i))) {
      out.push_back(flights_[i]);
      out.back().base = assigned_base(static_cast<int>(i));
    }
  return out;
}

void FlightsPanel::set_warning(int row, const std::optional<QString>& text) {
  if (row < 0 || row >= table_->rowCount()) return;
  const bool was = loading_;
  loading_ = true;
  // A fresh item replaces the old one, so clearing the mark also drops its tooltip.
  auto* item = read_only(text ? QStringLiteral("⚠️") : QString());
  if (text) item->setToolTip(plain_tooltip(*text));
  table_->setItem(row, COL_WARNING, item);
  loading_ = was;
}

void FlightsPanel::set_state(int row, const QString& text, const QString& tooltip, bool alert) {
  if (row < 0 || row >= table_->rowCount()) return;
  const bool was = loading_;
  loading_ = true;
  // Starting from a new item also drops an earlier alert's colour and role; without that,
  // paint_row would go on skipping the cell.
  auto* item = read_only(text);
  // A state cut to the column's width is whole in its tooltip.
  if (!tooltip.isEmpty() || !text.isEmpty())
    item->setToolTip(
        plain_tooltip(tooltip.isEmpty() ? text : text + QStringLiteral("\n") + tooltip));
  if (alert) {
    item->setForeground(QBrush(QColor(QString::fromStdString(pal("danger")))));
    item->setData(ALERT_ROLE, true);
  }
  table_->setItem(row, COL_STATE, item);
  loading_ = was;
}

// Blanks the state column only; marks placed by set_warning remain.
void FlightsPanel::clear_states() {
  for (int row = 0; row < table_->rowCount(); ++row) set_state(row, QString());
}

void FlightsPanel::set_locked(bool locked) {
  // Qt keeps a child that was disabled on its own disabled when its parent is enabled again, so
  // the base choices of excluded flights stay grey after unlocking.
  setEnabled(!locked);
}

}  // namespace corvane::ui
