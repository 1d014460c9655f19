/*
 * Holds the output folder, the processing options, the run buttons and the progress and result
 * display, and reports the user's actions as signals without running a job itself. Option changes
 * emit options_changed and folder edits emit output_edited, while set_output_text changes the
 * folder without that signal. The owner drives the display through set_running, progress_started,
 * set_stage_text and set_result. Texts are filled in by retranslate, not while the widgets are
 * built. Whatever can alter the wrapped lines ends in claim_height, which recomputes the panel's
 * minimum height.
 */
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "core/geoid_choice.h"
#include "core/platform.h"
#include "ui/panels.h"

namespace corvane::ui {

namespace fs = std::filesystem;

namespace {

// The geoid choice's fixed entries (stored codes) and the entry that opens the grid file picker.
constexpr const char* GEOID_CODES[] = {"", "tg20", "egm96"};
// Runs parallel to GEOID_CODES: entry i of the combo box takes its code from one array and its
// text from the other, so both must keep the same length and order.
constexpr const char* GEOID_KEYS[] = {"panel.geoid_none", "panel.geoid_tg20", "panel.geoid_egm96"};
// A marker stored as item data, not a geoid; geoid() turns it into an empty string should it ever
// be the current entry.
const QString PICK_GRID = QStringLiteral("?pick");

}  // namespace

ProcessPanel::ProcessPanel(i18n::Translator& translator, QWidget* parent)
    : QFrame(parent), Translated(translator) {
  setObjectName(QStringLiteral("card"));
  auto* box = new QVBoxLayout(this);

  auto* out_row = new QHBoxLayout();
  output_label_ = new QLabel(this);
  output_ = new QLineEdit(this);
  browse_ = new QPushButton(this);
  out_row->addWidget(output_label_);
  out_row->addWidget(output_, 1);
  out_row->addWidget(browse_);
  box->addLayout(out_row);

  auto* sys_row = new QHBoxLayout();
  systems_label_ = new QLabel(this);
  systems_label_->setObjectName(QStringLiteral("muted"));
  sys_row->addWidget(systems_label_);
  for (std::size_t i = 0; i < SYSTEMS.size(); ++i) {
    system_boxes_[i] = new QCheckBox(this);
    // Set before the signal is connected, so the starting ticks do not count as option changes.
    system_boxes_[i]->setChecked(SYSTEMS[i].checked);
    sys_row->addWidget(system_boxes_[i]);
    connect(system_boxes_[i], &QCheckBox::toggled, this, [this] { emit options_changed(); });
  }
  systems_info_ = new InfoLabel({}, this);
  sys_row->addWidget(systems_info_);
  sys_row->addStretch(1);
  box->addLayout(sys_row);

  auto* opt_row = new QHBoxLayout();
  cull_ = new QCheckBox(this);
  preview_ = new QCheckBox(this);
  kml_ = new QCheckBox(this);
  preview_->setChecked(true);
  for (auto* b : {cull_, preview_, kml_}) {
    opt_row->addWidget(b);
    connect(b, &QCheckBox::toggled, this, [this] { emit options_changed(); });
  }
  opt_row->addSpacing(10);
  geoid_label_ = new QLabel(this);
  geoid_label_->setObjectName(QStringLiteral("muted"));
  geoid_ = new QComboBox(this);
  // The texts change with the language: the width follows them, so none is cut.
  geoid_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // Added without texts; render_geoid_items supplies them by index and code.
  for (const char* code : GEOID_CODES) geoid_->addItem(QString(), QString::fromLatin1(code));
  geoid_->addItem(QString(), PICK_GRID);
  opt_row->addWidget(geoid_label_);
  opt_row->addWidget(geoid_);
  // activated fires for the user's choice, even of the entry already shown, and not for
  // setCurrentIndex. So set_geoid does not run the checks in geoid_chosen.
  connect(geoid_, &QComboBox::activated, this, &ProcessPanel::geoid_chosen);
  options_info_ = new InfoLabel({}, this);
  opt_row->addWidget(options_info_);
  opt_row->addStretch(1);
  box->addLayout(opt_row);

  auto* layout_row = new QHBoxLayout();
  layout_label_ = new QLabel(this);
  layout_label_->setObjectName(QStringLiteral("muted"));
  layout_choice_ = new QComboBox(this);
  layout_choice_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // Adding the first item moves the index from -1 to 0; that happens before the connection below,
  // so it emits no options_changed.
  layout_choice_->addItems({QString(), QString()});
  layout_info_ = new InfoLabel({}, this);
  disk_hint_ = new QLabel(this);
  disk_hint_->setObjectName(QStringLiteral("muted"));
  disk_hint_->setTextFormat(Qt::PlainText);
  disk_hint_->setWordWrap(true);
  layout_row->addWidget(layout_label_);
  layout_row->addWidget(layout_choice_);
  layout_row->addWidget(layout_info_);
  layout_row->addSpacing(14);
  layout_row->addWidget(disk_hint_, 1);
  box->addLayout(layout_row);
  connect(layout_choice_, &QComboBox::currentIndexChanged, this,
          [this] { emit options_changed(); });

  rinex_ = new QPushButton(this);

  auto* run_row = new QHBoxLayout();
  run_ = new QPushButton(this);
  run_->setObjectName(QStringLiteral("primary"));
  cancel_ = new QPushButton(this);
  cancel_->setEnabled(false);
  report_ = new QPushButton(this);
  report_->setEnabled(false);
  run_row->addWidget(run_, 1);
  run_row->addWidget(cancel_);
  run_row->addWidget(report_);
  // Beside the run buttons rather than on a row of its own: on a 768-pixel screen that row is
  // the height the solution bars need.
  run_row->addWidget(rinex_);
  box->addLayout(run_row);

  progress_ = new QProgressBar(this);
  progress_->setRange(0, 1000);
  progress_->setValue(0);
  box->addWidget(progress_);
  stage_ = new QLabel(this);
  stage_->setObjectName(QStringLiteral("muted"));
  stage_->setTextFormat(Qt::PlainText);
  box->addWidget(stage_);
  bars_ = new StatusBars(translator, this);
  box->addWidget(bars_);
  // A job with many kinds of shortfall has many result lines: beyond a few they scroll, so the
  // panel never claims more height than a small screen has.
  result_scroll_ = new QScrollArea(this);
  result_scroll_->setFrameShape(QFrame::NoFrame);
  result_scroll_->setWidgetResizable(true);
  result_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  result_scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  // Needs no parent here, as the scroll area takes ownership in setWidget.
  result_ = new QLabel();
  result_->setWordWrap(true);
  result_->setTextFormat(Qt::PlainText);
  result_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  result_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  result_scroll_->setWidget(result_);
  result_scroll_->viewport()->setAutoFillBackground(false);
  // Must follow setWidget, which switches the label's background filling on.
  result_->setAutoFillBackground(false);
  box->addWidget(result_scroll_);
  box->addStretch(1);

  connect(browse_, &QPushButton::clicked, this, [this] {
    const QString dir = QFileDialog::getExistingDirectory(this, T("panel.output_folder"),
                                                          output_->text().trimmed());
    if (dir.isEmpty()) return;
    set_output_text(dir);
    // Emitted by hand, since a text set by the program raises no textEdited.
    emit output_edited();
  });
  // textEdited: the user's typing only; texts set by the program go through set_output_text.
  connect(output_, &QLineEdit::textEdited, this, [this] { emit output_edited(); });
  // textChanged covers typed and program-set texts alike, so the disk hint follows both.
  connect(output_, &QLineEdit::textChanged, this, [this] { refresh_disk_hint(); });
  connect(run_, &QPushButton::clicked, this, &ProcessPanel::process_requested);
  connect(cancel_, &QPushButton::clicked, this, &ProcessPanel::cancel_requested);
  connect(report_, &QPushButton::clicked, this, &ProcessPanel::open_report_requested);
  connect(rinex_, &QPushButton::clicked, this, &ProcessPanel::rinex_analysis_requested);
  subscribe_retranslate();
}

void ProcessPanel::retranslate() {
  output_label_->setText(T("panel.output_folder"));
  browse_->setText(T("gen.browse"));
  systems_label_->setText(T("rep.systems") + QStringLiteral(":"));
  for (std::size_t i = 0; i < SYSTEMS.size(); ++i) {
    system_boxes_[i]->setText(T(SYSTEMS[i].key));
    system_boxes_[i]->setToolTip(T("tip.systems"));
  }
  systems_info_->set_help(T("tip.systems"));
  cull_->setText(T("panel.quality_filter"));
  cull_->setToolTip(T("tip.quality_filter"));
  geoid_label_->setText(T("panel.geoid") + QStringLiteral(":"));
  geoid_label_->setToolTip(T("tip.geoid"));
  geoid_->setToolTip(T("tip.geoid"));
  render_geoid_items();
  preview_->setText(T("panel.ortho_preview"));
  preview_->setToolTip(T("tip.ortho_preview"));
  kml_->setText(T("panel.kml"));
  kml_->setToolTip(T("tip.kml"));
  options_info_->set_help(T("tip.geoid"));
  layout_label_->setText(T("panel.output_mode") + QStringLiteral(":"));
  layout_choice_->setItemText(0, T("panel.output_per_flight"));
  layout_choice_->setItemText(1, T("panel.output_single"));
  layout_info_->set_help(T("tip.output_mode"));
  rinex_->setText(QStringLiteral("🛰  ") + T("panel.rinex_analysis"));
  rinex_->setToolTip(T("tip.rinex_analysis"));
  run_->setText(QStringLiteral("▶  ") + T("panel.process"));
  run_->setToolTip(T("tip.process"));
  cancel_->setText(T("panel.cancel"));
  report_->setText(T("panel.open_report"));
  // Passes the remembered text through again: an idle stage is translated anew, while a text given
  // by the caller stays as it was.
  set_stage_text(stage_text_);
  refresh_disk_hint();
  // Other languages have other text lengths, so lines may wrap differently.
  claim_height();
}

void ProcessPanel::set_stage_text(const QString& text) {
  // Keeps the caller's text and not the one displayed, so that an empty one still means idle at
  // the next language change.
  stage_text_ = text;
  stage_->setText(text.isEmpty() ? T("panel.progress_idle") : text);
}

void ProcessPanel::set_result(const QString& text, bool alert) {
  result_->setText(text);
  const QString name = alert ? QStringLiteral("warning") : QString();
  // Restyling is skipped while the alert state stays the same, which spares work on repeated
  // results.
  if (result_->objectName() != name) {
    result_->setObjectName(name);
    // The warning colour comes from the style sheet by object name: re-polish.
    result_->style()->unpolish(result_);
    result_->style()->polish(result_);
  }
  claim_height();
}

void ProcessPanel::claim_height() {
  // The result lines' own height at their width, up to RESULT_LINES lines; more scroll.
  constexpr int RESULT_LINES = 5;
  // Before the first layout the viewport has no usable width, so the panel's width less 40 pixels
  // stands in, and never less than 1.
  const int view_w =
      std::max(1, result_scroll_->viewport()->width() > 1 ? result_scroll_->viewport()->width()
                                                          : this->width() - 40);
  // An empty result takes no height at all, leaving no blank strip under the bars.
  const int text_h = result_->text().isEmpty() ? 0 : result_->heightForWidth(view_w);
  // With a line spacing of 16 the cap is 16 * 5 + 4 = 84 pixels: a text 48 high gets 48 and no
  // scroll bar, one 128 high gets 84 and scrolls.
  const int cap = result_->fontMetrics().lineSpacing() * RESULT_LINES + 4;
  result_scroll_->setVerticalScrollBarPolicy(text_h > cap ? Qt::ScrollBarAsNeeded
                                                          : Qt::ScrollBarAlwaysOff);
  // Fixed before the layout is measured below, since the panel's total includes this area.
  result_scroll_->setFixedHeight(std::min(std::max(text_h, 0), cap));
  // Word-wrapped lines need the height of their actual width, not of their size hint's.
  const int width = this->width() > 0 ? this->width() : sizeHint().width();
  const int need = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                                 : layout()->totalSizeHint().height();
  // An unchanged value is not set again, which avoids needless layout passes.
  if (need != minimumHeight()) setMinimumHeight(need);
}

void ProcessPanel::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // Wrapping depends on the width alone. Ignoring pure height changes also keeps the height set by
  // claim_height from calling it again.
  if (event->size().width() != event->oldSize().width()) claim_height();
}

