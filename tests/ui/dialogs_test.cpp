// The settings, language, survey and about dialogs driven with Qt Test (offscreen), against a
// loopback HTTPS server where they talk to the network. Setting CORVANE_SCREENSHOT_DIR also saves
// a picture of each dialog there.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include "qt_app.h"
#include "support/https_server.h"
#include "support/test_support.h"
#include "ui/about_dialog.h"
#include "ui/dialog_theme.h"
#include "ui/qt_translations.h"
#include "ui/settings_dialog.h"
#include "ui/splash.h"
#include "ui/survey_dialog.h"
#include "ui/update_controller.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using test::HttpsServer;

// Swaps the shared theme hook for a recorder, so a test can read which theme codes a dialog asked
// for and in what order. The temporary directory is new for each test, so a settings file exists
// there only if the code under test or the test itself wrote it.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    applied_.clear();
    dialog_theme().apply = [this](const QString& code) { applied_.push_back(code); };
  }
  // The hook captures this fixture; left in place, it would point at a destroyed object once the
  // next test's dialog asks for a theme.
  void TearDown() override { dialog_theme().apply = nullptr; }
  std::vector<QString> applied_;
  test::TempDir dir_;
};

// The button of a survey page with that role.
QPushButton* button(QWidget* dlg, const QString& role) {
  // Several survey pages reuse the same roles ("yes", "no"), and widgets of a replaced page may
  // still be children of the dialog. Those marked "gone" are skipped so that the current page's
  // button is found.
  for (auto* b : dlg->findChildren<QPushButton*>())
    if (b->property("role").toString() == role && !b->property("gone").toBool()) return b;
  // Null is a usable answer: a test may assert that a button is absent, and click() reports it as
  // a failure.
  return nullptr;
}

