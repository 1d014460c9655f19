/*
 * Runs a questionnaire in one modal window whose pages replace one another in a single layout; the
 * answer buttons write into one JSON object and then call show_page for the next page. There are
 * two ways to send: finish_and_send delivers the answers on the UI thread, while send_with_report
 * hands answers, report and plan files to an upload object. Those uploads sit in a process-wide
 * list that outlives the dialog, so they carry on after the window closes. offer_survey is the
 * entry point, and it also ties stop_survey_uploads to the application's quit.
 */
#include "ui/survey_dialog.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "core/http.h"
#include "core/log.h"
#include "ui/dialog_theme.h"
#include "update/updater.h"

namespace corvane::ui {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

auto slog() {
  return core::logger("ui.survey");
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// Report uploads still running; stopped together when the program quits.
struct Uploads {
  // Guards `running`; taken when an upload is added and when the list is emptied at quit.
  std::mutex m;
  // Held by pointer, so an upload keeps its address when the vector grows or finished entries are
  // erased.
  std::vector<std::unique_ptr<update::ReportUpload>> running;
};
Uploads& uploads() {
  static Uploads u;
  return u;
}

// The host part of an address, for the consent texts.
std::string host_of(const std::string& url) {
  const auto scheme = url.find("://");
  const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  return url.substr(from, url.find('/', from) - from);
}

}  // namespace

// The translator is held by reference and must outlive the dialog; everything else is moved into
// members.
SurveyDialog::SurveyDialog(i18n::Translator& translator, ojson summary, fs::path report_folder,
                           QWidget* parent, fs::path report_path, update::SurveyEndpoints endpoints,
                           std::string skyrell_url)
    : QDialog(parent),
      tr_(translator),
      summary_(std::move(summary)),
      folder_(std::move(report_folder)),
      report_(std::move(report_path)),
      endpoints_(std::move(endpoints)),
      skyrell_url_(std::move(skyrell_url)) {
  setModal(true);
  setFixedSize(580, 400);
  setWindowTitle(q(tr_.tr("survey.title")));
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(22, 20, 22, 18);
  lay->setSpacing(14);
  // Pages are built in this inner layout only, so wiping a page leaves the outer margins and the
  // stretch below it in place.
  content_ = new QVBoxLayout;
  content_->setSpacing(14);
  lay->addLayout(content_);
  lay->addStretch(1);
  // Comes last because building a page needs content_ to exist.
  show_page(Page::Consent);
}

// Centres on the frame of the parent's top-level window, since the parent itself may be a nested
// widget. With the fixed 580 x 400 size the corner lands 290 left of and 200 above that centre.
void SurveyDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (auto* p = parentWidget()) {
    const QRect f = p->window()->frameGeometry();
    move(f.center() - QPoint(width() / 2, height() / 2));
  }
}

void SurveyDialog::clear_page() {
  // These point at widgets about to be deleted. They are non-null only while their own page is up,
  // which set_plan_files relies on.
  note_ = nullptr;
  plan_list_ = nullptr;
  // A std::function rather than `auto`, so that the lambda can call itself for nested rows.
  std::function<void(QLayout*)> wipe = [&](QLayout* l) {
    // takeAt removes the item and passes its ownership to this loop, hence the delete at the end;
    // taking index 0 until null empties the layout.
    while (QLayoutItem* item = l->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        // Hidden at once because deleteLater acts only when control is back in the event loop. A
        // direct delete is not possible: this usually runs inside the clicked signal of a button
        // on the very page being wiped. Until then the old widgets remain children of the dialog,
        // and "gone" tells them from the new page's.
        w->hide();
        w->setProperty("gone", true);
        w->deleteLater();
      }
      // Deleting a row layout does not delete the widgets in it, so the row is emptied first; the
      // row itself goes with `item`.
      if (QLayout* child = item->layout()) wipe(child);
      delete item;
    }
  };
  wipe(content_);
}

