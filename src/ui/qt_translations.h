// Qt's own texts (file dialogs, message box buttons, context menus of text fields) in the
// window's language: Qt's translations for the language ("qtbase_tr.qm"; English needs none)
// are installed on the application and swapped on every language switch. They come from Qt's
// translations folder (Debian: the qt6-translations-l10n package) or from a "translations"
// folder beside the program; when neither has them, Qt's texts stay English. UI thread only.
#pragma once

#include <memory>
#include <string>

#include "i18n/translator.h"

class QTranslator;

namespace corvane::ui {

class QtTranslations {
 public:
  // Installs the translations of the translator's language and follows its switches.
  explicit QtTranslations(i18n::Translator& translator);
  ~QtTranslations();
  QtTranslations(const QtTranslations&) = delete;
  QtTranslations& operator=(const QtTranslations&) = delete;

  // Whether Qt's own texts are translated for the current language (English: always).
  bool active() const { return active_; }

 private:
  void apply(const std::string& language);

  i18n::Translator& translator_;
  i18n::Translator::SubscriptionId subscription_ = 0;
  std::unique_ptr<QTranslator> qt_;
  bool active_ = false;
};

}  // namespace corvane::ui
