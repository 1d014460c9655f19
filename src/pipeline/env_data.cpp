/*
 * Gathers the Kp index and the weather for a flight's time window and builds, stores and uploads a
 * one-line record of the job. collect_env fetches both sources and cuts each answer to the window;
 * parsing and windowing are separate functions that need no network. build_karne merges the result
 * with the caller's own sections, after which save_pool appends the record to a monthly file and
 * upload posts it. Failed fetches end as unavailable data, not as exceptions, whereas a failed
 * file write throws. Absent values stay optional throughout and become JSON null, so they cannot
 * be taken for zero.
 */
#include "pipeline/env_data.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "core/error.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/platform.h"

namespace corvane::pipeline::env {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using core::DateTime;

namespace {

auto tlog() {
  return core::logger("telemetri");
}

std::string utc_text(DateTime t, bool with_time) {
  const auto c = core::calendar_fields(t);
  if (!with_time) return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute);
}

// 10:59:59 becomes 10:00:00, the tag of the hourly weather row that covers it.
DateTime floor_hour(DateTime t) {
  return std::chrono::floor<std::chrono::hours>(t);
}

// Every failure, be it transport, a status other than 200 or a body that is not JSON, becomes an
// absent value plus a log line. Addresses go through without_query before logging, as the weather
// address carries the coordinates in its query.
std::optional<json> http_json(const std::string& url, const core::http::Options& o) {
  const auto r = core::http::get(url, o);
  if (!r.ok || r.status != 200) {
    const std::string why = r.ok ? fmt::format("HTTP {}", r.status) : r.error;
    if (!core::http::is_https(url))
      tlog()->warn("telemetri: {} refused: only https:// addresses are used",
                   core::http::without_query(url));
    tlog()->debug("telemetri: {} erişilemedi: {}", core::http::without_query(url), why);
    return std::nullopt;
  }
  // With exceptions switched off, bad text yields a discarded value, which has to be tested before
  // use.
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded()) {
    tlog()->debug("telemetri: {} erişilemedi: not JSON", core::http::without_query(url));
    return std::nullopt;
  }
  return j;
}

template <class T>
std::optional<double> mean_of(const std::vector<T>& v) {
  if (v.empty()) return std::nullopt;
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Keeps "no data" (null) apart from a measured 0.
json opt_round(const std::optional<double>& v, int decimals) {
  return v ? json(round_half_even(*v, decimals)) : json(nullptr);
}

// Python-style one-line JSON: ", " and ": " separators, non-ASCII as is.
void dump_into(const ojson& j, std::string& out) {
  // Written by hand because the library's own one-line dump puts no space after commas and colons.
  // Containers recurse; scalars go to the library.
  if (j.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : j.items()) {
      if (!first) out += ", ";
      first = false;
      // Dumping the key as a JSON string gives it quotes and escapes. The replace handler
      // substitutes invalid UTF-8, where the default one would throw.
      out += json(k).dump(-1, ' ', false, json::error_handler_t::replace);
      out += ": ";
      dump_into(v, out);
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (i) out += ", ";
      dump_into(j[i], out);
    }
    out += ']';
  } else {
    out += j.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }
}

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A variable that is set but empty gives an empty string, not an absent value; server_address_for
// trims and judges it.
std::optional<std::string> getenv_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Values go out unrounded here, unlike in build_karne.
json to_report_json(const EnvData& e) {
  auto opt = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
  // Starts as an array so that a window without rows is written as [] and not as null.
  json series = json::array();
  for (const auto& r : e.kp.series) series.push_back(json::array({r.time, r.kp, r.observed}));
  const WeatherWindow& w = e.weather;
  return {{"kp",
           {{"available", e.kp.available},
            {"mean", opt(e.kp.mean)},
            {"max", opt(e.kp.max)},
            {"storm", e.kp.storm},
            {"n", e.kp.n},
            {"series", std::move(series)}}},
          {"weather",
           {{"available", w.available},
            {"wind_mean_ms", opt(w.wind_mean_ms)},
            {"wind_max_ms", opt(w.wind_max_ms)},
            {"gust_max_ms", opt(w.gust_max_ms)},
            {"temp_min_c", opt(w.temp_min_c)},
            {"temp_max_c", opt(w.temp_max_c)},
            {"precip_mm", opt(w.precip_mm)}}}};
}

