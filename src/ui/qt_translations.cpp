/*
 * Keeps at most one Qt translator installed on the application and replaces it whenever the i18n
 * translator reports a language switch.
 */
#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "core/log.h"

namespace corvane::ui {

QtTranslations::QtTranslations(i18n::Translator& translator) : translator_(translator) {
  apply(translator_.language());
  subscription_ = translator_.subscribe([this] { apply(translator_.language()); });
}

QtTranslations::~QtTranslations() {
  // Unsubscribing comes first, since the callback holds this object's address.
  translator_.unsubscribe(subscription_);
  if (qt_) QCoreApplication::removeTranslator(qt_.get());
}

void QtTranslations::apply(const std::string& language) {
  if (qt_) {
    QCoreApplication::removeTranslator(qt_.get());
    qt_.reset();
  }
  // Qt's texts are written in English.
  active_ = language == "en";
  // An empty language installs nothing and leaves active_ false.
  if (active_ || language.empty()) return;
  const QString lang = QString::fromStdString(language);
  auto qt = std::make_unique<QTranslator>();
  // The first folder with a loadable file wins.
  for (const QString& folder :
       {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
        QCoreApplication::applicationDirPath() + QStringLiteral("/translations")})
    if (qt->load(QStringLiteral("qtbase_") + lang, folder)) {
      // The application keeps only a pointer to the translator, so qt_ must own it until
      // removeTranslator().
      QCoreApplication::installTranslator(qt.get());
      qt_ = std::move(qt);
      active_ = true;
      return;
    }
  core::logger("ui.i18n")->info("Qt's own texts stay English: no qtbase_{}.qm in {}", language,
                                QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString());
}

}  // namespace corvane::ui
