/*
 * Checks how Kp values and hourly weather are cut to a time window, gathered into one record,
 * appended to a monthly text pool and uploaded. The earlier tests feed fixed JSON to the parsers
 * and look at windows, rounding, key order and the choice of upload address. The last test runs
 * upload and collection against a local HTTPS server that answers with the same Kp rows. Bad or
 * missing input is expected to come back as an unavailable or empty result, not as an exception.
 */
#include "pipeline/env_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "core/log.h"
#include "pipeline/record_stage.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace corvane::pipeline::env {
namespace {

namespace fs = std::filesystem;
using core::make_datetime;
using json = nlohmann::json;
using test::HttpsServer;

// Four of the eight rows are usable: 03:00, 06:00, 09:00 and 15:00. The loopback test serves the
// same rows over HTTPS.
json kp_product() {
  return json::parse(R"([
    {"time_tag": "2026-06-07T03:00:00", "kp": 2.33, "observed": "observed", "noaa_scale": null},
    {"time_tag": "2026-06-07T06:00:00", "kp": 5.0, "observed": "observed", "noaa_scale": "G1"},
    {"time_tag": "2026-06-07T09:00:00", "kp": 3.67, "observed": "estimated", "noaa_scale": null},
    {"time_tag": "2026-06-07T12:00:00", "kp": null, "observed": "predicted"},
    {"time_tag": "", "kp": 1.0},
    {"kp": 1.0},
    "not a row",
    {"time_tag": "2026-06-07T15:00:00", "kp": "4.33", "observed": "predicted"}
  ])");
}

TEST(EnvData, KpRowsAndTheIntervalsThatOverlapTheWindow) {
  const auto rows = parse_kp_series(kp_product());
  ASSERT_EQ(rows.size(), 4u);  // null, empty, missing and non-object rows are skipped
  EXPECT_TRUE(rows[0].observed);
  EXPECT_FALSE(rows[2].observed);
  // The 12:00 row has a null value and is dropped, so index 3 is the 15:00 row, whose value is
  // text and has to be converted.
  EXPECT_DOUBLE_EQ(rows[3].kp, 4.33);
  EXPECT_TRUE(parse_kp_series(json::object()).empty());

  struct Case {
    int h0, m0, h1, m1;
    int n;
    bool storm;
  } cases[] = {
      {10, 10, 10, 40, 1, false},  // between two tags: the 09:00 interval covers it
      {5, 50, 6, 20, 2, true},     // across 06:00
      {6, 0, 6, 0, 1, true},     // an instant belongs to the interval it starts, not the one before
      {2, 0, 2, 59, 0, false},   // before the first interval
      {16, 0, 17, 0, 1, false},  // inside the last one (its value written as text)
      {18, 0, 19, 0, 0, false},  // after the last interval
  };
  // The window 05:50 to 06:20 touches the intervals tagged 03:00 (2.33) and 06:00 (5.0), so n is
  // 2. It counts as a storm though the mean is about 3.67, while 4.33 alone does not, so the flag
  // cannot follow the mean.
  for (const auto& c : cases) {
    const auto w = kp_window(rows, make_datetime(2026, 6, 7, c.h0, c.m0),
                             make_datetime(2026, 6, 7, c.h1, c.m1));
    EXPECT_EQ(w.n, c.n) << c.h0 << ":" << c.m0;
    EXPECT_EQ(w.available, c.n > 0);
    EXPECT_EQ(w.storm, c.storm);
  }
  EXPECT_FALSE(parse_utc_tag("2026-13-01T00:00:00"));
  EXPECT_EQ(parse_utc_tag("2026-06-07 06:00:00.000"), make_datetime(2026, 6, 7, 6));
}

TEST(EnvData, WeatherHoursOfTheWindowInUtc) {
  const auto start = make_datetime(2026, 6, 7, 10, 20), end = make_datetime(2026, 6, 7, 12, 5);
  const std::string url =
      weather_url("https://w.example/v1/archive", 41.01234, 28.98765, start, end);
  // The position goes out rounded to two decimals: 41.01234 becomes 41.01 and 28.98765 becomes
  // 28.99.
  EXPECT_NE(url.find("latitude=41.01&longitude=28.99"), std::string::npos) << url;
  EXPECT_NE(url.find("start_date=2026-06-07&end_date=2026-06-07"), std::string::npos);
  EXPECT_NE(url.find("timezone=UTC"), std::string::npos);

  // The window 10:20 to 12:05 takes the hours 10:00, 11:00 and 12:00. The values at 09:00 and
  // 13:00 are mostly extreme, so an hour too many would change the results below.
  const json answer = json::parse(R"({"hourly": {
    "time": ["2026-06-07T09:00", "2026-06-07T10:00", "2026-06-07T11:00", "2026-06-07T12:00",
             "2026-06-07T13:00"],
    "wind_speed_10m": [9.0, 3.0, null, 5.0, 9.0],
    "wind_gusts_10m": [20.0, 6.5, 7.5],
    "temperature_2m": [1.0, 18.5, 19.0, 21.25, 30.0],
    "precipitation": [5.0, 0.1, 0.2, 0.0, 5.0]}})");
  const auto w = weather_window(answer, start, end);
  ASSERT_TRUE(w.available);
  // The null at 11:00 is left out of the count rather than taken as zero: (3.0 + 5.0) / 2 = 4.0.
  EXPECT_DOUBLE_EQ(*w.wind_mean_ms, 4.0);
  EXPECT_DOUBLE_EQ(*w.wind_max_ms, 5.0);
  EXPECT_DOUBLE_EQ(*w.gust_max_ms, 7.5);  // the gust column is shorter than the times
  EXPECT_DOUBLE_EQ(*w.temp_min_c, 18.5);
  EXPECT_DOUBLE_EQ(*w.temp_max_c, 21.25);
  EXPECT_NEAR(*w.precip_mm, 0.3, 1e-12);
  for (const char* bad : {"[]", "{}", R"({"hourly": {"time": []}})", R"({"hourly": 5})"})
    EXPECT_FALSE(weather_window(json::parse(bad), start, end).available) << bad;
}