// The same params serve both texts, and an empty hint_key leaves the hint out. The object names
// "title" and "muted" are the selectors the application style sheet uses for these looks.
QLabel* SurveyDialog::add_title(const std::string& key, const std::string& hint_key,
                                const i18n::Params& params) {
  auto* title = new QLabel(q(tr_.tr(key, params)), this);
  title->setObjectName("title");
  title->setWordWrap(true);
  content_->addWidget(title);
  if (!hint_key.empty()) {
    auto* hint = new QLabel(q(tr_.tr(hint_key, params)), this);
    hint->setObjectName("muted");
    hint->setWordWrap(true);
    content_->addWidget(hint);
  }
  return title;
}

namespace {
// The object name is taken by the "primary" style selector, so a button's meaning is kept apart in
// the "role" property.
QPushButton* make_button(QWidget* parent, const QString& text, const char* role, bool primary) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setProperty("role", role);
  if (primary) b->setObjectName("primary");
  return b;
}
}  // namespace

// Stores a boolean under answer_key, then moves on. The two target pages may be the same, as in
// Q3a to Q3c, where the answer is recorded but does not change the path.
void SurveyDialog::add_yes_no(const char* answer_key, Page on_no, Page on_yes) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* no = make_button(this, q(tr_.tr("survey.no")), "no", false);
  auto* yes = make_button(this, q(tr_.tr("survey.yes")), "yes", true);
  row->addWidget(no);
  row->addWidget(yes);
  content_->addLayout(row);
  // The click handlers run long after this call returns, so they carry their own copy of the key.
  const std::string key = answer_key;
  connect(no, &QPushButton::clicked, this, [this, key, on_no] {
    answers_[key] = false;
    show_page(on_no);
  });
  connect(yes, &QPushButton::clicked, this, [this, key, on_yes] {
    answers_[key] = true;
    show_page(on_yes);
  });
}

