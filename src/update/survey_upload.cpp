/*
 * Turns a finished survey into a JSON record, keeps a copy in the local pool, and sends the record
 * and a zip of report files to two server addresses. ReportUpload runs the whole chain on its own
 * thread: save the answers, build and upload the archive, add the returned id to the answers, then
 * post them. The order matters, because the id exists only after the upload, and the early save
 * keeps the answers when the network fails. The thread and its owner share one State, in which an
 * atomic flag asks for a stop and a mutex guards the result.
 */
#include "update/survey_upload.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zip.h>

#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "pipeline/env_data.h"

namespace corvane::update {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

auto slog() {
  return core::logger("ui.survey");
}

double round3(double v) {
  return std::round(v * 1000.0) / 1000.0;
}

// EVP_EncodeBlock writes 4 characters for every started group of 3 bytes, plus a terminating zero,
// hence the +1. For 4 bytes the buffer is 4 * 2 + 1 = 9 long and n is 8, so the resize drops the
// zero.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// "name.ext" → "name-2.ext" and so on, until the archive does not hold it yet.
std::string unique_entry(const std::string& folder, const std::string& file,
                         std::set<std::string>& taken) {
  // Only the last dot splits the name, and a leading dot does not count: "a.b.txt" becomes
  // "a.b-2.txt", while ".cfg" becomes ".cfg-2".
  const auto dot = file.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : file.substr(dot);
  std::string name = folder + file;
  for (int i = 2; taken.count(name); ++i) name = fmt::format("{}{}-{}{}", folder, stem, i, ext);
  taken.insert(name);
  return name;
}

// Adds one entry (deflate, level 9, UTF-8 name) to the archive held in `archive`; entries already
// there are copied as they are, not compressed again.
bool append_entry(std::string& archive, const std::string& name, const std::string& data) {
  zip_error_t ze;
  zip_error_init(&ze);
  // libzip may write into a writable buffer source's memory while it appends (cloning), so it
  // gets its own copy to own and free.
  void* copy = nullptr;
  if (!archive.empty()) {
    copy = std::malloc(archive.size());
    if (!copy) return false;
    std::memcpy(copy, archive.data(), archive.size());
  }
  // With the flag at 1 libzip frees the copy together with the source; only when no source was
  // created does it stay ours to free.
  zip_source_t* src = zip_source_buffer_create(copy, archive.size(), copy ? 1 : 0, &ze);
  if (!src) {
    std::free(copy);
    zip_error_fini(&ze);
    return false;
  }
  // An empty buffer is not a zip yet, so the first entry starts a new archive; later ones open the
  // existing bytes.
  zip_t* za = zip_open_from_source(src, archive.empty() ? ZIP_TRUNCATE : 0, &ze);
  zip_error_fini(&ze);
  if (!za) {
    zip_source_free(src);
    return false;
  }
  // Closing or discarding the archive drops one reference to the source. This extra one keeps it
  // alive so the finished bytes can be read back, and every path below must release it exactly
  // once.
  zip_source_keep(src);
  bool ok = false;
  // The entry's data is not copied, and libzip reads it only in zip_close, so `data` must stay
  // unchanged until then.
  if (zip_source_t* fsrc = zip_source_buffer(za, data.data(), data.size(), 0)) {
    // On success the archive takes over the entry's source; on failure it still has to be freed
    // here.
    const zip_int64_t idx = zip_file_add(za, name.c_str(), fsrc, ZIP_FL_ENC_UTF_8);
    if (idx < 0)
      zip_source_free(fsrc);
    else
      ok = zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9) == 0;
  }
  if (!ok) {
    zip_discard(za);
    zip_source_free(src);
    return false;
  }
  // A failed close leaves the archive handle open, so it still needs the discard.
  if (zip_close(za) != 0) {
    zip_discard(za);
    zip_source_free(src);
    return false;
  }
  std::string bytes;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_open(src) == 0) {
    if (zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      bytes.resize(static_cast<std::size_t>(st.size));
      const zip_int64_t got = zip_source_read(src, bytes.data(), st.size);
      ok = got == static_cast<zip_int64_t>(st.size);
    } else {
      ok = false;
    }
    zip_source_close(src);
  } else {
    ok = false;
  }
  zip_source_free(src);
  // The caller's archive is replaced only after the full size was read back. Any failure leaves it
  // as it was, so the caller can skip one file and go on.
  if (ok) archive = std::move(bytes);
  return ok;
}

}  // namespace

SurveyEndpoints survey_endpoints(const core::AppSettings& settings) {
  SurveyEndpoints e;
  // The environment variable wins over the setting; unset or blank, it falls through to the
  // setting.
  const char* env = std::getenv("TALVIK_SUNUCU");
  std::string server = env ? std::string(core::trim(env)) : std::string();
  if (server.empty()) server = core::trim(settings.telemetry_server);
  e.answers_url = server;
  if (!server.empty()) {
    // Same scheme and host as the analysis server, the report endpoint's own path.
    const auto scheme = server.find("://");
    // The search starts behind "://", so its slashes are not taken for the start of a path. With
    // no path the result is npos, and substr keeps the whole text.
    const auto slash =
        scheme == std::string::npos ? std::string::npos : server.find('/', scheme + 3);
    e.report_url = server.substr(0, slash) + SURVEY_REPORT_PATH;
  }
  // On failure pool_dir stays empty, which save_survey_locally takes as "do not save".
  try {
    e.pool_dir = pipeline::env::pool_dir();
  } catch (const std::exception& ex) {
    slog()->warn("anket havuzu yok: {}", ex.what());
  }
  return e;
}

