/*
 * Carries the manual update from a check in the about box to a verified installer handed to the
 * controller. check_now() asks the server in a background task, and on_answer() opens an
 * UpdateDialog for a newer version that fits the platform. There start() downloads in a second
 * task and on_finished() verifies the file and installs it. Both dialogs work through one
 * controller, but each owns its task and joins it when destroyed. Worker code runs on copies of
 * its inputs and leaves the widgets to calls queued for the dialog or to the completion callback.
 */
#include "ui/about_dialog.h"

#include <cmath>

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/log.h"
#include "core/platform.h"
#include "i18n/translator.h"
#include "ui/dialog_theme.h"
#include "ui/update_controller.h"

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

// Divides by 1024 until the value is below 1024 or the unit is GB, so larger sizes stay in GB: 2
// TB reads "2048.0 GB". 1572864 bytes take two divisions and give "1.5 MB". Zero and negative
// counts give a null string.
QString readable_size(std::int64_t bytes) {
  if (bytes <= 0) return {};
  static const char* units[] = {"B", "KB", "MB", "GB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  // The cast cuts the fraction off instead of rounding: 1536 bytes are 1.5 at this point and read
  // "1 KB".
  if (u < 2) return QString::number(static_cast<long long>(v)) + " " + units[u];
  return QString::number(v, 'f', 1) + " " + units[u];
}

// ---------------------------------------------------------------- update dialog

UpdateDialog::UpdateDialog(const update::UpdateInfo& answer, UpdateController& controller,
                           QWidget* parent)
    : QDialog(parent), answer_(answer), controller_(controller) {
  auto& tr = controller_.translator();
  setModal(true);
  setMinimumWidth(520);
  setWindowTitle(q(tr.tr("update.title")));
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(22, 20, 22, 18);
  lay->setSpacing(12);
  auto* head = new QLabel(
      q(tr.tr("update.banner", {{"version", answer.latest},
                                {"current", answer.current.empty() ? "—" : answer.current}})),
      this);
  head->setObjectName("title");
  head->setWordWrap(true);
  lay->addWidget(head);
  if (!answer.notes.empty()) {
    auto* card = new QFrame(this);
    card->setObjectName("card");
    auto* cl = new QVBoxLayout(card);
    cl->setContentsMargins(16, 12, 16, 12);
    auto* notes = new QLabel(q(answer.notes), card);
    // The notes come with the update answer, so markup in them is shown as typed and not rendered.
    notes->setTextFormat(Qt::PlainText);
    notes->setWordWrap(true);
    cl->addWidget(notes);
    lay->addWidget(card);
  }
  if (answer.size > 0) {
    auto* size = new QLabel(readable_size(static_cast<std::int64_t>(answer.size)), this);
    size->setObjectName("muted");
    lay->addWidget(size);
  }
  bar_ = new QProgressBar(this);
  // Thousandths, the same scale on_progress() computes; the bar stays hidden until start().
  bar_->setRange(0, 1000);
  bar_->setVisible(false);
  lay->addWidget(bar_);
  status_ = new QLabel(this);
  status_->setWordWrap(true);
  status_->setMinimumHeight(20);
  lay->addWidget(status_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  later_ = new QPushButton(q(tr.tr("update.later")), this);
  install_ = new QPushButton(q(tr.tr("update.install")), this);
  install_->setObjectName("primary");
  for (auto* b : {later_, install_}) {
    b->setCursor(Qt::PointingHandCursor);
    row->addWidget(b);
  }
  lay->addLayout(row);
  connect(later_, &QPushButton::clicked, this, &QDialog::reject);
  connect(install_, &QPushButton::clicked, this, &UpdateDialog::start);
  // Never while a job runs: the button waits for its end.
  auto apply_job_state = [this](bool running) {
    // During a download the button and the status line belong to start() and on_progress(). A job
    // change then must not overwrite the progress text or enable the button; on_finished() asks
    // the controller again instead.
    if (busy_) return;
    install_->setEnabled(!running);
    if (running)
      show_status(q(controller_.translator().tr("update.job_running")));
    else
      status_->clear();
  };
  // The connection below only brings later changes, so the state at opening has to be applied by
  // hand.
  apply_job_state(controller_.job_running());
  connect(&controller_, &UpdateController::job_state_changed, this, apply_job_state);
}

// The worker holds a pointer to this dialog for its progress calls, so it must have ended before
// the members go away. Cancelling first keeps the join from waiting for the whole download.
UpdateDialog::~UpdateDialog() {
  task_.cancel_and_join();
}

// Without a colour the label's own style sheet is emptied, so the red of an earlier error does not
// stay on the next message.
void UpdateDialog::show_status(const QString& text, const char* colour) {
  status_->setStyleSheet(colour ? QString("color: %1;").arg(colour) : QString());
  status_->setText(text);
}

void UpdateDialog::start() {
  auto& tr = controller_.translator();
  // The button state alone is not enough, because start() is public and can be called without a
  // click. A running download or a refusal by the controller makes it return with nothing changed.
  if (busy_ || !controller_.may_install_now()) return;
  if (answer_.url.empty()) {
    show_status(q(tr.tr("update.no_url")), "#ef4444");
    return;
  }
  const std::string url = update::resolve_url(controller_.settings().update_server, answer_.url);
  const std::string name = update::file_name_for(url);
  // Set before the task starts: on_progress() drops updates while this is false. Both buttons stay
  // off until on_finished() has the outcome.
  busy_ = true;
  install_->setEnabled(false);
  later_->setEnabled(false);
  bar_->setRange(0, 1000);
  bar_->setValue(0);
  bar_->setVisible(true);
  show_status(q(tr.tr("update.downloading", {{"percent", 0}})));
  // Options and size are copied on the UI thread, so the worker does not read the controller or
  // the answer while the UI uses them.
  const core::http::Options http = controller_.http_options();
  const std::uint64_t size = answer_.size;
  task_.start(
      this,
      [this, url, name, size, http](const std::atomic<bool>& cancel) {
        // An exception turns into the error text of the outcome, and an empty error means the path
        // is usable. on_finished() relies on this to tell the two cases apart.
        Outcome out;
        std::filesystem::path dir;
        try {
          core::http::Options o = http;
          // The flag belongs to the running task; pointing the request at it lets a cancel reach
          // the HTTP layer as well as the progress callback.
          o.cancel = &cancel;
          // No real value is -1, so the first progress call gets through even when it computes 0.
          int last = -1;
          dir = update::download_dir();
          out.path = update::download(
              url, dir / name,
              [this, &cancel, &last](std::uint64_t done, std::uint64_t total) {
                // Only a changed permille (or byte count when the total is unknown) reaches the UI.
                const int now = total > 0 ? static_cast<int>(done * 1000 / total)
                                          : static_cast<int>(done >> 16);
                // With a known total of 50000000 bytes, 25000000 done gives 500, and the next
                // update goes out at 501. With an unknown total the shift changes the value once
                // per 65536 bytes. Without this filter every progress call would queue an event
                // for the UI thread.
                if (now != last) {
                  last = now;
                  // The callback runs on the worker, where widgets must not be touched; the queued
                  // call moves the work to the dialog's thread. The byte counts are captured by
                  // value because the callback has returned by then.
                  QMetaObject::invokeMethod(
                      this, [this, done, total] { on_progress(done, total); },
                      Qt::QueuedConnection);
                }
                return !cancel.load();
              },
              size, update::DOWNLOAD_TIMEOUT_S, o);
        } catch (const std::exception& e) {
          out.error = e.what();
          std::error_code ec;
          // Removes just an empty directory, and the error code keeps a failure here from throwing
          // out of the handler. The path is still empty when download_dir() itself threw.
          if (!dir.empty()) std::filesystem::remove(dir, ec);  // empty by now
        }
        return out;
      },
      [this](const Outcome& o) { on_finished(o); });
}

void UpdateDialog::on_progress(std::uint64_t done, std::uint64_t total) {
  // A queued update can arrive after on_finished(); without this check it would replace the final
  // message.
  if (!busy_) return;
  auto& tr = controller_.translator();
  if (total > 0) {
    bar_->setRange(0, 1000);
    // 3 MB of 8 MB puts the bar at 375 and the text at 37 percent, both cut down to whole numbers.
    bar_->setValue(static_cast<int>(done * 1000 / total));
    show_status(
        q(tr.tr("update.downloading", {{"percent", static_cast<int>(done * 100 / total)}})));
  } else {
    // A range of 0 to 0 makes Qt show a moving busy bar; the text then gives the bytes received so
    // far.
    bar_->setRange(0, 0);
    show_status(readable_size(static_cast<std::int64_t>(done)));
  }
}

// Runs through error, hash check, running job and launch in that order, so nothing is installed
// before its hash matched. The failed download and the bad hash give both buttons back for another
// try, as far as the controller allows.
void UpdateDialog::on_finished(const Outcome& o) {
  auto& tr = controller_.translator();
  busy_ = false;
  if (!o.error.empty()) {
    bar_->setVisible(false);
    show_status(q(tr.tr("update.error", {{"error", o.error}})), "#ef4444");
    install_->setEnabled(controller_.may_install_now());
    later_->setEnabled(true);
    return;
  }
  // A download of unknown size left the bar in its busy range, so the range is restored before it
  // is filled.
  bar_->setRange(0, 1000);
  bar_->setValue(1000);
  show_status(q(tr.tr("update.verifying")));
  // verify() runs on the UI thread and blocks it, so pending events are handled first to get the
  // verifying text painted.
  QCoreApplication::processEvents();
  if (!update::verify(o.path, answer_.sha256)) {
    std::error_code ec;
    // The file goes first, since its download directory can only be removed once empty. Errors are
    // ignored; the user is told about the hash either way.
    fs::remove(o.path, ec);
    fs::remove(o.path.parent_path(), ec);
    show_status(q(tr.tr("update.bad_hash")), "#ef4444");
    install_->setEnabled(controller_.may_install_now());
    later_->setEnabled(true);
    return;
  }
  // Asked again because the answer from start() may be outdated after a long download.
  if (!controller_.may_install_now()) {
    // A job started meanwhile: the verified installer waits for the end of the program.
    controller_.install(o.path, false, UpdateController::When::AtQuit);
    show_status(q(tr.tr("update.job_running")));
    later_->setEnabled(true);
    return;
  }
  show_status(q(tr.tr("update.launching")), "#10b981");
  // On success neither button is enabled again here; on failure the later button is, so the user
  // can leave the dialog.
  if (!controller_.install(o.path, false, UpdateController::When::Now)) {
    ulog()->warn("kurulum başlatılamadı: {}", o.path.filename().string());
    show_status(q(tr.tr("update.error", {{"error", o.path.filename().string()}})), "#ef4444");
    later_->setEnabled(true);
  }
}

// ---------------------------------------------------------------- about box

AboutDialog::AboutDialog(UpdateController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
  auto& tr = controller_.translator();
  setModal(true);
  setWindowTitle(q(tr.tr("about.title")));
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(22, 20, 22, 18);
  lay->setSpacing(12);
  auto* top = new QHBoxLayout;
  top->setSpacing(16);
  QPixmap icon(QString::fromStdString((core::platform::assets_dir() / "icon.png").string()));
  // A missing or unreadable icon gives a null pixmap; the text then takes the whole row.
  if (!icon.isNull()) {
    auto* ic = new QLabel(this);
    ic->setPixmap(icon.scaled(72, 72, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    ic->setAlignment(Qt::AlignTop);
    top->addWidget(ic);
  }
  const QString accent = theme_colour("accent");
  // The label renders rich text, so each translated text and the version are escaped before they
  // go in. All seven values are passed to one arg() call, which replaces them in a single pass;
  // with chained calls a "%2" inside a translation would be taken for a placeholder.
  const QString html =
      QString(
          "<h2 style='margin:0'>Corvane</h2>"
          "<p style='color:%1; margin-top:2px; margin-bottom:2px'>%2</p>"
          "<p style='max-width:520px'>%3</p>"
          "<p><b>%4</b>: %5</p>"
          "<p><b>%6</b>: %7</p>")
          .arg(accent, q(tr.tr("about.tagline")).toHtmlEscaped(),
               q(tr.tr("help.what")).toHtmlEscaped(), q(tr.tr("help.usage_title")).toHtmlEscaped(),
               q(tr.tr("help.usage")).toHtmlEscaped(), q(tr.tr("about.version")).toHtmlEscaped(),
               q(update::running_version()).toHtmlEscaped());
  auto* text = new QLabel(html, this);
  text->setTextFormat(Qt::RichText);
  text->setWordWrap(true);
  text->setMaximumWidth(560);
  top->addWidget(text, 1);
  lay->addLayout(top);
  auto* row = new QHBoxLayout;
  check_ = new QPushButton(q(tr.tr("profile.check_update")), this);
  check_->setCursor(Qt::PointingHandCursor);
  status_ = new QLabel(this);
  status_->setObjectName("muted");
  status_->setWordWrap(true);
  auto* close = new QPushButton(q(tr.tr("gen.close")), this);
  close->setObjectName("primary");
  close->setCursor(Qt::PointingHandCursor);
  row->addWidget(check_);
  row->addWidget(status_, 1);
  row->addWidget(close);
  lay->addLayout(row);
  connect(check_, &QPushButton::clicked, this, &AboutDialog::check_now);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

// Ends a check still in progress, so its request does not outlive the dialog that waits for the
// answer.
AboutDialog::~AboutDialog() {
  task_.cancel_and_join();
}

void AboutDialog::check_now() {
  auto& tr = controller_.translator();
  const std::string base = controller_.settings().update_server;
  if (base.empty()) {
    status_->setText(q(tr.tr("update.not_configured")));
    return;
  }
  // One check at a time: the button stays off until on_answer() enables it, whatever the answer
  // is.
  check_->setEnabled(false);
  status_->setText(q(tr.tr("update.checking")));
  const core::http::Options http = controller_.http_options();
  task_.start(
      this,
      [base, http](const std::atomic<bool>& cancel) {
        core::http::Options o = http;
        o.cancel = &cancel;
        return update::check_for_update(base, update::running_version(), o);
      },
      [this](const update::UpdateInfo& info) { on_answer(info); });
}

// Failure, no newer version and a wrong platform each end with a status text; what passes all
// three opens the update dialog.
void AboutDialog::on_answer(const update::UpdateInfo& info) {
  auto& tr = controller_.translator();
  check_->setEnabled(true);
  const std::string running = update::running_version();
  if (info.failed()) {
    const std::string why = info.reason == update::REASON_NOT_CONFIGURED
                                ? tr.tr("update.not_configured")
                                : tr.tr("update.error", {{"error", info.reason}});
    status_->setText(q(why));
    return;
  }
  if (!info.available || !update::offers_newer(info, running)) {
    // Also an offered downgrade or re-install of the running version: nothing to do.
    status_->setText(q(tr.tr("update.up_to_date", {{"version", running}})));
    return;
  }
  const std::string url = update::resolve_url(controller_.settings().update_server, info.url);
  // The platform is judged by the installer's file name, so the address must be resolved first,
  // the same way start() does it.
  if (!update::installer_matches_platform(update::file_name_for(url))) {
    status_->setText(q(tr.tr("update.platform_unavailable")));
    return;
  }
  status_->setText(q(tr.tr("update.available", {{"version", info.latest}})));
  auto* dlg = new UpdateDialog(info, controller_, this);
  // The dialog is opened without waiting for it, so it deletes itself when closed; closing the
  // about box first deletes it as a child.
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  // Emitted before open(), so a receiver gets the dialog before it is shown.
  emit update_dialog_opened(dlg);
  dlg->open();
}

// exec() blocks in its own event loop until the box closes, which is why the dialog can live on
// the stack.
void show_about_dialog(UpdateController& controller, QWidget* parent) {
  AboutDialog dlg(controller, parent);
  dlg.exec();
}

}  // namespace corvane::ui
