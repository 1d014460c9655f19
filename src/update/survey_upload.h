// What the post-report survey stores and sends, without any window: the survey record, the zip
// archive of the processing report and the user's plan files, the report upload and the sending
// of the answers. No Qt.
//
// Nothing here runs without the user's explicit yes (the dialog asks first). The answers are
// appended to the local pool before any upload; files are size-checked before they are read into
// the archive; entry names are bare file names under a fixed folder, made unique, flagged UTF-8.
// Network calls use https:// only and never throw; failures are logged as warnings.
// Thread-safety: free functions on their own data; ReportUpload owns its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/settings.h"

namespace corvane::update {

inline constexpr std::uint64_t REPORT_ARCHIVE_LIMIT = 3'400'000;
inline constexpr const char* SURVEY_REPORT_PATH = "/api/v1/anket/rapor";
inline constexpr double REPORT_UPLOAD_TIMEOUT_S = 60.0;
inline constexpr std::size_t MAX_PLAN_FILES = 10;
inline constexpr std::size_t MAX_NOTE_CHARS = 1000;
// How long quitting waits for a running report upload after asking it to stop.
inline constexpr double UPLOAD_JOIN_S = 2.0;

// Where the survey goes. Empty addresses: that part is not sent.
struct SurveyEndpoints {
  std::string answers_url;  // the analysis server's record endpoint (full address)
  std::string report_url;   // the survey report endpoint (full address)
  std::filesystem::path pool_dir;
  core::http::Options http;
};

// The endpoints from the settings: the analysis server address (TALVIK_SUNUCU when set, else
// `telemetry_server`) takes the answers; the report goes to the same host under
// SURVEY_REPORT_PATH. The sharing switch does not apply: taking part is asked for separately.
SurveyEndpoints survey_endpoints(const core::AppSettings& settings);

// The summary the window passes: the job's solution shares (fixed, float, single) and flights.
struct JobRatios {
  int flights = 0;
  double fixed = 0.0, floating = 0.0, single = 0.0;
};
nlohmann::ordered_json survey_summary(const JobRatios& ratios, const std::string& version);

// The record stored and sent, keys in their fixed order ("t", "tur", "dil", "ucus", "gnss",
// "ortam", "anket"); `date` is the local "YYYY-MM-DD".
nlohmann::ordered_json build_survey_record(const nlohmann::ordered_json& summary,
                                           const std::string& language,
                                           const nlohmann::ordered_json& answers,
                                           const std::string& date);
std::string local_date_text();

// A note cut to MAX_NOTE_CHARS characters (UTF-8 aware), blanks trimmed.
std::string clip_note(const std::string& note);

// The archive of the processing report ("rinex_rapor/<name>") and the plan files
// ("ucus_plani/<name>"). Missing files and files larger than `limit` are skipped before they are
// read; adding stops once the archive has grown beyond `limit`. `bytes` is empty when nothing was
// added or the archive ended larger than `limit`.
struct ReportArchive {
  std::string bytes;
  std::vector<std::string> names;
  bool too_large = false;
};
ReportArchive build_report_archive(const std::filesystem::path& report,
                                   const std::vector<std::filesystem::path>& plan_files,
                                   std::uint64_t limit = REPORT_ARCHIVE_LIMIT);

// Posts {"zip": Base64} to the report endpoint; the answer's "id", or empty.
std::string upload_report_archive(const std::string& zip_bytes, const SurveyEndpoints& endpoints);

// Appends the record (with "surum" = `version`) to the local pool; failures are only logged.
void save_survey_locally(const nlohmann::ordered_json& record, const std::string& version,
                         const std::filesystem::path& pool_dir);
// Posts the record (without "surum") to the answers endpoint; true when the server accepted it.
bool post_survey_answers(const nlohmann::ordered_json& record, const SurveyEndpoints& endpoints);
// Both, in that order.
bool send_survey_answers(const nlohmann::ordered_json& record, const std::string& version,
                         const SurveyEndpoints& endpoints);

// On its own thread: the answers go to the local pool, then the report upload, then the answers
// are posted (carrying "rapor_id" when the upload gave one). It works on copies only. The
// destructor asks it to stop and waits at most UPLOAD_JOIN_S; a thread that has not ended by then
// is left to finish on its own copies.
class ReportUpload {
 public:
  struct Input {
    nlohmann::ordered_json summary;
    nlohmann::ordered_json answers;
    std::string language;
    std::string date;
    std::filesystem::path report;
    std::vector<std::filesystem::path> plan_files;
    SurveyEndpoints endpoints;
  };
  explicit ReportUpload(Input input);
  ~ReportUpload();
  ReportUpload(const ReportUpload&) = delete;
  ReportUpload& operator=(const ReportUpload&) = delete;

  // Asks the upload to stop without waiting.
  void request_stop();
  // Asks the upload to stop and waits up to `seconds`; true when the thread has ended.
  bool stop_and_join(double seconds = UPLOAD_JOIN_S);
  bool finished() const;
  // The record as sent (after the thread ended), for tests and logs.
  std::optional<nlohmann::ordered_json> sent_record() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace corvane::update