ojson survey_summary(const JobRatios& r, const std::string& version) {
  const double sum = r.fixed + r.floating + r.single;
  // With no counts at all the divisor is 1, giving ratios of 0 instead of NaN. Counts of 70, 20
  // and 10 give 0.7, 0.2 and 0.1; each is rounded alone, so three equal counts give 0.333 each and
  // sum to 0.999.
  const double d = sum > 0 ? sum : 1.0;
  ojson ucus = ojson::object();
  ucus["ucus_sayisi"] = r.flights;
  ucus["sabit_oran"] = round3(r.fixed / d);
  ucus["kayan_oran"] = round3(r.floating / d);
  ucus["tekil_oran"] = round3(r.single / d);
  ojson s = ojson::object();
  s["surum"] = version;
  s["ucus"] = ucus;
  s["gnss"] = ojson::object();
  s["ortam"] = ojson::object();
  return s;
}

ojson build_survey_record(const ojson& summary, const std::string& language, const ojson& answers,
                          const std::string& date) {
  // A missing section, or one that is not an object, becomes an empty object, so the record has
  // the same keys whatever the summary holds.
  auto member = [&](const char* name) {
    auto it = summary.find(name);
    return it != summary.end() && it->is_object() ? *it : ojson::object();
  };
  ojson r = ojson::object();
  r["t"] = date;
  r["tur"] = "anket";
  r["dil"] = language;
  r["ucus"] = member("ucus");
  r["gnss"] = member("gnss");
  r["ortam"] = member("ortam");
  r["anket"] = answers;
  return r;
}

std::string local_date_text() {
  return core::platform::local_time_text().substr(0, 10);
}

