#include "ui/desktop.h"

#include <memory>

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include "core/log.h"
#include "core/settings.h"
#include "i18n/translator.h"
#include "ui/dialog_hooks.h"
#include "ui/dialog_theme.h"
#include "ui/main_window.h"
#include "ui/qt_translations.h"
#include "ui/theme.h"
#include "ui/workers.h"

namespace corvane::ui {

int run_desktop(int argc, char** argv) {
  core::configure_desktop_logging();
  auto settings = std::make_unique<core::AppSettings>(core::AppSettings::load());
  i18n::Translator& translator = i18n::default_translator();
  // Kept as stored, even a code the catalogue lacks (it then answers in English).
  translator.assign_language(settings->language);

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Corvane"));
  QApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));
  QApplication::setOrganizationName(QStringLiteral("Talvik"));
  // Qt's own dialogs and buttons speak the window's language, and switch with it.
  QtTranslations qt_texts(translator);
  QApplication::setStyle(QStringLiteral("Fusion"));
  app.setStyleSheet(QString::fromStdString(stylesheet(settings->theme)));
  // The dialogs choose and apply themes through the same table and style sheets.
  {
    auto& dt = dialog_theme();
    dt.themes.clear();
    for (const auto& t : TEMALAR)
      dt.themes.push_back(
          {QString::fromUtf8(t.code.data(), static_cast<int>(t.code.size())),
           QString::fromUtf8(t.name_key.data(), static_cast<int>(t.name_key.size()))});
    dt.apply = [](const QString& code) {
      qApp->setStyleSheet(QString::fromStdString(stylesheet(code.toStdString())));
    };
    dt.colour = [](const QString& role) { return QString::fromStdString(pal(role.toStdString())); };
  }
  QApplication::setWindowIcon(app_icon());

  // The window holder shared by the timer and the splash's end.
  std::unique_ptr<MainWindow> window;
  const auto build = [&] {
    if (!window) window = std::make_unique<MainWindow>(*settings, translator);
  };
  const auto show = [&] {
    build();
    window->showMaximized();
    QTimer::singleShot(120, window.get(), [&] {
      window->start_onboarding();
      check_on_startup(window.get(), *settings, translator);
    });
  };

  auto splash = make_splash();
  if (splash && splash->widget()) {
    if (const auto* screen = QGuiApplication::primaryScreen()) {
      QWidget* w = splash->widget();
      w->move(screen->geometry().center() - w->rect().center());
    }
    splash->on_finished(show);
    splash->widget()->show();
    QCoreApplication::processEvents();
    QTimer::singleShot(60, [&] {
      build();
      splash->loaded();
    });
  } else {
    QTimer::singleShot(60, show);
  }

  // Work still running when the event loop ends is cancelled and waited for.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { shutdown_workers(); });
  const int status = QApplication::exec();
  window.reset();
  splash.reset();
  return status;
}

}  // namespace corvane::ui