TEST(EnvData, SlantRangeAndGeometry) {
  // Straight overhead the range is the orbit height itself; an unknown system letter gets the same
  // 20200 km as G.
  EXPECT_NEAR(slant_range_km(90.0, 'G'), 20200.0, 1e-6);
  EXPECT_NEAR(slant_range_km(0.0, 'G'), 25795.9, 0.1);  // sqrt(2Rh + h^2)
  EXPECT_NEAR(slant_range_km(90.0, 'X'), 20200.0, 1e-6);
  EXPECT_TRUE(geometry_summary({}).empty());
  const std::vector<std::pair<double, char>> s = {{90.0, 'G'}, {30.0, 'E'}};
  const auto g = geometry_summary(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : g.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ort_yukselme_deg", "min_yukselme_deg", "ort_slant_km",
                                            "max_slant_km", "ornek"}));
  EXPECT_EQ(g["ort_yukselme_deg"], 60.0);
  EXPECT_EQ(g["ornek"], 2);
  // Both values are exact in binary, so these are true ties and go to the even digit: 0.12 rather
  // than 0.13, and 2 rather than 3.
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
  EXPECT_EQ(round_half_even(2.5, 0), 2.0);
}

TEST(EnvData, RecordKeysInOrderAndNoPosition) {
  KarneInputs in;
  in.date = "2026-06-07";
  in.version = "1.2";
  in.env.lat = 41.0123456;
  in.env.lon = 28.9876543;
  in.env.kp.available = true;
  in.env.kp.mean = 2.3333;
  in.env.kp.max = 5.0;
  in.env.kp.storm = true;
  const auto r = build_karne(in);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "surum", "os", "donanim", "ucus", "gnss",
                                            "uydu_geometri", "ortam", "tg20"}));
  EXPECT_EQ(r["ortam"]["kp_ort"], 2.33);
  // The source text names noaa alone because the weather was left unset; the weather fields are
  // then written as null instead of being dropped.
  EXPECT_EQ(r["ortam"]["kaynak"], "noaa");
  EXPECT_TRUE(r["ortam"]["ruzgar_ort_ms"].is_null());
  const std::string line = record_line(r);
  EXPECT_EQ(line.find("41.01"), std::string::npos);
  EXPECT_EQ(line.find("28.98"), std::string::npos);
  EXPECT_NE(line.find("\"t\": \"2026-06-07\", \"surum\": \"1.2\""), std::string::npos) << line;
}

TEST(EnvData, PoolStartsWithItsHeaderAndConcurrentWritersLoseNothing) {
  test::TempDir dir;
  nlohmann::ordered_json rec = {{"t", "2026-06-07"}, {"ölçüm", "ğ"}};
  const fs::path file = save_pool(rec, dir.path());
  EXPECT_EQ(file.parent_path(), dir.path());
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex(R"(corvane_gelisim_\d{4}-\d{2}\.txt)")));
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> writers;
  // t is captured by value because the loop changes it while the threads run; the folder is shared
  // by reference, which holds because the threads are joined before it goes away.
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) save_pool({{"w", t}, {"i", i}}, dir.path());
    });
  for (auto& w : writers) w.join();
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Two header lines, the first record and 4 * 50 = 200 from the threads make 203, so a lost or
  // repeated write changes the count.
  ASSERT_EQ(lines.size(), 2u + 1u + kThreads * kEach);
  EXPECT_EQ(lines[0].rfind("# Corvane gelişim verisi", 0), 0u);
  EXPECT_EQ(lines[2], "{\"t\": \"2026-06-07\", \"ölçüm\": \"ğ\"}");
  // With exceptions off, parse returns a discarded value for text that is not JSON, so a line
  // garbled by two writers is caught here.
  for (std::size_t i = 3; i < lines.size(); ++i)
    EXPECT_FALSE(json::parse(lines[i], nullptr, false).is_discarded()) << lines[i];
}