std::string clip_note(const std::string& note) {
  const std::string t(core::trim(note));
  std::size_t chars = 0, i = 0;
  while (i < t.size() && chars < MAX_NOTE_CHARS) {
    const auto c = static_cast<unsigned char>(t[i]);
    // The lead byte gives the length of a UTF-8 character, so the limit counts characters and
    // valid text is never cut inside one: "aş" is 2 characters in 3 bytes. A sequence broken off
    // at the end can push i past the text, hence the min below.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return t.substr(0, std::min(i, t.size()));
}

// The limit applies to each file before compression and to the whole archive after it. An archive
// over the limit yields too_large and no bytes; having no usable file also yields no bytes, but
// with too_large false.
ReportArchive build_report_archive(const fs::path& report, const std::vector<fs::path>& plan_files,
                                   std::uint64_t limit) {
  std::vector<std::pair<std::string, fs::path>> candidates;
  std::error_code ec;
  if (!report.empty() && fs::is_regular_file(report, ec))
    candidates.emplace_back("rinex_rapor/", report);
  for (const auto& p : plan_files)
    if (fs::is_regular_file(p, ec)) candidates.emplace_back("ucus_plani/", p);

  ReportArchive out;
  std::set<std::string> taken;
  std::string archive;
  for (const auto& [folder, path] : candidates) {
    // Size first: a file over the limit could never fit, so it is not read at all.
    const auto size = fs::file_size(path, ec);
    if (ec || size > limit) {
      slog()->warn("anket dosyası atlandı (çok büyük ya da okunamadı): {}",
                   path.filename().string());
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) continue;
    if (data.size() > limit) continue;  // grew since the size check
    std::string file = core::utf8_replace_invalid(path.filename().string());
    if (file.empty()) file = "file";
    const std::string name = unique_entry(folder, file, taken);
    if (!append_entry(archive, name, data)) {
      slog()->warn("anket arşivine eklenemedi: {}", name);
      continue;
    }
    out.names.push_back(name);
    // Further entries could only make the archive larger.
    if (archive.size() > limit) break;
  }
  out.too_large = archive.size() > limit;
  if (!out.too_large) out.bytes = std::move(archive);
  return out;
}

// Returns the server's id for the archive, or an empty string for every failure, which the caller
// takes as "no id". An id that is not a string is returned as its JSON text, so 42 becomes "42".
std::string upload_report_archive(const std::string& zip_bytes, const SurveyEndpoints& endpoints) {
  if (endpoints.report_url.empty()) return {};
  ojson body = ojson::object();
  body["zip"] = base64(zip_bytes);
  core::http::Options o = endpoints.http;
  o.timeout_s = REPORT_UPLOAD_TIMEOUT_S;
  o.max_bytes = 1u << 20;
  o.headers.push_back("Content-Type: application/json");
  const auto r = core::http::post(endpoints.report_url, body.dump(), o);
  if (!r.ok) {
    slog()->warn("anket raporu gönderilemedi: {}", r.error);
    return {};
  }
  if (r.status < 200 || r.status >= 300) {
    slog()->warn("anket raporu gönderilemedi: HTTP {}", r.status);
    return {};
  }
  // Parsing without exceptions: broken JSON gives a discarded value, which is not an object and
  // ends in the empty id.
  const auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object()) return {};
  const auto it = j.find("id");
  if (it == j.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void save_survey_locally(const ojson& record, const std::string& version,
                         const fs::path& pool_dir) {
  if (pool_dir.empty()) return;
  try {
    ojson local = record;
    local["surum"] = version;
    pipeline::env::save_pool(local, pool_dir);
  } catch (const std::exception& e) {
    slog()->debug("anket havuza yazılamadı: {}", e.what());
  }
}

// True only when the reply carries "tamam" as true; exceptions are logged and count as not sent.
bool post_survey_answers(const ojson& record, const SurveyEndpoints& endpoints) {
  if (endpoints.answers_url.empty()) return false;
  try {
    const ojson status = pipeline::env::upload(record, endpoints.answers_url,
                                               pipeline::env::UPLOAD_TIMEOUT_S, endpoints.http);
    const bool ok = status.value("tamam", false);
    if (!ok) slog()->warn("anket gönderilemedi: {}", status.dump());
    return ok;
  } catch (const std::exception& e) {
    slog()->warn("anket gönderilemedi: {}", e.what());
    return false;
  }
}

bool send_survey_answers(const ojson& record, const std::string& version,
                         const SurveyEndpoints& endpoints) {
  // The local copy comes first and its failure does not stop the post; the return value speaks
  // only of the post.
  save_survey_locally(record, version, endpoints.pool_dir);
  return post_survey_answers(record, endpoints);
}

// ---------------------------------------------------------------- background upload

struct ReportUpload::State {
  Input input;
  // Read by the thread between its steps and, through the cancel pointer, by the HTTP options.
  std::atomic<bool> stop{false};
  mutable std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Guarded by m like done, and set together with it. It holds the final record even when the post
  // failed or was skipped.
  std::optional<ojson> sent;
};

ReportUpload::ReportUpload(Input input) : state_(std::make_shared<State>()) {
  state_->input = std::move(input);
  // The pointer leads into the State itself, which the thread's shared_ptr keeps alive, so it
  // stays valid after a detach.
  state_->input.endpoints.http.cancel = &state_->stop;
  // The thread holds the state itself, so a thread that outlives this object stays safe.
  thread_ = std::thread([s = state_] {
    Input& in = s->input;
    std::string version;
    if (auto it = in.summary.find("surum"); it != in.summary.end() && it->is_string())
      version = it->get<std::string>();
    ojson answers = in.answers;
    // The answers are on disk before anything leaves the machine.
    save_survey_locally(build_survey_record(in.summary, in.language, answers, in.date), version,
                        in.endpoints.pool_dir);
    // A failure here costs only the report: the answers are still posted, without rapor_id.
    try {
      const ReportArchive archive = build_report_archive(in.report, in.plan_files);
      if (archive.bytes.empty()) {
        slog()->warn("anket raporu çok büyük, gönderilmedi");
      } else if (!s->stop) {
        const std::string id = upload_report_archive(archive.bytes, in.endpoints);
        if (!id.empty()) answers["rapor_id"] = id;
      }
    } catch (const std::exception& e) {
      slog()->warn("anket raporu gönderilemedi: {}", e.what());
    }
    const ojson record = build_survey_record(in.summary, in.language, answers, in.date);
    // After a stop request the answers are not posted; the pool copy written above is what
    // remains.
    if (!s->stop) post_survey_answers(record, in.endpoints);
    std::lock_guard lock(s->m);
    s->sent = record;
    s->done = true;
    s->cv.notify_all();
  });
}

ReportUpload::~ReportUpload() {
  stop_and_join();
}

bool ReportUpload::stop_and_join(double seconds) {
  // Nothing to join: an earlier call has already joined or detached the thread, so repeating the
  // call does no harm.
  if (!thread_.joinable()) return true;
  state_->stop = true;
  std::unique_lock lock(state_->m);
  // done is set at the very end of the thread's work, so the join after it is short.
  const bool ended = state_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                                         [&] { return state_->done; });
  lock.unlock();
  if (ended)
    thread_.join();
  else
    thread_.detach();  // it finishes on its own copies; nothing here waits for it
  return ended;
}

// Only raises the flag and returns at once; stop_and_join does the waiting.
void ReportUpload::request_stop() {
  state_->stop = true;
}

// Says that the thread's work is over, not that anything reached the server.
bool ReportUpload::finished() const {
  std::lock_guard lock(state_->m);
  return state_->done;
}

std::optional<ojson> ReportUpload::sent_record() const {
  std::lock_guard lock(state_->m);
  return state_->sent;
}

}  // namespace corvane::update