// ASSERT_* only returns from this helper, so after a failed click the calling test still runs on
// with its next line. The null check has to come first because the next one dereferences the
// pointer.
void click(QPushButton* b) {
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->isEnabled());
  QTest::mouseClick(b, Qt::LeftButton);
  // The previous page's widgets go away with deleteLater: let them.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(Dialogs, SettingsPreviewEscapeSaveAndTitleBar) {
  const fs::path file = dir_ / "settings.json";
  core::AppSettings s;
  s.theme = "light";
  s.antex_path = "/data/x.atx";
  i18n::Translator tr("tr");
  {
    // Previewing "ocean" and pressing Escape restores the stored look and stores nothing.
    SettingsDialog dlg(s, tr, nullptr, file);
    dlg.show();
    EXPECT_EQ(dlg.theme_choice()->currentData().toString(), "light");
    // Index 2 is the "ocean" entry. Changing the index is itself the preview; no button is
    // pressed.
    dlg.theme_choice()->setCurrentIndex(2);
    QTest::keyClick(&dlg, Qt::Key_Escape);
    // Exactly two calls: "ocean" from the preview, then "light" when Escape puts the stored look
    // back. Opening the dialog must not apply a theme, or the list would be longer.
    EXPECT_EQ(applied_, (std::vector<QString>{"ocean", "light"}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(s.theme, "light");
  }
  {
    // English changes nothing until Save; then the translator switches.
    SettingsDialog dlg(s, tr, nullptr, file);
    dlg.show();
    dlg.language_choice()->setCurrentIndex(1);
    EXPECT_EQ(tr.language(), "tr");
    // Blanks only, over a stored "/data/x.atx": the field has to be saved as an empty path, not as
    // three spaces.
    dlg.antex_field()->setText("   ");
    dlg.auto_update_box()->setChecked(false);
    click(dlg.save_button());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(tr.language(), "en");
    EXPECT_EQ(dlg.save_button()->text(), "Save");  // re-rendered live
    // Read back from disk, so the checks below cover what was written and not just the object in
    // memory.
    const core::AppSettings back = core::AppSettings::load(file);
    EXPECT_EQ(back.language, "en");
    EXPECT_EQ(back.antex_path, "");  // cleared field: the built-in calibrations
    EXPECT_FALSE(back.auto_update);
    EXPECT_TRUE(back.onboarding_done);
  }
  {
    // An unknown stored theme shows the first entry; the title bar stores only onboarding.
    fs::remove(file);
    core::AppSettings t;
    t.theme = "sepia";
    i18n::Translator tr2("tr");
    SettingsDialog dlg(t, tr2, nullptr, file);
    dlg.show();
    EXPECT_EQ(dlg.theme_choice()->currentIndex(), 0);
    // A change that is never saved. It must be missing from the file after the window is closed,
    // although closing does write the file.
    dlg.ratio_box()->setChecked(true);
    dlg.close();
    const core::AppSettings back = core::AppSettings::load(file);
    EXPECT_TRUE(back.onboarding_done);
    EXPECT_FALSE(back.ratio_dynamic);
    // The combo box shows its first entry, yet closing keeps the unknown name on disk. Only Save,
    // below, replaces it with that entry's code, "dark".
    EXPECT_EQ(back.theme, "sepia");
    SettingsDialog again(t, tr2, nullptr, file);
    click(again.save_button());
    EXPECT_EQ(core::AppSettings::load(file).theme, "dark");
  }
}

// The elevation mask and the output coordinate system: a code PROJ knows is stored in its
// normal spelling with its name shown; an unknown one is refused with a message naming it, and
// nothing is stored.
TEST_F(Dialogs, SettingsMaskAndCoordinateSystem) {
  const fs::path file = dir_ / "settings.json";
  core::AppSettings s;
  i18n::Translator tr("en");
  {
    SettingsDialog dlg(s, tr, nullptr, file);
    QStringList refusals;
    // Collects each refusal text, so the test can count the messages and check that they name the
    // rejected input.
    dlg.set_refusal_hook([&](const QString& text) { refusals << text; });
    dlg.show();
    EXPECT_EQ(dlg.mask_box()->value(), 10.0);
    EXPECT_EQ(dlg.crs_note()->text(), "WGS 84 latitude/longitude (EPSG:4326)");
    dlg.mask_box()->setValue(15.0);
    // Three kinds of refusal: a number that is not in the registry, a text that is not an
    // authority and code, and EPSG:4978, which PROJ knows but which is geocentric. Being known is
    // therefore not enough.
    for (const char* bad : {"EPSG:999999", "UTM 35", "EPSG:4978"}) {
      dlg.crs_field()->setText(bad);
      click(dlg.save_button());
      // Fatal on a wrong count, since front() on an empty list below would be undefined.
      ASSERT_EQ(refusals.size(), 1) << bad;
      EXPECT_TRUE(refusals.front().contains(QString("“%1” cannot be used").arg(bad)))
          << refusals.front().toStdString();
      EXPECT_TRUE(dlg.isVisible()) << bad;
      EXPECT_TRUE(dlg.crs_note()->text().startsWith("⚠")) << bad;
      EXPECT_FALSE(fs::exists(file)) << bad;
      // The mask box already shows 15, but a refused coordinate system holds back the whole save,
      // so the settings object keeps 10.
      EXPECT_EQ(s.elevation_mask_deg, 10.0) << bad;
      // Without this the second round would find two messages and fail the count of one.
      refusals.clear();
    }
    // Spaces around the code and lower case are accepted: " epsg:32635 " ends up in the file as
    // "EPSG:32635".
    dlg.crs_field()->setText(" epsg:32635 ");
    click(dlg.save_button());
    EXPECT_TRUE(refusals.isEmpty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    const auto back = core::AppSettings::load(file);
    EXPECT_EQ(back.output_crs, "EPSG:32635");
    // The 15 entered before the three refusals was kept in the dialog and is stored with the first
    // save that succeeds.
    EXPECT_EQ(back.elevation_mask_deg, 15.0);
  }
  {
    SettingsDialog dlg(s, tr, nullptr, file);
    dlg.show();
    EXPECT_EQ(dlg.crs_field()->text(), "EPSG:32635");
    EXPECT_TRUE(dlg.crs_note()->text().contains("UTM zone 35N"))
        << dlg.crs_note()->text().toStdString();
    // Emptied: WGS 84 latitude/longitude again.
    dlg.crs_field()->clear();
    click(dlg.save_button());
    EXPECT_EQ(core::AppSettings::load(file).output_crs, "");
  }
}

// Qt's own buttons and dialogs in the window's language, switched live with it.
TEST_F(Dialogs, QtsOwnTextsFollowTheLanguage) {
  i18n::Translator tr("en");
  QtTranslations qt(tr);
  // Looks the text up again on every call, so the same lambda shows the language in force at that
  // moment.
  const auto cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
  EXPECT_EQ(cancel(), "Cancel");
  tr.set_language("tr");
  // Skipping here instead of at the top keeps the English check above in force on machines without
  // the Turkish catalogue.
  if (!qt.active()) GTEST_SKIP() << "Qt's Turkish translations (qt6-translations-l10n) absent";
  EXPECT_EQ(cancel(), QString::fromUtf8("İptal"));
  tr.set_language("en");
  EXPECT_EQ(cancel(), "Cancel");
}

TEST_F(Dialogs, LanguageChoiceIsLiveAndAlwaysStored) {
  const fs::path file = dir_ / "settings.json";
  core::AppSettings s;
  i18n::Translator tr("tr");
  LanguageDialog dlg(s, tr, nullptr, file);
  dlg.show();
  EXPECT_TRUE(dlg.turkish()->isChecked());
  // A radio button reacts only on its indicator and text, so the click goes 6 pixels from the left
  // edge at half height. The centre of a wide button could miss both.
  QTest::mouseClick(dlg.english(), Qt::LeftButton, {}, QPoint(6, dlg.english()->height() / 2));
  EXPECT_EQ(tr.language(), "en");  // the window behind changes at once
  dlg.close();                     // the title bar stores the selection
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(core::AppSettings::load(file).language, "en");
}

// Points the survey at a loopback server that records each request. Tests walk the pages through
// button() and click(), then compare the recorded requests with the dialog's own record.
class Survey : public Dialogs {
 protected:
  update::SurveyEndpoints endpoints() {
    update::SurveyEndpoints e;
    e.answers_url = server_.url("/api/v1/gelisim/yukle");
    e.report_url = server_.url(update::SURVEY_REPORT_PATH);
    // Kept inside the temporary directory so that a test can tell whether anything was put there.
    e.pool_dir = dir_ / "pool";
    // The HTTPS client has to accept the loopback server's certificate, so it is given the
    // matching CA file.
    e.http.ca_file = server_.ca_file();
    return e;
  }
  ojson summary() { return update::survey_summary({1, 80, 15, 5}, "1.2"); }
  HttpsServer server_{[](const HttpsServer::Request& r) {
    // The id handed out here must come back as "rapor_id" in the answers sent afterwards.
    if (r.target == update::SURVEY_REPORT_PATH) return HttpsServer::Response{200, R"({"id":"x1"})"};
    return HttpsServer::Response{200, "{}"};
  }};
};

TEST_F(Survey, ConsentNoSendsNothing) {
  i18n::Translator tr("en");
  SurveyDialog dlg(tr, summary(), dir_.path(), nullptr, dir_ / "r.html", endpoints());
  dlg.show();
  EXPECT_EQ(dlg.page(), SurveyDialog::Page::Consent);
  click(button(&dlg, "no"));
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  // A refused consent leaves no trace on either side: no request, and the pool folder is not even
  // created.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "pool"));
}

TEST_F(Survey, NoSkyrellSendsOnlyThatAnswer) {
  i18n::Translator tr("en");
  SurveyDialog dlg(tr, summary(), dir_.path(), nullptr, dir_ / "r.html", endpoints());
  dlg.show();
  click(button(&dlg, "yes"));  // consent
  click(button(&dlg, "no"));   // not planned with Skyrell
  EXPECT_EQ(dlg.page(), SurveyDialog::Page::NoSkyrell);
  // endpoints() sets no address for that page, so the lookup finds no such button and returns
  // null.
  EXPECT_EQ(button(&dlg, "open"), nullptr);  // no product page configured
  click(button(&dlg, "close"));
  // Compared as the whole dumped text, so one extra key in the answers would fail the test.
  EXPECT_EQ(dlg.sent_record()["anket"].dump(), R"({"skyrell":false})");
  // The 80 given to summary() in {1, 80, 15, 5} shows up here as the ratio 0.8.
  EXPECT_EQ(dlg.sent_record()["ucus"]["sabit_oran"], 0.8);
  const auto reqs = server_.requests();
  // There is no wait before this: the request has to have reached the server by the time the click
  // on "close" returns.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("anket":{"skyrell":false})"), std::string::npos);
}

TEST_F(Survey, FullPathWithNotePlanFilesAndReport) {
  test::write_file(dir_ / "Corvane_Report.html", "<html>report</html>");
  std::vector<fs::path> plans;
  // Twelve files, two more than the dialog keeps: plan_files() is expected to return 10.
  for (int i = 0; i < 12; ++i) {
    plans.push_back(dir_ / ("plan" + std::to_string(i) + ".csv"));
    test::write_file(plans.back(), "a,b\n");
  }
  i18n::Translator tr("tr");
  SurveyDialog dlg(tr, summary(), dir_.path(), nullptr, dir_ / "Corvane_Report.html", endpoints());
  dlg.show();
  click(button(&dlg, "yes"));
  click(button(&dlg, "yes"));
  click(button(&dlg, "9"));
  // A consistency of 9 still leads through the three questions.
  EXPECT_EQ(dlg.page(), SurveyDialog::Page::Q3a);
  click(button(&dlg, "yes"));
  click(button(&dlg, "no"));
  click(button(&dlg, "yes"));
  ASSERT_EQ(dlg.page(), SurveyDialog::Page::Final);
  // 1500 characters against a limit of 1000. Plain ASCII matters, because size() on the stored
  // string counts bytes and would differ from the character count otherwise.
  dlg.note_box()->setPlainText(QString(1500, QChar('x')));
  click(button(&dlg, "yes"));
  ASSERT_EQ(dlg.page(), SurveyDialog::Page::Plan);
  dlg.set_plan_files(plans);
  EXPECT_EQ(dlg.plan_files().size(), 10u);
  EXPECT_EQ(dlg.answers()["not"].get<std::string>().size(), 1000u);
  EXPECT_EQ(dlg.answers()["tutarlilik"], 9);
  click(button(&dlg, "send"));
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // The upload runs on; quitting stops it within its bound.
  ASSERT_TRUE(test::wait_until([&] { return server_.requests().size() >= 2; }));
  // Ends the uploads before the requests are read and before the fixture destroys the server they
  // talk to.
  stop_survey_uploads();
  const auto reqs = server_.requests();
  // The report has to go first: the answers, sent second, carry the id "x1" that the server
  // returned for it.
  EXPECT_EQ(reqs[0].target, update::SURVEY_REPORT_PATH);
  EXPECT_NE(reqs[1].body.find(R"("rapor_id":"x1")"), std::string::npos);
  EXPECT_NE(reqs[1].body.find(R"("rapor_paylasim":true)"), std::string::npos);
}

TEST_F(Survey, NotOfferedWithoutAnAnalysisServer) {
  core::AppSettings s;
  i18n::Translator tr("tr");
  EXPECT_FALSE(offer_survey(nullptr, s, tr, dir_ / "r.html", {1, 1, 0, 0}));
}

// Serves both halves of an update from one loopback server: the check path returns answer_, any
// other path returns payload_ as the download. The handler reads both members when a request
// arrives, so a test can change answer_ between two checks. They are declared before the server so
// that they exist when it starts and outlive it.
class About : public Dialogs {
 protected:
  std::string answer_;
  // 13 bytes long, matching the "size" announced in the answer that leads to a download.
  std::string payload_ = "new installer";
  HttpsServer server_{[this](const HttpsServer::Request& r) {
    if (r.target == update::CHECK_PATH) return HttpsServer::Response{200, answer_};
    return HttpsServer::Response{200, payload_};
  }};
};

TEST_F(About, NoServerSendsNothing) {
  core::AppSettings s;
  i18n::Translator tr("en");
  UpdateController ctl(s, tr, nullptr);
  AboutDialog about(ctl);
  about.show();
  QTest::mouseClick(about.check_button(), Qt::LeftButton);
  EXPECT_EQ(about.check_status()->text(),
            "No update server is configured; the update check is not available.");
  ctl.check_on_startup();
  // The fixture's server is running but its address was never put in the settings, so neither the
  // button nor the startup check may reach it.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(About, UpToDateDowngradeAndBadDigest) {
  core::AppSettings s;
  s.update_server = server_.url("/");
  i18n::Translator tr("en");
  UpdateController ctl(s, tr, nullptr);
  core::http::Options http;
  http.ca_file = server_.ca_file();
  ctl.set_http_options(http);
  AboutDialog about(ctl);
  about.show();

  // The server claims an update, but 1.1 is older than the running 1.2, so the client has to
  // compare versions itself. The status also shows its own 1.2, not the "current" value of 1.0
  // from the answer.
  answer_ = R"({"update_available": true, "latest": "1.1", "current": "1.0", "url": "/c.deb"})";
  about.check_now();
  // The button is disabled while a check runs, so its being enabled again marks the end and the
  // status text is final.
  ASSERT_TRUE(test::wait_until([&] { return about.check_button()->isEnabled(); }));
  EXPECT_EQ(about.check_status()->text(), "You are up to date (1.2).");

  // A newer version, but the link ends in .exe where this platform needs a .deb, so it counts as
  // not published.
  answer_ = R"({"update_available": true, "latest": "1.3", "current": "1.2", "url": "/c.exe"})";
  about.check_now();
  ASSERT_TRUE(test::wait_until([&] { return about.check_button()->isEnabled(); }));
  EXPECT_EQ(about.check_status()->text(), "No update has been published for this platform yet.");

  // The size fits the payload and the platform is right, which leaves the digest "00" as the one
  // thing that cannot match.
  answer_ = R"({"update_available": true, "latest": "1.3", "current": "1.2", "url": "/c.deb",
                "sha256": "00", "notes": "Faster.", "size": 13})";
  UpdateDialog* dlg = nullptr;
  // Connected before the check starts, because the signal is the only way the test gets hold of
  // the dialog.
  QObject::connect(&about, &AboutDialog::update_dialog_opened, [&](UpdateDialog* d) { dlg = d; });
  about.check_now();
  ASSERT_TRUE(test::wait_until([&] { return dlg != nullptr; }));
  // Blocked while a job runs, free again when it ends.
  ctl.set_job_running(true);
  EXPECT_FALSE(dlg->install_button()->isEnabled());
  ctl.set_job_running(false);
  EXPECT_TRUE(dlg->install_button()->isEnabled());
  QTest::mouseClick(dlg->install_button(), Qt::LeftButton);
  // "Later" becoming available again marks the end of the download and its digest check.
  ASSERT_TRUE(test::wait_until([&] { return dlg->later_button()->isEnabled(); }));
  EXPECT_EQ(dlg->status_label()->text().toStdString(), tr.tr("update.bad_hash"));
  // A download that fails its digest must not stay behind as an installer waiting for the end of a
  // job.
  EXPECT_FALSE(ctl.has_pending_install());
  dlg->close();
}

