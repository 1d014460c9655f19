// The dialogs behind the window's hooks, and the window's one update controller.
#include "ui/dialog_hooks.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>

#include "core/settings.h"
#include "i18n/translator.h"
#include "ui/about_dialog.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"
#include "ui/splash.h"
#include "ui/survey_dialog.h"
#include "ui/update_controller.h"

namespace corvane::ui {

namespace {

// Holds the splash screen through a guarded pointer, which turns null if the screen is deleted
// elsewhere. widget() can therefore return null, and the destructor's delete then does nothing.
class Splash : public SplashHandle {
 public:
  Splash() : screen_(new SplashScreen(true)) {
    if (const auto* s = QGuiApplication::primaryScreen()) screen_->center_on(s->geometry());
  }
  ~Splash() override { delete screen_.data(); }
  QWidget* widget() override { return screen_.data(); }
  void loaded() override {
    if (screen_) screen_->hazir();
  }
  void on_finished(std::function<void()> callback) override {
    // The screen is both sender and context, so the connection and the stored callback go away
    // with it.
    QObject::connect(screen_.data(), &SplashScreen::finished, screen_.data(),
                     [cb = std::move(callback)] { cb(); });
  }

 private:
  QPointer<SplashScreen> screen_;
};

// One controller per main window, owned by it (deleted with it).
UpdateController& controller(QWidget* window, core::AppSettings& settings,
                             i18n::Translator& translator) {
  // Goes up to the top-level window, so calls from different widgets inside one window find the
  // same controller.
  QWidget* top = window ? window->window() : nullptr;
  // Only direct children are searched, because that is where the code below puts the controller.
  // The empty name matches any object name.
  auto* existing =
      top ? top->findChild<UpdateController*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
  if (existing) return *existing;
  auto* c = new UpdateController(settings, translator, top);
  c->setParent(top);
  // The signals are wired once, at creation; doing it on each call would repeat every status
  // update. Other top-level windows get a controller without these connections.
  if (auto* mw = qobject_cast<MainWindow*>(top)) {
    QObject::connect(c, &UpdateController::status_changed, mw,
                     [mw](const QString& text) { mw->status_label()->setText(text); });
    QObject::connect(c, &UpdateController::quit_requested, mw, &QWidget::close);
  }
  return *c;
}

}  // namespace

std::unique_ptr<SplashHandle> make_splash() {
  return std::make_unique<Splash>();
}

bool ask_first_run_language(QWidget* parent, core::AppSettings& settings,
                            i18n::Translator& translator) {
  // Both values are read before the question, which may change them. The result is true if the
  // question was due or the language differs afterwards.
  const std::string before = translator.language();
  const bool asked = !settings.onboarding_done;
  ask_language_on_first_run(settings, translator, parent);
  return asked || translator.language() != before;
}

void show_settings(QWidget* parent, core::AppSettings& settings, i18n::Translator& translator) {
  show_settings_dialog(settings, translator, parent);
}

void show_about(QWidget* parent, core::AppSettings& settings, i18n::Translator& translator) {
  show_about_dialog(controller(parent, settings, translator), parent);
}

// Passes on to the overload that takes the report before the ratios; that order of arguments is
// what keeps this from calling itself.
void offer_survey(QWidget* parent, core::AppSettings& settings, i18n::Translator& translator,
                  const update::JobRatios& ratios, const std::filesystem::path& report) {
  ::corvane::ui::offer_survey(parent, settings, translator, report, ratios);
}

// Creates the window's controller if there is none yet, and a later show_about() from the same
// window then reuses it.
void check_on_startup(QWidget* window, core::AppSettings& settings, i18n::Translator& translator) {
  controller(window, settings, translator).check_on_startup();
}

// Has to be given a widget of the same window as show_about(), or the running state lands in a
// controller the update dialog does not use.
void job_state_changed(QWidget* window, core::AppSettings& settings, i18n::Translator& translator,
                       bool running) {
  controller(window, settings, translator).set_job_running(running);
}

}  // namespace corvane::ui
