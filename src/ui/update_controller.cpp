/*
 * Looks for a newer installer once per run, downloads it, checks its hash and asks the user when
 * to start it. check_on_startup leads to on_checked, that to a download and on_downloaded, and
 * that to the question, whose buttons all end in install. The check and the download use the same
 * task_, answer_ carries the accepted offer to the later steps, and pending_ holds an installer
 * until on_quit starts it. A running job rules out an immediate start and turns it into one at
 * quit.
 */
#include "ui/update_controller.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/log.h"

namespace corvane::ui {

namespace fs = std::filesystem;

namespace {

auto ulog() {
  return core::logger("ui.update");
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

// The window is the QObject parent, so the controller is destroyed with it at the latest.
UpdateController::UpdateController(core::AppSettings& settings, i18n::Translator& translator,
                                   QWidget* window)
    : QObject(window), settings_(settings), tr_(translator), window_(window) {
  // An installer kept for the end of the program starts when the application quits.
  if (auto* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, &UpdateController::on_quit);
}

UpdateController::~UpdateController() {
  // Done in the destructor's body, while the members are still alive, because the completion
  // callbacks capture `this`.
  task_.cancel_and_join();
}

void UpdateController::check_on_startup() {
  if (started_) return;
  // Set before the settings are looked at, so a run that began with updates switched off does not
  // check later, even if the setting changes and this is called again.
  started_ = true;
  if (!settings_.auto_update || settings_.update_server.empty()) {
    ulog()->info("güncelleme denetimi kapalı ya da sunucu tanımlı değil");
    return;
  }
  // The worker gets copies and so does not read settings_ or http_ while the UI may change them.
  const std::string base = settings_.update_server;
  const core::http::Options http = http_;
  task_.start(
      this,
      [base, http](const std::atomic<bool>& cancel) {
        // The captured options are const inside the lambda; a local copy is needed to attach the
        // cancel flag.
        core::http::Options o = http;
        o.cancel = &cancel;
        return update::check_for_update(base, update::running_version(), o);
      },
      [this](const update::UpdateInfo& info) { on_checked(info); });
}

// Each test here ends the update for this run. The hash is required before anything is downloaded,
// because on_downloaded has nothing else to check the file against.
void UpdateController::on_checked(const update::UpdateInfo& info) {
  if (info.failed()) {
    ulog()->info("güncelleme atlandı: {}", info.reason);
    emit status_changed({});
    return;
  }
  const std::string running = update::running_version();
  if (!info.available || info.url.empty()) return;
  // The server's own "available" is not enough; the offered version is also compared with the
  // running one.
  if (!update::offers_newer(info, running)) {
    ulog()->info("sunucudaki sürüm daha yeni değil: {}", info.latest);
    return;
  }
  if (info.sha256.empty()) {
    ulog()->warn("güncelleme {} sha256 taşımıyor — atlandı", info.latest);
    return;
  }
  const std::string url = update::resolve_url(settings_.update_server, info.url);
  const std::string name = update::file_name_for(url);
  if (!update::installer_matches_platform(name)) {
    ulog()->info("güncelleme {} bu platform için değil — atlandı", info.latest);
    return;
  }
  if (!update::silent_install_supported()) {
    // Only Windows installs in the background; elsewhere the user is told where to get it.
    emit status_changed(q(tr_.tr("update.notice", {{"version", info.latest}})));
    return;
  }
  // Must be stored before the download starts: on_downloaded takes the hash from it, and ask and
  // install take the version.
  answer_ = info;
  emit status_changed(q(tr_.tr("update.silent_downloading", {{"version", info.latest}})));
  const core::http::Options http = http_;
  const std::uint64_t size = info.size;
  task_.start(
      this,
      [url, name, size, http](const std::atomic<bool>& cancel) {
        // Failures travel back as text in this result, since exceptions are caught inside the
        // worker.
        Downloaded d;
        // Declared outside the try block so that the handler can remove the folder; still empty if
        // creating the folder was what failed.
        fs::path dir;
        try {
          core::http::Options o = http;
          o.cancel = &cancel;
          dir = update::download_dir();
          d.path = update::download(url, dir / name, nullptr, size, update::DOWNLOAD_TIMEOUT_S, o);
        } catch (const std::exception& e) {
          d.error = e.what();
          std::error_code ec;
          if (!dir.empty()) fs::remove(dir, ec);  // empty by now
        }
        return d;
      },
      [this](const Downloaded& d) { on_downloaded(d); });
}

void UpdateController::on_downloaded(const Downloaded& d) {
  if (!d.error.empty()) {
    ulog()->info("güncelleme atlandı: download ({})", d.error);
    emit status_changed({});
    return;
  }
  if (answer_.latest.empty()) return;
  // Checked before the user is asked, so no question appears for a file that does not match; that
  // file is deleted.
  if (!update::verify(d.path, answer_.sha256)) {
    ulog()->warn("güncelleme özeti tutmadı — uygulanmadı");
    discard(d.path);
    emit status_changed({});
    return;
  }
  emit status_changed({});
  ask(d.path);
}

void UpdateController::ask(const fs::path& installer) {
  QDialog* dlg = make_install_question(*this, q(answer_.latest), installer, true, window_);
  question_ = dlg;
  // Shown without blocking, so jobs can start or end while the question is open; the dialog
  // follows them through job_state_changed.
  dlg->show();
}

void UpdateController::set_job_running(bool running) {
  if (running == job_running_) return;
  // Stored before the signal goes out, so a listener that asks the controller sees the new state.
  job_running_ = running;
  emit job_state_changed(running);
}

// Returns true only if the installer was started now. Later deletes the file and forgets any
// pending one, AtQuit only remembers it, and Now may still fall back to waiting when a job runs.
bool UpdateController::install(const fs::path& installer, bool silent, When when) {
  switch (when) {
    case When::Later:
      discard(installer);
      pending_.reset();
      return false;
    case When::AtQuit:
      pending_ = Pending{installer, silent};
      return false;
    case When::Now:
      break;
  }
  if (job_running_) {
    // A job must never be cut short: the installer waits for the end of the program.
    pending_ = Pending{installer, silent};
    return false;
  }
  // An exception is logged and then treated like a launch that returned false.
  bool started = false;
  try {
    started = update::launch_installer(installer, silent);
  } catch (const std::exception& e) {
    ulog()->warn("kurulum başlatılamadı: {}", e.what());
  }
  if (!started) {
    emit status_changed({});
    return false;
  }
  // Must be cleared before quitting, or on_quit would start an installer a second time.
  pending_.reset();
  if (silent)
    emit status_changed(q(tr_.tr("update.silent_installing", {{"version", answer_.latest}})));
  // The delay keeps the event loop running for about a second, so the status text can still be
  // painted before the program ends.
  request_quit(silent ? 1200 : 900);
  return true;
}

void UpdateController::on_quit() {
  task_.cancel_and_join();
  if (!pending_) return;
  // Copied and cleared before launching, so a repeated quit signal finds nothing to start.
  const Pending p = *pending_;
  pending_.reset();
  if (!update::launch_installer(p.path, p.silent))
    ulog()->warn("kurulum başlatılamadı: {}", p.path.filename().string());
}

void UpdateController::request_quit(int delay_ms) {
  QTimer::singleShot(delay_ms, this, [this] {
    // A listener on quit_requested takes over the shutdown; only without one does the application
    // quit directly. The timer is bound to this object and does not fire if the controller is
    // destroyed first.
    if (isSignalConnected(QMetaMethod::fromSignal(&UpdateController::quit_requested)))
      emit quit_requested();
    else
      QCoreApplication::quit();
  });
}

// Errors go into `ec`, so a file that is already gone does not throw. The rfind test means "starts
// with": for a prefix "upd", a folder "upd-1" matches and "my-upd" does not. fs::remove takes away
// a folder only when it is empty, so other content in it survives.
void UpdateController::discard(const fs::path& installer) {
  std::error_code ec;
  fs::remove(installer, ec);
  // The folder was made for this one download.
  if (installer.parent_path().filename().string().rfind(update::DOWNLOAD_DIR_NAME, 0) == 0)
    fs::remove(installer.parent_path(), ec);
}

// Builds the dialog without showing it. The handlers keep a reference to the controller, which
// must outlive the dialog, and their own copy of the installer path.
QDialog* make_install_question(UpdateController& controller, const QString& version,
                               const fs::path& installer, bool silent, QWidget* parent) {
  auto& tr = controller.translator();
  auto* dlg = new QDialog(parent);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setObjectName("installQuestion");
  dlg->setWindowTitle(q(tr.tr("update.title")));
  dlg->setMinimumWidth(460);
  auto* lay = new QVBoxLayout(dlg);
  lay->setContentsMargins(22, 20, 22, 18);
  lay->setSpacing(12);
  auto* head = new QLabel(q(tr.tr("update.ready", {{"version", version.toStdString()}})), dlg);
  head->setObjectName("title");
  head->setWordWrap(true);
  lay->addWidget(head);
  auto* note = new QLabel(q(tr.tr("update.job_running")), dlg);
  note->setObjectName("muted");
  note->setWordWrap(true);
  lay->addWidget(note);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* later = new QPushButton(q(tr.tr("update.later")), dlg);
  later->setObjectName("later");
  auto* at_quit = new QPushButton(q(tr.tr("update.install_on_quit")), dlg);
  at_quit->setObjectName("atQuit");
  auto* now = new QPushButton(q(tr.tr("update.install_now")), dlg);
  now->setObjectName("primary");
  for (auto* b : {later, at_quit, now}) {
    b->setCursor(Qt::PointingHandCursor);
    row->addWidget(b);
  }
  lay->addLayout(row);
  auto apply_job_state = [now, note](bool running) {
    now->setEnabled(!running);
    note->setVisible(running);
  };
  // Applied once by hand because the signal comes only on a change; a job already running would
  // otherwise go unnoticed.
  apply_job_state(controller.job_running());
  QObject::connect(&controller, &UpdateController::job_state_changed, dlg, apply_job_state);
  QObject::connect(now, &QPushButton::clicked, dlg, [&controller, dlg, installer, silent] {
    // Asked again at the moment of the click; if the answer is no, the question simply stays open.
    if (!controller.may_install_now()) return;
    controller.install(installer, silent, UpdateController::When::Now);
    // accept() does not emit rejected, so the handler below, which deletes the installer, does not
    // run for this button or for the one that installs at quit.
    dlg->accept();
  });
  QObject::connect(at_quit, &QPushButton::clicked, dlg, [&controller, dlg, installer, silent] {
    controller.install(installer, silent, UpdateController::When::AtQuit);
    dlg->accept();
  });
  // "Later" and closing the window alike: the download is removed, the next start asks again.
  QObject::connect(later, &QPushButton::clicked, dlg, &QDialog::reject);
  QObject::connect(dlg, &QDialog::rejected, &controller, [&controller, installer, silent] {
    controller.install(installer, silent, UpdateController::When::Later);
  });
  return dlg;
}

}  // namespace corvane::ui