// Builds the page from nothing each time; there is no way back to an earlier one. The path is
// Consent, Q1, then on "no" NoSkyrell and sending. On "yes" it goes through Q2, Q3a, Q3b, Q3c and
// Final, which either sends or leads to Plan and the report upload.
void SurveyDialog::show_page(Page page) {
  clear_page();
  page_ = page;
  const std::string server = host_of(endpoints_.answers_url);
  switch (page) {
    case Page::Consent: {
      add_title("survey.title", "survey.consent", {{"server", server}});
      auto* row = new QHBoxLayout;
      row->addStretch(1);
      auto* no = make_button(this, q(tr_.tr("survey.no")), "no", false);
      auto* yes = make_button(this, q(tr_.tr("survey.yes")), "yes", true);
      row->addWidget(no);
      row->addWidget(yes);
      content_->addLayout(row);
      // No: nothing is stored or sent.
      connect(no, &QPushButton::clicked, this, &QDialog::reject);
      // Consent is not recorded as an answer; it only opens the way to the pages that can send.
      connect(yes, &QPushButton::clicked, this, [this] { show_page(Page::Q1); });
      break;
    }
    case Page::Q1:
      add_title("survey.q1");
      add_yes_no("skyrell", Page::NoSkyrell, Page::Q2);
      break;
    case Page::NoSkyrell: {
      add_title("survey.no_msg");
      auto* row = new QHBoxLayout;
      row->addStretch(1);
      // Becomes the primary button only when there is no "open" button, so the page has exactly
      // one.
      auto* close = make_button(this, q(tr_.tr("survey.close")), "close", skyrell_url_.empty());
      if (!skyrell_url_.empty()) {
        auto* open = make_button(this, q(tr_.tr("survey.open_skyrell")), "open", true);
        row->addWidget(open);
        connect(open, &QPushButton::clicked, this, [this] {
          // Only a web address goes to the browser; anything else in the setting is ignored.
          if (core::http::is_https(skyrell_url_)) QDesktopServices::openUrl(QUrl(q(skyrell_url_)));
          // Runs whether or not the browser was opened, so both buttons end the survey with the
          // same answers.
          finish_and_send();
        });
      }
      row->addWidget(close);
      content_->addLayout(row);
      connect(close, &QPushButton::clicked, this, &SurveyDialog::finish_and_send);
      break;
    }
    case Page::Q2: {
      add_title("survey.q2", "survey.q2_hint");
      auto* row = new QHBoxLayout;
      row->setSpacing(6);
      for (int i = 1; i <= 10; ++i) {
        auto* b = make_button(this, QString::number(i), "", false);
        // Replaces the empty role given above, so the button showing 7 has the role "7".
        b->setProperty("role", QString::number(i));
        b->setMinimumWidth(38);
        row->addWidget(b);
        connect(b, &QPushButton::clicked, this, [this, i] {
          // Stored as a number from 1 to 10, unlike the boolean answers of the other questions.
          answers_["tutarlilik"] = i;
          show_page(Page::Q3a);
        });
      }
      content_->addLayout(row);
      break;
    }
    case Page::Q3a:
      add_title("survey.q3a");
      add_yes_no("sure_dogru", Page::Q3b, Page::Q3b);
      break;
    case Page::Q3b:
      add_title("survey.q3b");
      add_yes_no("hava_tutarli", Page::Q3c, Page::Q3c);
      break;
    case Page::Q3c:
      add_title("survey.q3c");
      add_yes_no("rapor_tutarsiz", Page::Final, Page::Final);
      break;
    case Page::Final: {
      add_title("survey.thanks", "survey.note_label");
      note_ = new QPlainTextEdit(this);
      note_->setFixedHeight(90);
      note_->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: 1px solid "
                                   "%3; border-radius: 8px; padding: 6px; }"
                                   "QPlainTextEdit:focus { border-color: %4; }")
                               .arg(theme_colour("input"), theme_colour("text"),
                                    theme_colour("line"), theme_colour("accent")));
      content_->addWidget(note_);
      auto* share = new QLabel(
          q(tr_.tr("survey.share_q") + "\n" + tr_.tr("survey.share_consent", {{"server", server}})),
          this);
      share->setWordWrap(true);
      content_->addWidget(share);
      auto* row = new QHBoxLayout;
      row->addStretch(1);
      auto* no = make_button(this, q(tr_.tr("survey.no")), "no", false);
      auto* yes = make_button(this, q(tr_.tr("survey.yes")), "yes", true);
      row->addWidget(no);
      row->addWidget(yes);
      content_->addLayout(row);
      // Reads note_, so it must run before show_page, whose clear_page sets that pointer to null
      // and discards the typed text.
      auto take_note = [this](bool share_report) {
        answers_["not"] = update::clip_note(note_->toPlainText().toStdString());
        answers_["rapor_paylasim"] = share_report;
      };
      connect(no, &QPushButton::clicked, this, [this, take_note] {
        take_note(false);
        finish_and_send();
      });
      connect(yes, &QPushButton::clicked, this, [this, take_note] {
        take_note(true);
        show_page(Page::Plan);
      });
      break;
    }
    case Page::Plan: {
      add_title("survey.plan_q", "survey.plan_hint");
      plan_list_ = new QLabel(this);
      plan_list_->setObjectName("muted");
      plan_list_->setWordWrap(true);
      content_->addWidget(plan_list_);
      set_plan_files(plan_files_);
      auto* row = new QHBoxLayout;
      row->addStretch(1);
      auto* pick = make_button(this, q(tr_.tr("survey.plan_pick")), "pick", false);
      auto* send = make_button(this, q(tr_.tr("survey.plan_send")), "send", true);
      row->addWidget(pick);
      row->addWidget(send);
      content_->addLayout(row);
      connect(pick, &QPushButton::clicked, this, [this] {
        const QStringList files = QFileDialog::getOpenFileNames(
            this, q(tr_.tr("survey.plan_pick")), q(folder_.string()),
            "Reports (*.pdf *.html *.htm *.kml *.kmz *.csv *.txt *.jpg *.png);;All (*.*)");
        // An empty list means the picker was cancelled, and the earlier choice stays. A new choice
        // replaces the old one instead of adding to it.
        if (files.isEmpty()) return;
        std::vector<fs::path> chosen;
        for (const auto& f : files) chosen.emplace_back(f.toStdString());
        set_plan_files(chosen);
      });
      connect(send, &QPushButton::clicked, this, &SurveyDialog::send_with_report);
      break;
    }
  }
}