void ProcessPanel::set_running(bool running) {
  run_->setEnabled(!running);
  cancel_->setEnabled(running);
  if (running) {
    progress_->setRange(0, 0);  // busy
    bars_->reset();
    set_result({}, false);
    // The last job's report must not be opened as if it belonged to the new one. Ending a run
    // leaves this button, the stage and the result as they are.
    report_->setEnabled(false);
    set_stage_text(QStringLiteral("● ") + T("panel.reading"));
  } else {
    // A job that ends before reporting progress has left the bar in busy mode; this stops the
    // animation.
    progress_started();
  }
}

void ProcessPanel::progress_started() {
  // A maximum of 0 marks busy mode. Otherwise the bar already shows real progress, and a repeated
  // call must not set it back to zero.
  if (progress_->maximum() == 0) {
    progress_->setRange(0, 1000);
    progress_->setValue(0);
  }
}

// Joins the letters of the ticked systems in the order of SYSTEMS, whatever order they were ticked
// in. With none ticked it returns "G", so the result is not empty.
std::string ProcessPanel::systems() const {
  std::string letters;
  for (std::size_t i = 0; i < SYSTEMS.size(); ++i)
    if (system_boxes_[i]->isChecked()) letters += SYSTEMS[i].letter;
  return letters.empty() ? "G" : letters;
}

