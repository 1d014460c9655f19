// Plain stand-ins for the dialogs, used until the full dialogs are linked in their place.
#include "ui/dialog_hooks.h"

#include <QInputDialog>
#include <QMessageBox>

#include "core/log.h"
#include "core/settings.h"
#include "i18n/translator.h"

namespace corvane::ui {

std::unique_ptr<SplashHandle> make_splash() {
  return nullptr;
}

bool ask_first_run_language(QWidget* parent, core::AppSettings& settings,
                            i18n::Translator& translator) {
  const QStringList names = {QStringLiteral("Türkçe"), QStringLiteral("English")};
  bool ok = false;
  const int current = translator.language() == "en" ? 1 : 0;
  const QString choice = QInputDialog::getItem(
      parent, QString::fromStdString(translator.tr("app.language")),
      QString::fromStdString(translator.tr("app.language")), names, current, false, &ok);
  if (!ok) return false;
  const std::string code = choice == names[1] ? "en" : "tr";
  settings.language = code;
  translator.set_language(code);
  return true;
}

void show_settings(QWidget*, core::AppSettings&, i18n::Translator&) {
  core::logger("ui")->info("settings dialog not available in this build");
}

void show_about(QWidget* parent, const i18n::Translator& translator) {
  QMessageBox box(parent);
  box.setWindowTitle(QString::fromStdString(translator.tr("about.title")));
  box.setTextFormat(Qt::PlainText);
  box.setText(QStringLiteral("Corvane ") + QStringLiteral(CORVANE_VERSION) + QStringLiteral("\n") +
              QString::fromStdString(translator.tr("about.tagline")));
  box.exec();
}

void offer_survey(QWidget*, const i18n::Translator&, const nlohmann::json&,
                  const std::filesystem::path& report) {
  core::logger("ui")->info("survey for {} not available in this build", report.string());
}

void check_on_startup(QWidget*, const i18n::Translator&) {}

}  // namespace corvane::ui
