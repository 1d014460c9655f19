// The settings dialog (language, theme with live preview, ANTEX file, dynamic ratio, elevation
// mask, output coordinate system, sharing, environment data, update check at start) and the
// bilingual first-run language dialog. Both change the shared settings in place and write the
// settings file (atomically). UI thread only.
#pragma once

#include <filesystem>
#include <functional>

#include <QDialog>

#include "core/settings.h"
#include "i18n/translator.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace corvane::ui {

class SettingsDialog : public QDialog {
  Q_OBJECT
 public:
  // `settings_file` empty: the user's configuration folder.
  SettingsDialog(core::AppSettings& settings, i18n::Translator& translator,
                 QWidget* parent = nullptr, std::filesystem::path settings_file = {});
  ~SettingsDialog() override;

  QComboBox* language_choice() const { return language_; }
  QComboBox* theme_choice() const { return theme_; }
  QLineEdit* antex_field() const { return antex_; }
  QCheckBox* ratio_box() const { return ratio_; }
  QDoubleSpinBox* mask_box() const { return mask_; }
  QLineEdit* crs_field() const { return crs_; }
  // What the CRS field's code names (PROJ's name), or why it cannot be used.
  QLabel* crs_note() const { return crs_note_; }
  // Receives a refusal's message instead of a modal box (tests).
  void set_refusal_hook(std::function<void(const QString&)> hook) {
    refusal_hook_ = std::move(hook);
  }
  QCheckBox* telemetry_box() const { return telemetry_; }
  QCheckBox* environment_box() const { return environment_; }
  QCheckBox* auto_update_box() const { return auto_update_; }
  QPushButton* save_button() const { return save_; }

  // Save: store every field, write the file, switch the language, close as accepted. A
  // coordinate system PROJ does not know is refused with a message; nothing is stored then.
  void save();

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void retranslate();
  void write_settings();
  void show_crs_note();

  core::AppSettings& settings_;
  i18n::Translator& tr_;
  std::filesystem::path file_;
  i18n::Translator::SubscriptionId sub_ = 0;
  bool finishing_ = false;
  std::function<void(const QString&)> refusal_hook_;
  QLabel *title_ = nullptr, *general_ = nullptr, *lang_label_ = nullptr, *theme_label_ = nullptr,
         *ppk_ = nullptr, *antex_label_ = nullptr, *privacy_ = nullptr, *mask_label_ = nullptr,
         *crs_label_ = nullptr, *crs_note_ = nullptr;
  QComboBox* language_ = nullptr;
  QComboBox* theme_ = nullptr;
  QLineEdit* antex_ = nullptr;
  QPushButton* browse_ = nullptr;
  QCheckBox* ratio_ = nullptr;
  QDoubleSpinBox* mask_ = nullptr;
  QLineEdit* crs_ = nullptr;
  QCheckBox* telemetry_ = nullptr;
  QCheckBox* environment_ = nullptr;
  QCheckBox* auto_update_ = nullptr;
  QPushButton* save_ = nullptr;
};

// Opens the settings dialog modally; true when saved.
bool show_settings_dialog(core::AppSettings& settings, i18n::Translator& translator,
                          QWidget* parent);

class LanguageDialog : public QDialog {
  Q_OBJECT
 public:
  LanguageDialog(core::AppSettings& settings, i18n::Translator& translator,
                 QWidget* parent = nullptr, std::filesystem::path settings_file = {});

  QRadioButton* turkish() const { return tr_button_; }
  QRadioButton* english() const { return en_button_; }
  QPushButton* continue_button() const { return continue_; }
  // Continue: apply the selected language, write the settings, close as accepted.
  void finish();

 protected:
  void reject() override;

 private:
  void choose(const char* code);

  core::AppSettings& settings_;
  i18n::Translator& tr_;
  std::filesystem::path file_;
  bool done_ = false;
  QRadioButton* tr_button_ = nullptr;
  QRadioButton* en_button_ = nullptr;
  QPushButton* continue_ = nullptr;
};

// First-run question: when onboarding is not done, asks for the language (modal), sets
// onboarding_done and writes the settings. Returns the language then in force.
std::string ask_language_on_first_run(core::AppSettings& settings, i18n::Translator& translator,
                                      QWidget* parent);

}  // namespace corvane::ui