// 2.5 at 0 decimals gives 2 and 3.5 gives 4; 0.125 at 2 decimals becomes 12.5, then 12, then 0.12.
// Infinity and NaN come back unchanged.
double round_half_even(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  const double p = std::pow(10.0, decimals);
  // nearbyint rounds halves to even in the default rounding mode.
  return std::nearbyint(x * p) / p;
}

// Events with status NONE are left out so that they cannot pull the mean; if no other event
// remains the result is absent, which also avoids dividing by zero.
std::optional<std::pair<double, double>> center_lat_lon(
    std::span<const ppk::EventSolution> events) {
  double la = 0.0, lo = 0.0;
  int n = 0;
  for (const auto& e : events) {
    if (e.status == ppk::NONE) continue;
    la += e.lat;
    lo += e.lon;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return std::make_pair(la / n, lo / n);
}

std::optional<std::pair<DateTime, DateTime>> flight_window_utc(
    std::span<const ppk::SolutionEpoch> solutions) {
  if (solutions.empty()) return std::nullopt;
  // Searches for the earliest and latest epoch, so the solutions need not be sorted by time.
  auto [lo, hi] = std::minmax_element(
      solutions.begin(), solutions.end(),
      [](const ppk::SolutionEpoch& a, const ppk::SolutionEpoch& b) { return a.time < b.time; });
  DateTime first = lo->time.to_utc_datetime();
  DateTime last = hi->time.to_utc_datetime();
  // Keeps the window from being empty: a single epoch at 10:00:00 gives 10:00:00 to 10:00:01.
  if (last <= first) last = first + std::chrono::seconds(1);
  return std::make_pair(first, last);
}

std::pair<DateTime, DateTime> window_union(const std::pair<DateTime, DateTime>& a,
                                           const std::pair<DateTime, DateTime>& b) {
  // The result also spans any gap between the two windows.
  return {std::min(a.first, b.first), std::max(a.second, b.second)};
}

// Reads fixed character positions, so fields need their leading zeros. Seconds are taken only when
// a colon and two more characters follow the minutes, otherwise they are 0. Whatever comes after
// is ignored: "2024-05-01 09:00:00.000" and "2024-05-01T09:00Z" both give 09:00:00.
std::optional<DateTime> parse_utc_tag(std::string_view tag) {
  // YYYY-MM-DD?hh:mm[:ss]
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > tag.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (tag[i] < '0' || tag[i] > '9') return std::nullopt;
      v = v * 10 + (tag[i] - '0');
    }
    return v;
  };
  if (tag.size() < 16 || tag[4] != '-' || tag[7] != '-' || (tag[10] != 'T' && tag[10] != ' ') ||
      tag[13] != ':')
    return std::nullopt;
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2);
  if (!y || !mo || !d || !h || !mi) return std::nullopt;
  int sec = 0;
  if (tag.size() >= 19 && tag[16] == ':') {
    const auto s = num(17, 2);
    if (!s) return std::nullopt;
    sec = *s;
  }
  // Second 60 is let through, as UTC has leap seconds.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || sec > 60)
    return std::nullopt;
  return core::make_datetime(*y, *mo, *d, *h, *mi, sec);
}

// A row that cannot be used is dropped and the rest kept. The time text only has to be non-empty
// here; kp_window parses it and drops what it cannot read.
std::vector<KpRow> parse_kp_series(const json& answer) {
  std::vector<KpRow> rows;
  if (!answer.is_array()) return rows;
  for (const auto& e : answer) {
    if (!e.is_object()) continue;
    const auto t = e.find("time_tag");
    const auto k = e.find("kp");
    if (t == e.end() || !t->is_string() || t->get<std::string>().empty()) continue;
    if (k == e.end() || k->is_null()) continue;
    double kp = 0.0;
    if (k->is_number()) {
      kp = k->get<double>();
    } else if (k->is_string()) {
      char* end = nullptr;
      const std::string s = k->get<std::string>();
      kp = std::strtod(s.c_str(), &end);
      // The whole text must be a number: "3.67" passes, "3.67x" and "" do not.
      if (end == s.c_str() || *end != '\0') continue;
    } else {
      continue;
    }
    // strtod also reads "nan" and "inf", which would spoil the mean and the maximum.
    if (!std::isfinite(kp)) continue;
    const auto o = e.find("observed");
    rows.push_back({t->get<std::string>(), kp,
                    o != e.end() && o->is_string() && o->get<std::string>() == "observed"});
  }
  return rows;
}

