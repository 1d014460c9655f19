// The dialogs the main window and the desktop start open: the splash screen, the settings,
// language and survey dialogs and the about box. Each is reached through one function here, so
// the window does not depend on how a dialog is built. UI thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "update/survey_upload.h"

class QWidget;

namespace corvane::core {
struct AppSettings;
}
namespace corvane::i18n {
class Translator;
}

namespace corvane::ui {

// The splash screen in its waiting mode; `loaded` tells it the window is built. finished is its
// end: the start sequence shows the window then. A null widget means no splash.
class SplashHandle {
 public:
  virtual ~SplashHandle() = default;
  virtual QWidget* widget() = 0;
  // The window is built: the splash may play its closing phase and then call `on_finished`.
  virtual void loaded() = 0;
  virtual void on_finished(std::function<void()> callback) = 0;
};
std::unique_ptr<SplashHandle> make_splash();

// The first-run language choice, modal over `parent`; true when the user chose (the language is
// set on the translator and in the settings by the dialog).
bool ask_first_run_language(QWidget* parent, core::AppSettings& settings,
                            i18n::Translator& translator);

// The settings dialog, modal; it saves what the user accepts and may switch theme and language.
void show_settings(QWidget* parent, core::AppSettings& settings, i18n::Translator& translator);

// The about box with the manual update check.
void show_about(QWidget* parent, core::AppSettings& settings, i18n::Translator& translator);

// The post-report survey for one finished job, modal (only when an analysis server is set).
void offer_survey(QWidget* parent, core::AppSettings& settings, i18n::Translator& translator,
                  const update::JobRatios& ratios, const std::filesystem::path& report);

// The startup update check (writes its short notices to the window's status line).
void check_on_startup(QWidget* window, core::AppSettings& settings, i18n::Translator& translator);

// The window's processing job started or ended: no installer starts while one runs.
void job_state_changed(QWidget* window, core::AppSettings& settings, i18n::Translator& translator,
                       bool running);

}  // namespace corvane::ui