void SurveyDialog::set_plan_files(const std::vector<fs::path>& files) {
  plan_files_.assign(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                        files.size(), update::MAX_PLAN_FILES)));
  // The label exists only on the Plan page; on other pages the choice is stored without being
  // shown.
  if (!plan_list_) return;
  QStringList names;
  for (const auto& f : plan_files_) names << q(f.filename().string());
  plan_list_->setText(names.join('\n'));
}

void SurveyDialog::finish_and_send() {
  // Sent on this thread: the dialog closes when the attempt returns (the upload time-out bounds
  // it).
  const std::string version = summary_.value("surum", std::string());
  // Built before sending and kept in a member, so sent_record() still answers after the dialog has
  // closed.
  sent_ =
      update::build_survey_record(summary_, tr_.language(), answers_, update::local_date_text());
  // The dialog is accepted next without looking at any result of this call.
  update::send_survey_answers(sent_, version, endpoints_);
  accept();
}

void SurveyDialog::send_with_report() {
  update::ReportUpload::Input in;
  in.summary = summary_;
  in.answers = answers_;
  in.language = tr_.language();
  in.date = update::local_date_text();
  in.report = report_;
  in.plan_files = plan_files_;
  in.endpoints = endpoints_;
  // Reuses the language and date placed in `in`, so the local record and the upload carry the same
  // ones. It has to come before `in` is moved from below.
  sent_ = update::build_survey_record(summary_, in.language, answers_, in.date);
  {
    auto& u = uploads();
    std::lock_guard lock(u.m);
    // Finished uploads are dropped as new ones start.
    std::erase_if(u.running, [](const auto& up) { return up->finished(); });
    u.running.push_back(std::make_unique<update::ReportUpload>(std::move(in)));
  }
  accept();
}

// Returns true once the dialog was shown, even if the user declined on the first page.
bool offer_survey(QWidget* parent, core::AppSettings& settings, i18n::Translator& translator,
                  const fs::path& report_path, const update::JobRatios& ratios) {
  update::SurveyEndpoints endpoints = update::survey_endpoints(settings);
  if (endpoints.answers_url.empty()) {
    slog()->info("anket gösterilmedi: analiz sunucusu tanımlı değil");
    return false;
  }
  // The quit hook is connected once per process, however often the survey is offered. Without an
  // application object the flag stays false, so a later call tries again.
  static bool hooked = false;
  if (!hooked && QCoreApplication::instance()) {
    hooked = true;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [] { stop_survey_uploads(); });
  }
  SurveyDialog dlg(translator, update::survey_summary(ratios, update::running_version()),
                   report_path.parent_path(), parent, report_path, std::move(endpoints),
                   settings.skyrell_url);
  dlg.exec();
  return true;
}

void stop_survey_uploads() {
  // The list is taken over under the lock and waited on outside it, so the mutex is not held for
  // up to two seconds. A second call finds an empty list and returns at once.
  std::vector<std::unique_ptr<update::ReportUpload>> running;
  {
    auto& u = uploads();
    std::lock_guard lock(u.m);
    running.swap(u.running);
  }
  // Ask all to stop first, then wait: at most 2 s in all, not per upload.
  for (auto& up : running) up->request_stop();
  // One deadline shared by all: if the first upload takes 1.5 s to stop, the second gets 0.5 s,
  // and those after the deadline get 0 instead of a negative time. The steady clock keeps this
  // right if the system time is changed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& up : running) {
    const double left =
        std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
    up->stop_and_join(std::max(0.0, left));
  }
}

}  // namespace corvane::ui
