// The post-report survey: a consent page first (what is sent, where), then the questions page by
// page, the note, and the optional sharing of the processing report and plan files (asked with
// what the report contains). Answers are sent only after the user's yes; the report upload runs
// on a background thread that the program stops (and waits for at most 2 s) when it quits.
// UI thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <QDialog>
#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "i18n/translator.h"
#include "update/survey_upload.h"

class QLabel;
class QPlainTextEdit;
class QVBoxLayout;

namespace corvane::ui {

class SurveyDialog : public QDialog {
  Q_OBJECT
 public:
  SurveyDialog(i18n::Translator& translator, nlohmann::ordered_json summary,
               std::filesystem::path report_folder, QWidget* parent,
               std::filesystem::path report_path, update::SurveyEndpoints endpoints,
               std::string skyrell_url = {});

  enum class Page { Consent, Q1, NoSkyrell, Q2, Q3a, Q3b, Q3c, Final, Plan };
  Page page() const { return page_; }
  const nlohmann::ordered_json& answers() const { return answers_; }
  const std::vector<std::filesystem::path>& plan_files() const { return plan_files_; }
  QPlainTextEdit* note_box() const { return note_; }
  // Replaces the plan file choice (the picker's result): the first 10 are kept.
  void set_plan_files(const std::vector<std::filesystem::path>& files);
  // The answers as sent when the dialog finished (empty object before).
  const nlohmann::ordered_json& sent_record() const { return sent_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void clear_page();
  void show_page(Page page);
  QLabel* add_title(const std::string& key, const std::string& hint_key = {},
                    const i18n::Params& params = {});
  void add_yes_no(const char* answer_key, Page on_no, Page on_yes);
  void finish_and_send();
  void send_with_report();

  i18n::Translator& tr_;
  nlohmann::ordered_json summary_;
  std::filesystem::path folder_;
  std::filesystem::path report_;
  update::SurveyEndpoints endpoints_;
  std::string skyrell_url_;
  Page page_ = Page::Consent;
  nlohmann::ordered_json answers_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json sent_ = nlohmann::ordered_json::object();
  std::vector<std::filesystem::path> plan_files_;
  QVBoxLayout* content_ = nullptr;
  QPlainTextEdit* note_ = nullptr;
  QLabel* plan_list_ = nullptr;
};

// After a report was opened and the user came back: shows the survey modally when an analysis
// server is configured (without one nothing could be sent, so nobody is asked). Returns whether
// it was shown.
bool offer_survey(QWidget* parent, core::AppSettings& settings, i18n::Translator& translator,
                  const std::filesystem::path& report_path, const update::JobRatios& ratios);

// Stops running report uploads, waiting at most 2 s (connected to the application's quit).
void stop_survey_uploads();

}  // namespace corvane::ui