TEST_F(About, StartupCheckOnlyTellsOutsideWindows) {
  core::AppSettings s;
  s.update_server = server_.url("/");
  i18n::Translator tr("en");
  UpdateController ctl(s, tr, nullptr);
  core::http::Options http;
  http.ca_file = server_.ca_file();
  ctl.set_http_options(http);
  QString status;
  QObject::connect(&ctl, &UpdateController::status_changed, [&](const QString& t) { status = t; });
  answer_ = R"({"update_available": true, "latest": "1.4", "current": "1.2", "url": "/c.deb",
                "sha256": "ab"})";
  ctl.check_on_startup();
  ASSERT_TRUE(test::wait_until([&] { return !status.isEmpty(); }));
  EXPECT_EQ(status, "Version 1.4 is available — see About to download it.");
  EXPECT_EQ(server_.requests().size(), 1u);  // the check only: nothing downloaded

  // Switched off: no request at all.
  core::AppSettings off = s;
  off.auto_update = false;
  UpdateController quiet(off, tr, nullptr);
  quiet.check_on_startup();
  // Still the single request made by the first controller's check.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(About, VerifiedInstallerWaitsForTheJob) {
  core::AppSettings s;
  i18n::Translator tr("en");
  UpdateController ctl(s, tr, nullptr);
  // The content does not matter here; the test follows only whether the file is still there.
  test::write_file(dir_ / "c.deb", "x");
  ctl.set_job_running(true);
  EXPECT_FALSE(ctl.may_install_now());
  // "Install now" during a job keeps the installer for the end instead of starting it.
  EXPECT_FALSE(ctl.install(dir_ / "c.deb", false, UpdateController::When::Now));
  EXPECT_TRUE(ctl.has_pending_install());
  QDialog* question = make_install_question(ctl, "1.3", dir_ / "c.deb", false, nullptr);
  question->show();
  auto* now = question->findChild<QPushButton*>("primary");
  ASSERT_NE(now, nullptr);
  // The question was opened during a job, so its main button starts disabled. The same open dialog
  // must enable it when the job ends, without being built again.
  EXPECT_FALSE(now->isEnabled());
  ctl.set_job_running(false);
  EXPECT_TRUE(now->isEnabled());
  // "Later" removes the download.
  QTest::mouseClick(question->findChild<QPushButton*>("later"), Qt::LeftButton);
  EXPECT_FALSE(fs::exists(dir_ / "c.deb"));
  EXPECT_FALSE(ctl.has_pending_install());
}