void ProcessPanel::set_needed_bytes(std::uint64_t bytes) {
  needed_ = bytes;
  refresh_disk_hint();
}

void ProcessPanel::set_output_text(const QString& text) {
  output_->setText(text);  // setText does not emit textEdited
}

namespace {

// The nearest existing folder on the way up from `text`; absent when none.
std::optional<fs::path> nearest_existing(const std::string& text) {
  if (text.empty()) return std::nullopt;
  fs::path p(text);
  std::error_code ec;
  // If only /data exists, "/data/out/new" steps up through /data/out and stops at /data. A
  // relative name such as "new" has an empty parent, which ends the loop with no result.
  while (!p.empty() && !fs::is_directory(p, ec)) {
    const fs::path parent = p.parent_path();
    // A root is its own parent; without this test a missing drive would loop forever.
    if (parent == p) return std::nullopt;
    p = parent;
  }
  if (p.empty()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::uint64_t> ProcessPanel::output_free_bytes() const {
  // The output folder may not have been created yet, so the space is asked of the nearest folder
  // that exists.
  const auto folder = nearest_existing(output_->text().trimmed().toStdString());
  if (!folder) return std::nullopt;
  return core::platform::free_space_bytes(*folder);
}

void ProcessPanel::refresh_disk_hint() {
  const std::string text = output_->text().trimmed().toStdString();
  if (text.empty()) {
    disk_hint_->clear();
    return;
  }
  QStringList parts;
  // When no folder exists on the way up, the typed path itself is asked; if that yields no figure,
  // the space part is left out.
  const fs::path folder = nearest_existing(text).value_or(fs::path(text));
  if (const auto free = core::platform::free_space_bytes(folder)) {
    parts << T("panel.disk_out") + QStringLiteral(" — ") +
                 T("panel.disk_free",
                   {{"free", fmt::format("{:.1f}", static_cast<double>(*free) / 1e9)}});
    // Zero means no estimate, so neither the need nor the low-space warning is shown.
    if (needed_ > 0) {
      parts << T("panel.disk_need",
                 {{"need", fmt::format("{:.2f}", static_cast<double>(needed_) / 1e9)}}) +
                   QStringLiteral(" ") + T("panel.disk_same");
      // Warns below a margin of a tenth: a need of 10 GB with 10.5 GB free is under 11 GB and gets
      // the warning.
      if (static_cast<double>(*free) < static_cast<double>(needed_) * 1.1)
        parts << QStringLiteral("⚠️ ") + T("panel.disk_low");
    }
  }
  // Only Windows tells removable and network drives apart reliably enough to warn.
  if (core::platform::system_kind() == core::platform::SystemKind::Windows) {
    const auto type = core::platform::drive_type(fs::absolute(fs::path(text)));
    if (type == core::platform::DriveType::Removable || type == core::platform::DriveType::Network)
      parts << QStringLiteral("⚠️ ") + T("panel.disk_removable");
  }
  disk_hint_->setText(parts.join(QStringLiteral("   ·   ")));
}

// Covers the inputs and the analysis button. The run and cancel buttons are left to set_running,
// so the two calls do not undo each other.
void ProcessPanel::set_options_locked(bool locked) {
  for (QWidget* w : std::initializer_list<QWidget*>{output_, browse_, rinex_, cull_, geoid_,
                                                    preview_, kml_, layout_choice_})
    w->setEnabled(!locked);
  for (auto* b : system_boxes_) b->setEnabled(!locked);
}

std::string ProcessPanel::geoid() const {
  const QString code = geoid_->currentData().toString();
  return code == PICK_GRID ? std::string() : code.toStdString();
}

void ProcessPanel::render_geoid_items() {
  for (int i = 0; i < geoid_->count(); ++i) {
    const QString code = geoid_->itemData(i).toString();
    // The index decides first, for the fixed entries. With a grid file loaded, entry 3 is the
    // file, shown by its name without the folder, and entry 4 is the picker.
    if (i < static_cast<int>(std::size(GEOID_KEYS)))
      geoid_->setItemText(i, T(GEOID_KEYS[i]));
    else if (code == PICK_GRID)
      geoid_->setItemText(i, T("panel.geoid_file"));
    else
      geoid_->setItemText(
          i, T("panel.geoid_file_named", {{"name", QFileInfo(code).fileName().toStdString()}}));
  }
}

void ProcessPanel::set_geoid(const std::string& geoid) {
  const QString code = QString::fromStdString(geoid);
  // The two built-in codes match in any case, so "TG20" selects "tg20". Other values are looked up
  // as written, because the case of a file path can matter.
  int index = geoid_->findData(code.toLower() == QStringLiteral("tg20") ||
                                       code.toLower() == QStringLiteral("egm96")
                                   ? code.toLower()
                                   : code);
  if (index < 0) {
    // A grid file: one entry of its own before the picker, replacing an earlier file's.
    const int pick = geoid_->findData(PICK_GRID);
    // The picker sits at index 3 after the fixed entries, or at 4 when a file's entry stands
    // before it. Only in the second case is there an entry to remove.
    if (pick > static_cast<int>(std::size(GEOID_CODES))) geoid_->removeItem(pick - 1);
    // Looked up again, as a removal has moved the picker down by one; inserting at its index puts
    // the file just before it.
    index = geoid_->findData(PICK_GRID);
    geoid_->insertItem(index, QString(), code);
    geoid_->setItemData(index, plain_tooltip(code), Qt::ToolTipRole);
    render_geoid_items();
  }
  const QSignalBlocker block(geoid_);
  geoid_->setCurrentIndex(index);
  // Remembers the last accepted entry, to which geoid_chosen returns after a cancelled or refused
  // choice.
  geoid_index_ = index;
}

void ProcessPanel::geoid_chosen(int index) {
  QString code = geoid_->itemData(index).toString();
  // The combo box already shows the new entry when activated arrives, so giving up means moving it
  // back.
  const auto back = [&] {
    const QSignalBlocker block(geoid_);
    geoid_->setCurrentIndex(geoid_index_);
  };
  if (code == PICK_GRID) {
    // When set, grid_picker_ replaces the file dialog; an empty path from either counts as
    // cancelled.
    code = grid_picker_ ? grid_picker_()
                        : QFileDialog::getOpenFileName(
                              this, T("panel.geoid_pick"), {},
                              QStringLiteral("%1 (*.gtx *.npz *.grd *.txt *.asc *.xyz);;%2 (*)")
                                  .arg(T("panel.geoid_grids"), T("panel.filter_all")));
    if (code.isEmpty()) return back();
  }
  // Checked now, not at the start: a geoid that cannot be had is said while the user chooses.
  if (!code.isEmpty()) {
    const auto choice = core::choose_settings_geoid(code.toStdString(), false);
    if (!choice.model) {
      back();
      // Not blocking, as the window's other warnings.
      auto* box = new QMessageBox(QMessageBox::Warning, T("gen.warning"),
                                  T("panel.geoid_unusable", {{"why", choice.error}}),
                                  QMessageBox::Ok, this);
      box->setTextFormat(Qt::PlainText);
      // Nobody holds the box once this method returns, so it has to delete itself.
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
      return;
    }
  }
  // Reached only by "none" or a geoid that yielded a model. set_geoid comes before the signal, so
  // a receiver calling geoid() gets the new value.
  set_geoid(code.toStdString());
  emit options_changed();
}

}  // namespace corvane::ui
