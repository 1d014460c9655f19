// The survey's record, archive and uploads against a loopback HTTPS server: accepted, refused and
// slow report uploads, the size limit, and the local pool written before anything is sent.
#include "update/survey_upload.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <atomic>
#include <chrono>
#include <random>

#include "support/https_server.h"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using test::HttpsServer;

// Tests the survey from its parts to the whole: the record and note, the zip archive, then
// ReportUpload against the local server, and last the choice of addresses. An upload sends the
// report first, puts the id it gets back into the answers as rapor_id, and then sends the answers
// to their own address. A copy of the record goes to the pool folder, and it must be there even
// when the server refuses or the upload is stopped. This helper points both addresses, the
// certificate and the pool at the test's own.
SurveyEndpoints endpoints_for(const HttpsServer& s, const fs::path& pool) {
  SurveyEndpoints e;
  e.answers_url = s.url("/api/v1/gelisim/yukle");
  e.report_url = s.url(SURVEY_REPORT_PATH);
  e.pool_dir = pool;
  e.http.ca_file = s.ca_file();
  return e;
}

// Random so that zipping can't shrink it below a size limit, and seeded so that each run gets the
// same bytes.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

std::vector<std::string> zip_names(const std::string& bytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 leaves the buffer with the caller: libzip reads straight from bytes, which must outlive
  // the open archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  std::vector<std::string> names;
  if (!za) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
    names.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW));
  zip_close(za);
  zip_error_fini(&ze);
  return names;
}

// A missing folder gives an empty text, so a search in it fails as a check instead of throwing.
// Files are joined in no fixed order, so look only for text within one file.
std::string pool_text(const fs::path& pool) {
  std::string all;
  if (!fs::exists(pool)) return all;
  for (const auto& e : fs::directory_iterator(pool)) all += test::read_file(e.path());
  return all;
}

TEST(Survey, RecordSummaryAndNote) {
  // The fix counts are 60, 30 and 10 out of 100, which gives the ratios 0.6, 0.3 and 0.1. The
  // comparison of whole strings relies on ordered_json keeping keys in the order they were added.
  const ojson summary = survey_summary({2, 60, 30, 10}, "1.2");
  EXPECT_EQ(summary.dump(),
            R"({"surum":"1.2","ucus":{"ucus_sayisi":2,"sabit_oran":0.6,"kayan_oran":0.3,)"
            R"("tekil_oran":0.1},"gnss":{},"ortam":{}})");
  ojson answers = ojson::object();
  answers["skyrell"] = false;
  // The record takes over the summary's groups but not surum, and puts the answers under anket.
  const ojson r = build_survey_record(summary, "en", answers, "2026-12-15");
  EXPECT_EQ(
      r.dump(),
      R"({"t":"2026-12-15","tur":"anket","dil":"en","ucus":{"ucus_sayisi":2,"sabit_oran":)"
      R"(0.6,"kayan_oran":0.3,"tekil_oran":0.1},"gnss":{},"ortam":{},"anket":{"skyrell":false}})");
  // With no counts at all the ratio is 0.0, not the result of a division by zero.
  EXPECT_EQ(survey_summary({0, 0, 0, 0}, "1.2")["ucus"]["sabit_oran"], 0.0);

  // Two spaces and 1500 two-byte letters. Had the spaces counted towards the 1000 characters, the
  // result would be 1998 bytes and not 2000.
  std::string note = "  ";
  for (int i = 0; i < 1500; ++i) note += "ş";
  const std::string clipped = clip_note(note);
  EXPECT_EQ(clipped.size(), 2000u);  // 1000 two-byte characters
}

TEST(Survey, ArchiveNamesSkipsAndLimit) {
  test::TempDir dir;
  test::write_file(dir / "Corvane_Report.html", "<html>report</html>");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  test::write_file(dir / "a" / "plan.pdf", "one");
  test::write_file(dir / "b" / "plan.pdf", "two");
  test::write_file(dir / "huge.bin", random_bytes(5000, 1));
  // The report goes under rinex_rapor and the others under ucus_plani, where the second plan.pdf
  // becomes plan-2.pdf. The missing file and the 5000-byte one, over the limit of 4000, are left
  // out without failing the archive.
  ReportArchive a = build_report_archive(
      dir / "Corvane_Report.html",
      {dir / "a" / "plan.pdf", dir / "b" / "plan.pdf", dir / "missing.kml", dir / "huge.bin"},
      4000);
  ASSERT_FALSE(a.bytes.empty());
  const std::vector<std::string> want{"rinex_rapor/Corvane_Report.html", "ucus_plani/plan.pdf",
                                      "ucus_plani/plan-2.pdf"};
  EXPECT_EQ(a.names, want);  // the file over the limit was never read
  EXPECT_EQ(zip_names(a.bytes), want);

  // Incompressible files that together pass the limit: adding stops, nothing is sent.
  test::write_file(dir / "r1.bin", random_bytes(3000, 2));
  test::write_file(dir / "r2.bin", random_bytes(3000, 3));
  test::write_file(dir / "r3.bin", random_bytes(3000, 4));
  // Each file of 3000 bytes fits alone, but two make 6000 against 4000. Adding stops at the
  // second, so two names are listed and the third file is not reached.
  a = build_report_archive(dir / "r1.bin", {dir / "r2.bin", dir / "r3.bin"}, 4000);
  EXPECT_TRUE(a.too_large);
  EXPECT_TRUE(a.bytes.empty());
  EXPECT_EQ(a.names.size(), 2u);

  // No candidate at all.
  a = build_report_archive(dir / "deleted.html", {});
  // Empty without too_large: this is how having nothing to send differs from having too much.
  EXPECT_TRUE(a.bytes.empty());
  EXPECT_FALSE(a.too_large);
}