KpWindow kp_window(const std::vector<KpRow>& series, DateTime start, DateTime end) {
  KpWindow w;
  const auto interval = std::chrono::seconds(static_cast<long>(KP_INTERVAL_S));
  std::vector<double> values;
  for (const auto& r : series) {
    const auto tag = parse_utc_tag(r.time);
    // A row stands for the interval that begins at its tag, and it is kept when that interval
    // touches the flight. For a flight from 10:00 to 11:00, a row tagged 11:00 counts, while one
    // whose interval ends at 10:00 does not.
    if (!tag || *tag > end || *tag + interval <= start) continue;
    w.series.push_back(r);
    values.push_back(r.kp);
  }
  if (values.empty()) return w;
  w.available = true;
  w.n = static_cast<int>(values.size());
  w.mean = mean_of(values);
  w.max = *std::max_element(values.begin(), values.end());
  w.storm = *w.max >= KP_STORM;
  return w;
}

// The service is asked for whole UTC days, so a flight across midnight requests both dates;
// weather_window then picks the hours. Units and time zone are fixed in the query because the _ms
// fields and parse_utc_tag rely on them. The base address must not have a query of its own, since
// "?" is added here.
std::string weather_url(const std::string& base, double lat, double lon, DateTime start,
                        DateTime end) {
  return fmt::format(
      "{}?latitude={:.2f}&longitude={:.2f}&start_date={}&end_date={}"
      "&hourly=wind_speed_10m,wind_gusts_10m,temperature_2m,precipitation"
      "&wind_speed_unit=ms&timezone=UTC",
      base, round_half_even(lat, 2), round_half_even(lon, 2), utc_text(start, false),
      utc_text(end, false));
}

WeatherWindow weather_window(const json& answer, DateTime start, DateTime end) {
  WeatherWindow w;
  if (!answer.is_object()) return w;
  const auto h = answer.find("hourly");
  if (h == answer.end() || !h->is_object()) return w;
  const auto times = h->find("time");
  if (times == h->end() || !times->is_array() || times->empty()) return w;
  // A missing column gives a null pointer, which take() accepts, so one absent quantity does not
  // cost the others.
  auto column = [&](const char* name) -> const json* {
    const auto c = h->find(name);
    return c != h->end() && c->is_array() ? &*c : nullptr;
  };
  const json* wind = column("wind_speed_10m");
  const json* gust = column("wind_gusts_10m");
  const json* temp = column("temperature_2m");
  const json* rain = column("precipitation");
  // Rows are tagged on the hour, so both ends are rounded down. A flight from 10:50 to 10:55 would
  // otherwise match no row; it now takes the 10:00 one.
  const DateTime from = floor_hour(start), to = floor_hour(end);
  std::vector<double> wv, gv, tv, pv;
  for (std::size_t i = 0; i < times->size(); ++i) {
    const auto& t = (*times)[i];
    if (!t.is_string()) continue;
    const auto at = parse_utc_tag(t.get<std::string>());
    if (!at || *at < from || *at > to) continue;
    // Columns pair with the times by index. Each value is checked on its own, so a null gust still
    // leaves that hour's wind and temperature in use.
    auto take = [&](const json* col, std::vector<double>& into) {
      if (col && i < col->size() && (*col)[i].is_number()) {
        const double v = (*col)[i].get<double>();
        if (std::isfinite(v)) into.push_back(v);
      }
    };
    take(wind, wv);
    take(gust, gv);
    take(temp, tv);
    take(rain, pv);
  }
  // Wind or temperature decides. With gusts or precipitation alone the window is returned with all
  // its values absent.
  w.available = !wv.empty() || !tv.empty();
  if (!w.available) return w;
  if (!wv.empty()) {
    w.wind_mean_ms = mean_of(wv);
    w.wind_max_ms = *std::max_element(wv.begin(), wv.end());
  }
  if (!gv.empty()) w.gust_max_ms = *std::max_element(gv.begin(), gv.end());
  if (!tv.empty()) {
    w.temp_min_c = *std::min_element(tv.begin(), tv.end());
    w.temp_max_c = *std::max_element(tv.begin(), tv.end());
  }
  if (!pv.empty()) {
    // A total over the matched hours, each counted in full even if the flight covers only part of
    // it.
    double s = 0.0;
    for (double v : pv) s += v;
    w.precip_mm = s;
  }
  return w;
}

std::vector<KpRow> fetch_kp_series(const Sources& sources) {
  const auto j = http_json(sources.kp_url, sources.http);
  return j ? parse_kp_series(*j) : std::vector<KpRow>{};
}

