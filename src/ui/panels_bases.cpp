#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "core/geoid.h"
#include "core/log.h"
#include "ui/panels.h"

namespace corvane::ui {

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
  table_ = new QTableWidget(0, 5, this);
  table_->verticalHeader()->setVisible(false);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setItemDelegate(new CoordDelegate(*this, table_));
  box->addWidget(table_, 1);
  connect(view_choice_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index < 0 || index >= static_cast<int>(COORD_VIEWS.size())) return;
    view_ = COORD_VIEWS[static_cast<std::size_t>(index)];
    refresh();
  });
  subscribe_retranslate();
}

void BasesPanel::retranslate() {
  title_->setText(T("panel.stations"));
  view_label_->setText(T("panel.coord_mode"));
  view_choice_->setToolTip(T("tip.mode_itrf"));
  info_->set_help(T("tip.coord_mode"));
  datum_->setText(T("panel.datum_note"));
  edit_hint_->setText(QStringLiteral("✎ ") + T("tip.base_coord"));
  {
    const QSignalBlocker block(view_choice_);
    view_choice_->clear();
    for (const char* key :
         {"panel.mode_dms", "panel.mode_deg", "panel.mode_itrf", "panel.mode_xyz"})
      view_choice_->addItem(T(key));
    if (!view_rendered_) view_ = CoordView::Itrf;
    view_rendered_ = true;
    const auto it = std::find(COORD_VIEWS.begin(), COORD_VIEWS.end(), view_);
    view_choice_->setCurrentIndex(static_cast<int>(it - COORD_VIEWS.begin()));
  }
  refresh();
}

void BasesPanel::set_view(CoordView view) {
  const auto it = std::find(COORD_VIEWS.begin(), COORD_VIEWS.end(), view);
  view_choice_->setCurrentIndex(static_cast<int>(it - COORD_VIEWS.begin()));
}

void BasesPanel::populate(const std::vector<ingest::ScannedFile>& bases) {
  bases_ = bases;
  for (const auto& b : bases_) {
    const std::string key = path_key(b.path);
    if (edits_.count(key)) continue;
    Edit e;
    if (b.header && b.header->approx_xyz) e.ecef = *b.header->approx_xyz;
    if (b.header) e.antenna_height = b.header->antenna_delta_hen[0];
    edits_[key] = e;
  }
  edit_start_.reset();
  refresh();
}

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
  set_cell(row, 4, QString::fromStdString(summary_text(ecef, view_, geoid_.get(), zone)), false);
}

void BasesPanel::refresh(std::optional<int> spared_row) {
  const QSignalBlocker block(table_);
  if (view_ == CoordView::Xyz)
    table_->setHorizontalHeaderLabels({T("panel.marker"), QStringLiteral("X [m]"),
                                       QStringLiteral("Y [m]"), QStringLiteral("Z [m]"),
                                       T("panel.coords")});
  else if (view_ == CoordView::Itrf)
    table_->setHorizontalHeaderLabels({T("panel.marker"), T("panel.col_north"), T("panel.col_east"),
                                       T("panel.col_tm3h"), T("panel.coords")});
  else
    table_->setHorizontalHeaderLabels({T("panel.marker"), T("panel.col_lat"), T("panel.col_lon"),
                                       T("panel.col_ellh"), T("panel.coords")});
  table_->setRowCount(static_cast<int>(bases_.size()));
  for (int row = 0; row < table_->rowCount(); ++row) {
    const auto& b = bases_[static_cast<std::size_t>(row)];
    const Edit& e = edits_[path_key(b.path)];
    set_cell(row, 0, QString::fromStdString(b.name()), false);
    table_->item(row, 0)->setToolTip(plain_tooltip(QString::fromStdString(b.path.string())));
    if (!spared_row || *spared_row != row) {
      const auto texts = column_texts(e.ecef, view_);
      for (int c = 1; c <= 3; ++c) {
        set_cell(row, c, QString::fromStdString(texts[static_cast<std::size_t>(c - 1)]), true);
        table_->item(row, c)->setToolTip(T("tip.base_coord"));
      }
    }
    set_summary(row, e.ecef);
  }
  table_->resizeColumnsToContents();
}

void BasesPanel::edit_started(int row) {
  if (row < 0 || row >= static_cast<int>(bases_.size())) return;
  const auto& e = edits_[path_key(bases_[static_cast<std::size_t>(row)].path)];
  edit_start_ = std::make_pair(e.ecef, zone_of(e.ecef));
}

void BasesPanel::edit_typed(int row, int column, const QString& text) {
  if (!edit_start_ || row < 0 || row >= static_cast<int>(bases_.size())) return;
  const auto value = parse_coord_text(text.toStdString());
  // An unfinished number ("-", "12.") keeps the last preview.
  if (!value) return;
  const auto& [start, zone] = *edit_start_;
  const QSignalBlocker block(table_);
  set_summary(row, apply_edit(start, view_, column, *value, zone), zone);
}

void BasesPanel::edit_committed(int row, int column, const QString& text) {
  if (row < 0 || row >= static_cast<int>(bases_.size())) return;
  const auto value = parse_coord_text(text.toStdString());
  Edit& e = edits_[path_key(bases_[static_cast<std::size_t>(row)].path)];
  const core::Vec3 start = edit_start_ ? edit_start_->first : e.ecef;
  const double zone = edit_start_ ? edit_start_->second : zone_of(e.ecef);
  edit_start_.reset();
  if (!value) {
    // Nothing usable was typed: the stored value and the display stay as they were.
    refresh();
    return;
  }
  e.ecef = apply_edit(start, view_, column, *value, zone);
  refresh();
  emit coordinates_changed();
}

void BasesPanel::edit_abandoned(int row) {
  edit_start_.reset();
  if (row < 0 || row >= static_cast<int>(bases_.size())) return;
  const QSignalBlocker block(table_);
  set_summary(row, edits_[path_key(bases_[static_cast<std::size_t>(row)].path)].ecef);
}

}  // namespace corvane::ui