TEST(EnvData, AnExplicitOffWinsOverEveryAddress) {
  struct Case {
    bool enabled;
    const char* setting_server;
    std::optional<std::string> sunucu, telemetri;
    const char* want;
  } cases[] = {
      {true, "", std::nullopt, std::nullopt, ""},  // nothing configured: nothing sent
      {true, " https://mine.example/u ", std::nullopt, std::nullopt, "https://mine.example/u"},
      {true, "https://mine.example/u", std::string("https://env.example/u"), std::nullopt,
       "https://env.example/u"},
      {false, "https://mine.example/u", std::string("https://env.example/u"), std::nullopt, ""},
      {true, "https://mine.example/u", std::string("https://env.example/u"), std::string("0"), ""},
      {true, "https://mine.example/u", std::nullopt, std::string("1"), "https://mine.example/u"},
      {true, "", std::string("   "), std::nullopt, ""},
  };
  // A disabled setting or telemetri set to "0" gives an empty address whatever else is set.
  // Otherwise sunucu takes precedence over the address in the settings, and surrounding blanks are
  // trimmed.
  for (const auto& c : cases) {
    core::AppSettings s;
    s.telemetry_enabled = c.enabled;
    s.telemetry_server = c.setting_server;
    EXPECT_EQ(server_address_for(s, c.sunucu, c.telemetri), c.want)
        << c.enabled << " " << c.setting_server << " " << c.sunucu.value_or("-") << " "
        << c.telemetri.value_or("-");
  }
}

TEST(EnvData, UploadAndCollectAgainstALoopbackServer) {
  // The server's handler captures this string by reference, so assigning to it later changes what
  // /kp answers without starting a new server.
  std::string kp_answer = kp_product().dump();
  HttpsServer s([&](const HttpsServer::Request& r) {
    if (r.target.rfind("/kp", 0) == 0) return HttpsServer::Response{200, kp_answer};
    // rfind with position 0 is a prefix test, needed because the weather request carries a query
    // string after the path.
    if (r.target.rfind("/archive", 0) == 0)
      return HttpsServer::Response{
          200, R"({"hourly": {"time": ["2026-06-07T10:00"], "wind_speed_10m": [4.0],
                  "wind_gusts_10m": [8.0], "temperature_2m": [20.0], "precipitation": [0.0]}})"};
    if (r.target == "/refuse") return HttpsServer::Response{500, "{}"};
    if (r.target == "/broken") return HttpsServer::Response{200, "{not json"};
    return HttpsServer::Response{200, "{}"};
  });
  core::http::Options http;
  http.ca_file = s.ca_file();
  const nlohmann::ordered_json rec = {{"t", "2026-06-07"}};

  auto st = upload(rec, s.url("/api/v1/gelisim/yukle"), 5.0, http);
  EXPECT_EQ(st["tamam"], true);
  EXPECT_EQ(st["kod"], 200);
  const auto sent = s.requests().back();
  EXPECT_EQ(json::parse(sent.body), json::parse(R"({"surum": 1, "kayit": {"t": "2026-06-07"}})"));
  st = upload(rec, s.url("/refuse"), 5.0, http);
  EXPECT_EQ(st["tamam"], false);
  EXPECT_EQ(st["kod"], 500);
  st = upload(rec, std::string(""), 5.0, http);
  EXPECT_EQ(st["neden"], NO_SERVER_REASON);
  const std::size_t before = s.requests().size();
  st = upload(rec, "http://127.0.0.1:9/u", 5.0, http);
  EXPECT_EQ(st["tamam"], false);
  EXPECT_EQ(st["neden"].get<std::string>().rfind("refused:", 0), 0u);
  EXPECT_EQ(s.requests().size(), before);

  Sources src;
  src.kp_url = s.url("/kp");
  src.weather_url = s.url("/archive");
  src.http.ca_file = s.ca_file();
  // Both ends fall in the 09:00 Kp interval and in the 10:00 weather hour, the one hour the server
  // returns.
  const auto t0 = make_datetime(2026, 6, 7, 10, 10), t1 = make_datetime(2026, 6, 7, 10, 40);
  auto d = collect_env(41.0, 29.0, t0, t1, src);
  EXPECT_TRUE(d.fetched);
  EXPECT_TRUE(d.kp.available);
  EXPECT_TRUE(d.weather.available);
  EXPECT_EQ(build_karne({.env = d})["ortam"]["kaynak"], "noaa+open-meteo");

  // Malformed, failing and unreachable sources: not available, nothing thrown.
  kp_answer = "{\"not\": \"a list\"}";
  src.weather_url = s.url("/broken");
  d = collect_env(41.0, 29.0, t0, t1, src);
  EXPECT_FALSE(d.any_available());
  src.kp_url = "http://127.0.0.1:9/kp";  // refused: plain HTTP
  src.weather_url = "https://127.0.0.1:1/archive";
  d = collect_env(41.0, 29.0, t0, t1, src);
  EXPECT_FALSE(d.any_available());
  EXPECT_EQ(build_karne({.env = d})["ortam"]["kaynak"], "yok");
}

}  // namespace
}  // namespace corvane::pipeline::env