WeatherWindow fetch_weather(const Sources& sources, double lat, double lon, DateTime start,
                            DateTime end) {
  const auto j = http_json(weather_url(sources.weather_url, lat, lon, start, end), sources.http);
  return j ? weather_window(*j, start, end) : WeatherWindow{};
}

EnvData collect_env(double lat, double lon, DateTime start, DateTime end, const Sources& sources) {
  EnvData d;
  d.lat = lat;
  d.lon = lon;
  d.start_utc = start;
  d.end_utc = end;
  // Says that fetching was attempted, not that it succeeded; the two available flags tell the
  // outcome. The requests are independent, so either may fail alone.
  d.fetched = true;
  d.kp = kp_window(fetch_kp_series(sources), start, end);
  d.weather = fetch_weather(sources, lat, lon, start, end);
  tlog()->info("telemetri: ortam verisi — Kp {}, meteoroloji {}", d.kp.available ? "var" : "yok",
               d.weather.available ? "var" : "yok");
  return d;
}

// Distance to a satellite at orbit height h over a spherical Earth, from the triangle of Earth's
// centre, receiver and satellite. For 'G', 90 degrees gives h itself, 20200 km, and 0 degrees
// gives about 25796 km. Letters without a case keep the initial 20200 km.
double slant_range_km(double elevation_deg, char system) {
  constexpr double R = 6371.0;
  double h = 20200.0;
  switch (system) {
    case 'G':
      h = 20200.0;
      break;
    case 'R':
      h = 19100.0;
      break;
    case 'E':
      h = 23200.0;
      break;
    case 'C':
      h = 21500.0;
      break;
    case 'J':
      h = 32000.0;
      break;
    case 'I':
      h = 10750.0;
      break;
    case 'S':
      h = 35786.0;
      break;
    default:
      break;
  }
  const double s = std::sin(elevation_deg * core::DEG2RAD);
  return -R * s + std::sqrt(R * R * s * s + 2.0 * R * h + h * h);
}

ojson geometry_summary(std::span<const std::pair<double, char>> samples) {
  ojson g = ojson::object();
  if (samples.empty()) return g;
  // The minimum starts from a real sample, because starting from 0 would hide every positive
  // elevation; the longest range can start from 0 since ranges are positive.
  double el_sum = 0.0, el_min = samples.front().first, sl_sum = 0.0, sl_max = 0.0;
  for (const auto& [el, sys] : samples) {
    const double r = slant_range_km(el, sys);
    el_sum += el;
    el_min = std::min(el_min, el);
    sl_sum += r;
    sl_max = std::max(sl_max, r);
  }
  const double n = static_cast<double>(samples.size());
  g["ort_yukselme_deg"] = round_half_even(el_sum / n, 1);
  g["min_yukselme_deg"] = round_half_even(el_min, 1);
  g["ort_slant_km"] = round_half_even(sl_sum / n, 0);
  g["max_slant_km"] = round_half_even(sl_max, 0);
  g["ornek"] = samples.size();
  return g;
}

ojson build_karne(const KarneInputs& in) {
  const EnvData& e = in.env;
  ojson ortam = ojson::object();
  // The Kp fields are gated by this flag because storm is a plain bool: without data its false
  // would read as a quiet day. The weather values are optionals and turn to null by themselves.
  const bool kp = e.kp.available;
  ortam["kp_ort"] = kp ? opt_round(e.kp.mean, 2) : json(nullptr);
  ortam["kp_max"] = kp ? opt_round(e.kp.max, 2) : json(nullptr);
  ortam["kp_firtina"] = kp ? json(e.kp.storm) : json(nullptr);
  const WeatherWindow& w = e.weather;
  ortam["ruzgar_ort_ms"] = opt_round(w.wind_mean_ms, 1);
  ortam["ruzgar_max_ms"] = opt_round(w.wind_max_ms, 1);
  ortam["ani_ruzgar_max_ms"] = opt_round(w.gust_max_ms, 1);
  ortam["temp_min_c"] = opt_round(w.temp_min_c, 1);
  ortam["temp_max_c"] = opt_round(w.temp_max_c, 1);
  ortam["yagis_mm"] = opt_round(w.precip_mm, 2);
  ortam["kaynak"] = kp && w.available ? "noaa+open-meteo"
                    : kp              ? "noaa"
                    : w.available     ? "open-meteo"
                                      : "yok";
  // The ordered type keeps the keys in the order they are set here, and record_line writes them in
  // that order. The position and time window held in EnvData are not copied into the record.
  ojson r = ojson::object();
  r["t"] = in.date;
  r["surum"] = in.version;
  r["os"] = core::platform::system_name();
  r["donanim"] = in.donanim;
  r["ucus"] = in.ucus;
  r["gnss"] = in.gnss;
  r["uydu_geometri"] = in.uydu_geometri;
  r["ortam"] = std::move(ortam);
  r["tg20"] = in.tg20;
  return r;
}