TEST(Survey, ReportUploadAcceptedThenAnswersWithId) {
  test::TempDir dir;
  test::write_file(dir / "Corvane_Report.html", "<html>report</html>");
  HttpsServer s([](const HttpsServer::Request& r) {
    if (r.target == SURVEY_REPORT_PATH) return HttpsServer::Response{200, R"({"id": "r-17"})"};
    return HttpsServer::Response{200, "{}"};
  });
  ojson answers = ojson::object();
  answers["skyrell"] = true;
  answers["rapor_paylasim"] = true;
  {
    ReportUpload up({survey_summary({1, 1, 0, 0}, "1.2"),
                     answers,
                     "tr",
                     "2026-12-15",
                     dir / "Corvane_Report.html",
                     {},
                     endpoints_for(s, dir / "pool")});
    // Waits at most 200 times 50 ms, about 10 seconds, and leaves early once the upload is
    // finished.
    for (int i = 0; i < 200 && !up.finished(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(up.finished());
    EXPECT_EQ((*up.sent_record())["anket"]["rapor_id"], "r-17");
  }
  // The order is part of the check: the answers carry the report's id, so they can only go out
  // after the report was accepted.
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, SURVEY_REPORT_PATH);
  const auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_TRUE(body.contains("zip"));
  EXPECT_EQ(reqs[1].target, "/api/v1/gelisim/yukle");
  EXPECT_NE(reqs[1].body.find(R"("rapor_id":"r-17")"), std::string::npos);
  EXPECT_EQ(reqs[1].body.find("surum\":\"1.2"), std::string::npos);  // only the local copy has it
  const std::string pool = pool_text(dir / "pool");
  // The pool file has a space after each colon and the sent body has none, so the two searches are
  // spelled differently.
  EXPECT_NE(pool.find(R"("tur": "anket")"), std::string::npos);
  EXPECT_NE(pool.find(R"("surum": "1.2")"), std::string::npos);
}

TEST(Survey, RefusedOrSlowUploadStillKeepsAnswersLocally) {
  test::TempDir dir;
  test::write_file(dir / "Corvane_Report.html", "<html>report</html>");
  // Changed by the test while the server's handler may read it, hence atomic.
  std::atomic<bool> slow{false};
  HttpsServer s([&](const HttpsServer::Request& r) {
    if (r.target == SURVEY_REPORT_PATH)
      return slow ? HttpsServer::Response{200, R"({"id":"late"})", 30.0}
                  : HttpsServer::Response{403, R"({"error":"no"})"};
    // The answers are turned down as well, so the pool is the only place left that can hold them.
    return HttpsServer::Response{500, "{}"};
  });
  ojson answers = ojson::object();
  answers["skyrell"] = true;
  {
    ReportUpload up({survey_summary({1, 1, 0, 0}, "1.2"),
                     answers,
                     "tr",
                     "2026-12-15",
                     dir / "Corvane_Report.html",
                     {},
                     endpoints_for(s, dir / "pool")});
    for (int i = 0; i < 200 && !up.finished(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(up.finished());
    EXPECT_FALSE((*up.sent_record())["anket"].contains("rapor_id"));
  }
  EXPECT_NE(pool_text(dir / "pool").find(R"("tur": "anket")"), std::string::npos);

  // A slow server: quitting stops the upload and the join returns well within its bound.
  slow = true;
  // Uses a pool folder of its own: the first upload's record in the other one would satisfy the
  // search below by itself.
  ReportUpload up({survey_summary({1, 1, 0, 0}, "1.2"),
                   answers,
                   "tr",
                   "2026-12-15",
                   dir / "Corvane_Report.html",
                   {},
                   endpoints_for(s, dir / "pool2")});
  // Gives the upload time to get under way, so that the stop meets a running one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(up.stop_and_join());
  EXPECT_NE(pool_text(dir / "pool2").find(R"("tur": "anket")"), std::string::npos);
}

TEST(Survey, EndpointsFollowTheAnalysisServer) {
  core::AppSettings settings;
  EXPECT_TRUE(survey_endpoints(settings).answers_url.empty());
  EXPECT_TRUE(survey_endpoints(settings).report_url.empty());
  settings.telemetry_server = "https://analiz.example:8443/api/v1/gelisim/yukle";
  settings.telemetry_enabled = false;  // the survey asks for itself
  const SurveyEndpoints e = survey_endpoints(settings);
  EXPECT_EQ(e.answers_url, settings.telemetry_server);
  // Scheme, host and port 8443 are kept from the configured address and only the path is replaced.
  EXPECT_EQ(e.report_url, "https://analiz.example:8443/api/v1/anket/rapor");
}

}  // namespace
}  // namespace corvane::update
