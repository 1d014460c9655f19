/*
 * Builds two modal dialogs that edit a shared core::AppSettings in place. In the settings dialog
 * the widgets hold unsaved choices: the constructor fills them, and save() checks the coordinate
 * system code, copies the fields back, writes the file and switches the language. Only the theme
 * is previewed earlier, and reject() puts the stored one back. The language dialog changes the
 * settings and the translator at each selection, and its finish() or reject() writes the file.
 */
#include "ui/settings_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/crs.h"
#include "core/log.h"
#include "core/platform.h"
#include "ui/dialog_theme.h"

namespace corvane::ui {

namespace {

auto slog() {
  return core::logger("ui.settings");
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// The theme choice keeps each entry's catalogue key, so a language switch renames it.
constexpr int NAME_KEY_ROLE = Qt::UserRole + 1;

// Shared by both dialogs. It returns nothing, so callers cannot tell that a write failed: the
// dialog still closes and the choices live on in memory only.
void write_to(const core::AppSettings& s, const std::filesystem::path& file) {
  // A settings file that cannot be written must not lose the session: log and go on.
  try {
    if (file.empty())
      s.save();
    else
      s.save(file);
  } catch (const std::exception& e) {
    slog()->error("ayarlar yazılamadı: {}", e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------- settings dialog

SettingsDialog::SettingsDialog(core::AppSettings& settings, i18n::Translator& translator,
                               QWidget* parent, std::filesystem::path settings_file)
    : QDialog(parent), settings_(settings), tr_(translator), file_(std::move(settings_file)) {
  setModal(true);
  setMinimumWidth(520);
  auto* lay = new QVBoxLayout(this);
  lay->setSpacing(14);
  title_ = new QLabel(this);
  title_->setObjectName("title");
  lay->addWidget(title_);
  auto* card = new QFrame(this);
  card->setObjectName("card");
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(18, 16, 18, 16);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(12);
  grid->setColumnStretch(1, 1);
  // Starts a titled block of the grid. The label comes in by reference, so the call fills the
  // member that retranslate() later gives its text.
  auto section = [&](QLabel*& label, int row) {
    label = new QLabel(card);
    label->setObjectName("accent");
    grid->addWidget(label, row, 0, 1, 2);
  };
  section(general_, 0);
  lang_label_ = new QLabel(card);
  language_ = new QComboBox(card);
  language_->addItem(QString::fromUtf8("Türkçe"));
  language_->addItem("English");
  // A stored value other than "tr" shows as English, and save() maps index 0 back to "tr" and the
  // rest to "en", so the order of the two entries matters. A stored "de" would be saved as "en".
  language_->setCurrentIndex(settings_.language == "tr" ? 0 : 1);
  grid->addWidget(lang_label_, 1, 0);
  grid->addWidget(language_, 1, 1);
  theme_label_ = new QLabel(card);
  theme_ = new QComboBox(card);
  int current_theme = 0;
  for (const auto& t : dialog_theme().themes) {
    // count() is read before the entry is added, so it is the index that entry will get: a match
    // on the second theme gives 1. An unknown code leaves 0, the first theme.
    if (t.code == q(settings_.theme)) current_theme = theme_->count();
    theme_->addItem(t.name_key, t.code);
    theme_->setItemData(theme_->count() - 1, t.name_key, NAME_KEY_ROLE);
  }
  theme_->setCurrentIndex(current_theme);
  grid->addWidget(theme_label_, 2, 0);
  grid->addWidget(theme_, 2, 1);
  section(ppk_, 3);
  antex_label_ = new QLabel(card);
  grid->addWidget(antex_label_, 4, 0, 1, 2);
  auto* antex_row = new QHBoxLayout;
  antex_row->setSpacing(6);
  antex_ = new QLineEdit(q(settings_.antex_path), card);
  browse_ = new QPushButton(card);
  antex_row->addWidget(antex_, 1);
  antex_row->addWidget(browse_);
  grid->addLayout(antex_row, 5, 0, 1, 2);
  ratio_ = new QCheckBox(card);
  ratio_->setChecked(settings_.ratio_dynamic);
  grid->addWidget(ratio_, 6, 0, 1, 2);
  // The engine's elevation mask, which batch mode takes from here as well.
  mask_label_ = new QLabel(card);
  mask_ = new QDoubleSpinBox(card);
  mask_->setRange(0.0, 45.0);
  mask_->setDecimals(1);
  mask_->setSingleStep(1.0);
  mask_->setSuffix(QString::fromUtf8("°"));
  // The spin box clamps and rounds what it is given: a stored 50 shows as 45.0 and 12.34 as 12.3,
  // and save() then stores the shown number.
  mask_->setValue(settings_.elevation_mask_deg);
  auto* mask_row = new QHBoxLayout;
  mask_row->addWidget(mask_);
  mask_row->addStretch(1);
  grid->addWidget(mask_label_, 7, 0);
  grid->addLayout(mask_row, 7, 1);
  crs_label_ = new QLabel(card);
  crs_ = new QLineEdit(q(settings_.output_crs), card);
  crs_note_ = new QLabel(card);
  crs_note_->setObjectName("muted");
  crs_note_->setWordWrap(true);
  // PROJ's names and error reasons are shown literally; automatic detection could take text with
  // angle brackets for rich text.
  crs_note_->setTextFormat(Qt::PlainText);
  // Label, field and what the code names each across the grid, as the ANTEX file's: the
  // field's hint and PROJ's names are long.
  grid->addWidget(crs_label_, 8, 0, 1, 2);
  grid->addWidget(crs_, 9, 0, 1, 2);
  grid->addWidget(crs_note_, 10, 0, 1, 2);
  section(privacy_, 11);
  telemetry_ = new QCheckBox(card);
  telemetry_->setChecked(settings_.telemetry_enabled);
  grid->addWidget(telemetry_, 12, 0, 1, 2);
  environment_ = new QCheckBox(card);
  environment_->setChecked(settings_.environment_data);
  grid->addWidget(environment_, 13, 0, 1, 2);
  auto_update_ = new QCheckBox(card);
  auto_update_->setChecked(settings_.auto_update);
  grid->addWidget(auto_update_, 14, 0, 1, 2);
  lay->addWidget(card);
  lay->addStretch(1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  save_ = new QPushButton(this);
  save_->setObjectName("primary");
  row->addWidget(save_);
  lay->addLayout(row);

  // Connected only after the list is filled and the stored theme selected, since both can change
  // the index and would start a preview during construction.
  connect(theme_, &QComboBox::currentIndexChanged, this,
          [this](int) { apply_theme(theme_->currentData().toString()); });
  connect(browse_, &QPushButton::clicked, this, [this] {
    const QString file =
        QFileDialog::getOpenFileName(this, q(tr_.tr("panel.antex_file")), {},
                                     "ANTEX (*.atx);;" + q(tr_.tr("panel.filter_all")) + " (*.*)");
    // A cancelled file dialog returns an empty string; the path already in the field is kept then.
    if (!file.isEmpty()) antex_->setText(file);
  });
  // editingFinished comes on Return or when the field loses focus, so a half-typed code is not
  // opened at each key press.
  connect(crs_, &QLineEdit::editingFinished, this, &SettingsDialog::show_crs_note);
  connect(save_, &QPushButton::clicked, this, &SettingsDialog::save);
  sub_ = tr_.subscribe([this] { retranslate(); });
}

SettingsDialog::~SettingsDialog() {
  // The subscribed lambda holds `this`; left in place, a later language switch would call into a
  // destroyed dialog.
  tr_.unsubscribe(sub_);
}

void SettingsDialog::retranslate() {
  setWindowTitle(q(tr_.tr("settings.title")));
  title_->setText(q(tr_.tr("settings.title")));
  general_->setText(q(tr_.tr("settings.section_general")));
  lang_label_->setText(q(tr_.tr("app.language")));
  theme_label_->setText(q(tr_.tr("theme.label")));
  // Only the text is replaced: the theme code in the user data and the current index stay, so no
  // preview is triggered.
  for (int i = 0; i < theme_->count(); ++i)
    theme_->setItemText(i, q(tr_.tr(theme_->itemData(i, NAME_KEY_ROLE).toString().toStdString())));
  ppk_->setText(q(tr_.tr("settings.section_ppk")));
  antex_label_->setText(q(tr_.tr("panel.antex_file")));
  antex_->setToolTip(q(tr_.tr("tip.antex_file")));
  browse_->setText(q(tr_.tr("gen.browse")));
  ratio_->setText(q(tr_.tr("settings.ratio_dynamic")));
  ratio_->setToolTip(q(tr_.tr("tip.ratio_dynamic")));
  mask_label_->setText(q(tr_.tr("rep.elevation_mask")));
  mask_->setToolTip(q(tr_.tr("tip.elevation_mask")));
  crs_label_->setText(q(tr_.tr("rep.coordinate_system")));
  crs_->setPlaceholderText(q(tr_.tr("settings.crs_placeholder")));
  crs_->setToolTip(q(tr_.tr("tip.crs")));
  // The note for an empty field is catalogue text, so the note is rebuilt from the field's present
  // content.
  show_crs_note();
  privacy_->setText(q(tr_.tr("settings.section_privacy")));
  telemetry_->setText(q(tr_.tr("settings.telemetry")));
  telemetry_->setToolTip(q(tr_.tr("tip.telemetry")));
  environment_->setText(q(tr_.tr("settings.environment_data")));
  auto_update_->setText(q(tr_.tr("settings.auto_update")));
  save_->setText(q(tr_.tr("settings.save")));
}

void SettingsDialog::write_settings() {
  write_to(settings_, file_);
}

// Makes the same check as save() without storing anything. An empty field is valid and shows the
// WGS84 text; an opened code shows as "name (code)", a refused one as a warning sign and the
// reason.
void SettingsDialog::show_crs_note() {
  const std::string code = crs_->text().trimmed().toStdString();
  if (code.empty()) {
    crs_note_->setText(q(tr_.tr("rep.coordinate_system_wgs84")));
    return;
  }
  std::string why;
  const auto crs = core::open_crs(code, &why);
  crs_note_->setText(crs ? q((*crs)->info().name + " (" + (*crs)->info().code + ")")
                         : QString::fromUtf8("⚠ ") + q(why));
}

// Works in two stages: the code check may return early with the dialog still open, and settings_
// is assigned only after it. A blank field skips the check and stores an empty code.
void SettingsDialog::save() {
  // A code PROJ does not know would fail every later job: refused here, with nothing stored.
  std::string crs_code = crs_->text().trimmed().toStdString();
  if (!crs_code.empty()) {
    std::string why;
    const auto crs = core::open_crs(crs_code, &why);
    if (!crs) {
      show_crs_note();
      QMessageBox box(QMessageBox::Warning, q(tr_.tr("gen.warning")),
                      q(tr_.tr("settings.crs_unknown", {{"code", crs_code}, {"why", why}})),
                      QMessageBox::Ok, this);
      box.setTextFormat(Qt::PlainText);
      if (refusal_hook_)
        refusal_hook_(box.text());
      else
        box.exec();
      crs_->setFocus();
      return;
    }
    // The code reported by the opened system is stored, not the text as typed.
    crs_code = (*crs)->info().code;
  }
  settings_.output_crs = crs_code;
  settings_.elevation_mask_deg = mask_->value();
  const std::string lang = language_->currentIndex() == 0 ? "tr" : "en";
  settings_.language = lang;
  settings_.antex_path = antex_->text().trimmed().toStdString();
  const QString code = theme_->currentData().toString();
  settings_.theme = code.isEmpty() ? "dark" : code.toStdString();
  settings_.ratio_dynamic = ratio_->isChecked();
  settings_.telemetry_enabled = telemetry_->isChecked();
  settings_.environment_data = environment_->isChecked();
  settings_.auto_update = auto_update_->isChecked();
  settings_.onboarding_done = true;
  // The file is written before listeners hear of the new language. A failed write is only logged,
  // so the switch and accept() still follow.
  write_settings();
  tr_.set_language(lang);
  // Set before accept(), so that a close event from here on does not write the file again.
  finishing_ = true;
  accept();
}

// Of the dialog's methods only save() assigns settings_.theme, so during a preview it still names
// the theme to return to. This path itself writes no file.
void SettingsDialog::reject() {
  // Escape or the title bar: undo a theme preview.
  apply_theme(q(settings_.theme));
  QDialog::reject();
}

// QDialog::closeEvent() calls reject() on a visible dialog, so the theme preview is undone here as
// well. Of the settings, this method changes just onboarding_done before writing.
void SettingsDialog::closeEvent(QCloseEvent* event) {
  if (!finishing_) {
    // Closing by the title bar still completes the first run; the unsaved choices are dropped.
    finishing_ = true;
    settings_.onboarding_done = true;
    write_settings();
  }
  QDialog::closeEvent(event);
}

bool show_settings_dialog(core::AppSettings& settings, i18n::Translator& translator,
                          QWidget* parent) {
  SettingsDialog dlg(settings, translator, parent);
  return dlg.exec() == QDialog::Accepted;
}

// ---------------------------------------------------------------- language dialog

LanguageDialog::LanguageDialog(core::AppSettings& settings, i18n::Translator& translator,
                               QWidget* parent, std::filesystem::path settings_file)
    : QDialog(parent), settings_(settings), tr_(translator), file_(std::move(settings_file)) {
  setModal(true);
  // The texts of this dialog are fixed and bilingual, as the user may not have chosen a language
  // yet. It therefore needs no retranslation and no subscription.
  setWindowTitle("Dil / Language");
  setMinimumWidth(440);
  auto* lay = new QVBoxLayout(this);
  lay->setSpacing(14);
  lay->setContentsMargins(22, 20, 22, 18);
  auto* head = new QHBoxLayout;
  head->setContentsMargins(0, 0, 0, 0);
  head->setSpacing(12);
  QPixmap icon(QString::fromStdString((core::platform::assets_dir() / "icon.png").string()));
  // An icon that cannot be loaded gives a null pixmap, and the header is then laid out without it.
  if (!icon.isNull()) {
    auto* ic = new QLabel(this);
    ic->setPixmap(icon.scaled(44, 44, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    head->addWidget(ic);
  }
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  auto* title = new QLabel("Corvane", this);
  title->setObjectName("title");
  auto* sub = new QLabel(QString::fromUtf8("Dil seçimi / Language"), this);
  sub->setObjectName("accent");
  names->addWidget(title);
  names->addWidget(sub);
  head->addLayout(names);
  head->addStretch(1);
  lay->addLayout(head);
  auto* hint = new QLabel(QString::fromUtf8("Uygulamayı hangi dilde kullanmak istersiniz?\n"
                                            "Which language would you like to use?"),
                          this);
  hint->setObjectName("muted");
  hint->setWordWrap(true);
  lay->addWidget(hint);
  auto* card = new QFrame(this);
  card->setObjectName("card");
  auto* cl = new QVBoxLayout(card);
  cl->setContentsMargins(18, 14, 18, 14);
  cl->setSpacing(10);
  tr_button_ = new QRadioButton(QString::fromUtf8("Türkçe"), card);
  en_button_ = new QRadioButton("English", card);
  (settings_.language == "en" ? en_button_ : tr_button_)->setChecked(true);
  cl->addWidget(tr_button_);
  cl->addWidget(en_button_);
  lay->addWidget(card);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  continue_ = new QPushButton("Devam / Continue", this);
  continue_->setObjectName("primary");
  row->addWidget(continue_);
  lay->addLayout(row);
  // Connected after the initial setChecked(), so opening the dialog does not switch the language.
  // Radio buttons with the same parent exclude each other, so one click toggles both; testing `on`
  // lets just the newly selected one act.
  connect(tr_button_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) choose("tr");
  });
  connect(en_button_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) choose("en");
  });
  connect(continue_, &QPushButton::clicked, this, &LanguageDialog::finish);
}

void LanguageDialog::choose(const char* code) {
  settings_.language = code;
  tr_.set_language(code);
}

void LanguageDialog::finish() {
  if (done_) return;
  done_ = true;
  // Needed even when nothing was clicked, because the preselected button never ran choose(). A
  // stored "de", for example, preselects Turkish, and Continue then stores "tr".
  choose(en_button_->isChecked() ? "en" : "tr");
  write_to(settings_, file_);
  accept();
}

void LanguageDialog::reject() {
  // The title bar (or Escape) stores the choice shown, as Continue does: the first run's answer
  // is always kept.
  if (done_) return QDialog::reject();
  // From here a further reject() goes straight to QDialog, so the choice is stored once.
  done_ = true;
  choose(en_button_->isChecked() ? "en" : "tr");
  write_to(settings_, file_);
  accept();
}

// Once onboarding is done no dialog opens and the translator's present language is returned. The
// result of exec() is ignored, since finish() and reject() both store a choice.
std::string ask_language_on_first_run(core::AppSettings& settings, i18n::Translator& translator,
                                      QWidget* parent) {
  if (!settings.onboarding_done) {
    LanguageDialog dlg(settings, translator, parent);
    settings.onboarding_done = true;  // written by the dialog together with the language
    dlg.exec();
  }
  return translator.language();
}

}  // namespace corvane::ui