// Line breaks inside strings are escaped by the JSON dump, so a record takes exactly one line of
// the pool file.
std::string record_line(const ojson& j) {
  std::string out;
  dump_into(j, out);
  return out;
}

fs::path pool_dir() {
  return core::config_dir() / "gelisim";
}

fs::path save_pool(const ojson& record, const fs::path& dir) {
  std::error_code ec;
  // The error is not tested here: if the directory is missing, the append below fails and reports
  // it.
  fs::create_directories(dir, ec);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#if defined(_WIN32)
  // The two platforms take the arguments in opposite order. Both fill the caller's buffer, unlike
  // std::localtime with its shared one.
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  // One file a month by local time: March 2025 gives corvane_gelisim_2025-03.txt. tm_year counts
  // from 1900 and tm_mon from 0.
  const fs::path file = dir / fmt::format("corvane_gelisim_{:04d}-{:02d}.txt", local.tm_year + 1900,
                                          local.tm_mon + 1);
  const std::string header =
      "# Corvane gelişim verisi — parametrik karne, ham veri İÇERMEZ, mutlak konum İÇERMEZ\n"
      "# Her satır bir PPK işinin ortam+sonuç parmak izidir (Skyrell iyileştirmesi için).\n";
  if (!core::platform::append_locked(file, header, record_line(record) + "\n", ec))
    throw corvane::Error(fmt::format("cannot write {}: {}", file.string(), ec.message()));
  return file;
}

std::string server_address_for(const core::AppSettings& settings,
                               const std::optional<std::string>& sunucu_env,
                               const std::optional<std::string>& telemetri_env) {
  // An explicit "off" wins over every address.
  if (telemetri_env && trimmed(*telemetri_env) == "0") return "";
  // The switch in the settings also wins over an address from the environment. Past this point the
  // order is environment, settings, built-in default, where a blank value counts as not given.
  if (!settings.telemetry_enabled) return "";
  if (sunucu_env) {
    const std::string s = trimmed(*sunucu_env);
    if (!s.empty()) return s;
  }
  const std::string s = trimmed(settings.telemetry_server);
  return s.empty() ? std::string(DEFAULT_SERVER) : s;
}

// When the settings cannot be loaded the answer is an empty address, so upload sends nothing.
std::string server_address() {
  try {
    return server_address_for(core::AppSettings::load(), getenv_text("TALVIK_SUNUCU"),
                              getenv_text("TALVIK_TELEMETRI"));
  } catch (const std::exception&) {
    return "";
  }
}

ojson upload(const ojson& record, const std::optional<std::string>& sunucu, double zaman_asimi,
             const core::http::Options& http) {
  ojson status = ojson::object();
  // A given address replaces the lookup altogether: settings and environment are then not
  // consulted, and a blank one means no upload.
  const std::string address = sunucu ? trimmed(*sunucu) : server_address();
  if (address.empty()) {
    status["tamam"] = false;
    status["neden"] = NO_SERVER_REASON;
    return status;
  }
  if (!core::http::is_https(address))
    tlog()->warn("telemetri: {} refused: only https:// addresses are used",
                 core::http::without_query(address));
  ojson body = ojson::object();
  // Number of the envelope, separate from the "surum" inside the record, which comes from the
  // inputs.
  body["surum"] = 1;
  body["kayit"] = record;
  // Works on a copy, so the caller's options keep their own timeout and headers.
  core::http::Options o = http;
  o.timeout_s = zaman_asimi;
  o.headers.push_back("Content-Type: application/json");
  const auto r =
      core::http::post(address, body.dump(-1, ' ', false, ojson::error_handler_t::replace), o);
  if (!r.ok) {
    status["tamam"] = false;
    status["neden"] = r.error;
    return status;
  }
  // Once the server has answered, "kod" is set and "neden" is not: a 404 gives tamam false and kod
  // 404. Without an answer it is the other way round.
  status["tamam"] = r.status >= 200 && r.status < 300;
  status["kod"] = r.status;
  return status;
}

}  // namespace corvane::pipeline::env