// Pictures of the dialogs for the notes (only when a folder is given).
TEST_F(Dialogs, Screenshots) {
  const char* out = std::getenv("CORVANE_SCREENSHOT_DIR");
  if (!out) GTEST_SKIP() << "set CORVANE_SCREENSHOT_DIR to save pictures of the dialogs";
  const fs::path dir(out);
  fs::create_directories(dir);
  auto save = [&](QWidget& w, const char* name) {
    w.show();
    // Lets layout and styling settle, so that grab() takes the finished window.
    QApplication::processEvents();
    w.grab().save(QString::fromStdString((dir / name).string()));
  };
  // A few rules of the dark theme, so that the object names show as they will in the program.
  test::qt_app().setStyleSheet(
      "QWidget { background: #0b1220; color: #e2e8f0; font-size: 13px; }"
      "QFrame#card { background: #111a2c; border: 1px solid #1e293b; border-radius: 12px; }"
      "QLabel { background: transparent; } QLabel#title { font-size: 17px; font-weight: 700; }"
      "QLabel#accent { color: #14b8a6; font-weight: 600; } QLabel#muted { color: #94a3b8; }"
      "QPushButton { background: #16213a; border: 1px solid #1e293b; border-radius: 8px; "
      "padding: 7px 16px; } QPushButton:disabled { color: #94a3b8; }"
      "QPushButton#primary { background: #14b8a6; color: #04121f; font-weight: 700; border: none; "
      "padding: 10px 22px; font-size: 14px; }"
      "QPushButton#primary:disabled { background: #1e293b; color: #94a3b8; }"
      "QComboBox, QLineEdit { background: #0e1626; border: 1px solid #1e293b; border-radius: 8px; "
      "padding: 5px 9px; }");
  core::AppSettings s;
  i18n::Translator tr("tr");
  SettingsDialog settings(s, tr, nullptr, dir_ / "s.json");
  save(settings, "settings_tr.png");
  LanguageDialog lang(s, tr, nullptr, dir_ / "s.json");
  save(lang, "language.png");
  // A second translator instead of switching the first, as the Turkish dialogs above are still
  // alive and follow theirs.
  i18n::Translator en("en");
  SettingsDialog settings_en(s, en, nullptr, dir_ / "s.json");
  save(settings_en, "settings_en.png");
  update::SurveyEndpoints e;
  e.answers_url = "https://analysis.example/api/v1/gelisim/yukle";
  SurveyDialog survey(en, update::survey_summary({1, 1, 0, 0}, "1.2"), dir_.path(), nullptr,
                      dir_ / "r.html", e);
  save(survey, "survey_consent.png");
  click(button(&survey, "yes"));
  click(button(&survey, "yes"));
  save(survey, "survey_q2.png");
  // A score and three answers lead from the rating page to the final one. The walk stops there, so
  // "send" is never pressed.
  for (const char* role : {"8", "yes", "yes", "no"}) click(button(&survey, role));
  save(survey, "survey_final.png");
  UpdateController ctl(s, en, nullptr);
  AboutDialog about(ctl);
  // The default settings name no update server, so the status text is there at once and the
  // picture needs no wait.
  about.check_now();
  save(about, "about.png");
  update::UpdateInfo info;
  info.latest = "1.3";
  info.current = "1.2";
  info.notes = "Faster solving.\nNew KML export.";
  info.size = 48'500'000;
  info.url = "/dl/corvane_1.3_amd64.deb";
  UpdateDialog upd(info, ctl);
  save(upd, "update.png");
  QDialog* question = make_install_question(ctl, "1.3", dir_ / "none.exe", true, nullptr);
  // Set before the picture is taken, so that it shows the question as it looks during a job.
  ctl.set_job_running(true);
  save(*question, "install_question.png");
  question->close();
  SplashScreen splash;
  // Each scene is requested directly by its value instead of letting the splash play; 600 is saved
  // as splash_600.png.
  for (int tu : {600, 1500, 2800}) {
    splash.scene_at(tu).save(
        QString::fromStdString((dir / ("splash_" + std::to_string(tu) + ".png")).string()));
  }
  splash.gec();
  // The style sheet belongs to the one QApplication the window tests share; left set, it would
  // restyle the dialogs of later tests.
  test::qt_app().setStyleSheet({});
}

}  // namespace
}  // namespace corvane::ui
