// The desktop's side of updating: the startup check (the silent chain on Windows, a notice in the
// status line elsewhere), the question when a verified installer is ready ("install now / when I
// quit / later"), and the rule that nothing is installed while a processing job runs. The main
// window owns one controller, tells it when jobs start and end, and calls on_quit() when the user
// leaves. UI thread only; the network work runs on background threads.
#pragma once

#include <filesystem>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#include "core/http.h"
#include "core/settings.h"
#include "i18n/translator.h"
#include "update/background.h"
#include "update/updater.h"

class QWidget;
class QDialog;

namespace corvane::ui {

class UpdateController : public QObject {
  Q_OBJECT
 public:
  enum class When { Now, AtQuit, Later };

  UpdateController(core::AppSettings& settings, i18n::Translator& translator, QWidget* window);
  ~UpdateController() override;

  // Extra trust anchor and similar transport options (tests use a loopback server).
  void set_http_options(const core::http::Options& options) { http_ = options; }
  const core::http::Options& http_options() const { return http_; }
  core::AppSettings& settings() { return settings_; }
  i18n::Translator& translator() { return tr_; }

  // Once per start, after the first-run onboarding: nothing when automatic updates are off or no
  // update server is configured.
  void check_on_startup();

  // The window reports the processing job's state; an installer never starts while one runs.
  void set_job_running(bool running);
  bool job_running() const { return job_running_; }
  bool may_install_now() const { return !job_running_; }

  // A verified installer and the user's choice. Now: started at once (refused while a job
  // runs, which keeps it for the end of the program instead); AtQuit: started by on_quit();
  // Later: the download is removed. Returns true when the installer was started.
  bool install(const std::filesystem::path& installer, bool silent, When when);
  bool has_pending_install() const { return pending_.has_value(); }

  // The user leaves: an installer chosen for this moment is started now.
  void on_quit();

 signals:
  void status_changed(const QString& text);  // the short line in the window's status bar; "" clears
  void job_state_changed(bool running);
  // After an installer started: the window closes itself (it may not be connected: then the
  // application quits).
  void quit_requested();

 private:
  struct Pending {
    std::filesystem::path path;
    bool silent = false;
  };
  struct Downloaded {
    std::filesystem::path path;
    std::string error;
  };
  void on_checked(const update::UpdateInfo& info);
  void on_downloaded(const Downloaded& result);
  void ask(const std::filesystem::path& installer);
  void request_quit(int delay_ms);
  static void discard(const std::filesystem::path& installer);

  core::AppSettings& settings_;
  i18n::Translator& tr_;
  QPointer<QWidget> window_;
  core::http::Options http_;
  bool job_running_ = false;
  bool started_ = false;
  update::UpdateInfo answer_;
  std::optional<Pending> pending_;
  QPointer<QDialog> question_;
  update::BackgroundTask task_;
};

// The dialog that asks what to do with a verified installer (not modal: a job may be running).
QDialog* make_install_question(UpdateController& controller, const QString& version,
                               const std::filesystem::path& installer, bool silent,
                               QWidget* parent);

}  // namespace corvane::ui
