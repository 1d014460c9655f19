/*
 * Condenses the finished job into one JSON record and saves it locally before offering it for
 * upload. Flight results feed the quality figures directly, while the GNSS and geometry sections
 * work from diagnostics parsed back out of each flight's stored JSON. The environment is fetched
 * by env_stage and kept in result.env, which record_stage later reads, so env_stage has to run
 * first for the record to carry it. Errors in fetching, building or saving are caught here and
 * logged, so the job goes on.
 */
#include "pipeline/record_stage.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/log.h"
#include "pipeline/hardware.h"
#include "pipeline/metrics.h"
#include "ppk/events.h"
#include "report/diagnostics.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using env::round_half_even;

namespace {

auto record_log() {
  return core::logger("telemetri");
}

// The cast forces a fractional division: 2 of 3 gives 0.667, where integer division would give 0.
// The caller must pass a total other than zero.
double ratio(int n, int total) {
  return round_half_even(static_cast<double>(n) / total, 3);
}

ojson flight_section(const MultiResult& result) {
  // At least 1, because this is the divisor of the three ratios below: a job without counted
  // events gets ratios of 0 instead of a division by zero.
  const int total = std::max(1, result.counts.total());
  std::size_t epochs = 0;
  double airborne = 0.0;
  std::vector<ppk::EventSolution> events;
  for (const auto& f : result.flights) {
    epochs += f.solutions.size();
    // Epochs add up over the flights but airborne time takes the longest single flight: flights of
    // 12.0 and 18.5 minutes record 18.5, not 30.5.
    airborne = std::max(airborne, f.airborne_min);
    events.insert(events.end(), f.events.begin(), f.events.end());
  }
  // The estimate is made once over the events of all flights pooled together, so a flight with
  // many events weighs more than one with few.
  const auto [rh, rv] = ppk::rmse_estimate(events);
  ojson u = ojson::object();
  u["foto"] = result.tags ? result.tags->tagged.size() : 0;
  u["epok"] = epochs;
  u["sure_dk"] = round_half_even(airborne, 1);
  u["sabit_oran"] = ratio(result.counts[ppk::FIXED], total);
  u["kayan_oran"] = ratio(result.counts[ppk::FLOAT], total);
  u["tekil_oran"] = ratio(result.counts[ppk::SINGLE], total);
  u["rmse_h_cm"] = round_half_even(rh * 100.0, 1);
  u["rmse_v_cm"] = round_half_even(rv * 100.0, 1);
  return u;
}

// Flights without diagnostics, or whose JSON cannot be read, are left out. The list can therefore
// be shorter than result.flights and must not be indexed by flight position.
std::vector<report::Diagnostics> diagnostics_of(const MultiResult& result) {
  std::vector<report::Diagnostics> out;
  for (const auto& f : result.flights) {
    if (!f.diagnostics) continue;
    try {
      out.push_back(report::diagnostics_from_json(*f.diagnostics));
    } catch (const std::exception& e) {
      record_log()->debug("telemetri: diagnostics of {} unreadable: {}", f.name, e.what());
    }
  }
  return out;
}

// Means are taken per flight first and then averaged, so each flight that has data counts equally
// whatever its length. Satellite counts {10, 12} and {20} give 11 and 20, hence 15.5, where
// pooling the samples would give 14. Minimum and maximum are taken over all samples of all
// flights.
ojson gnss_section(const std::vector<report::Diagnostics>& diags) {
  std::vector<double> mean_sats, mean_pdop, mean_snr;
  std::optional<int> min_sats;
  double max_pdop = 0.0, minutes = 0.0;
  long slips = 0;
  std::string systems;
  for (const auto& d : diags) {
    if (!d.nsat_total.empty()) {
      double s = 0.0;
      for (int n : d.nsat_total) s += n;
      mean_sats.push_back(s / static_cast<double>(d.nsat_total.size()));
      const int lo = *std::min_element(d.nsat_total.begin(), d.nsat_total.end());
      min_sats = min_sats ? std::min(*min_sats, lo) : lo;
    }
    if (!d.pdop.empty()) {
      double s = 0.0;
      for (double p : d.pdop) s += p;
      mean_pdop.push_back(s / static_cast<double>(d.pdop.size()));
      max_pdop = std::max(max_pdop, *std::max_element(d.pdop.begin(), d.pdop.end()));
    }
    // A mean that is not positive is left out rather than averaged in, so it cannot pull down the
    // figure of the flights that have one.
    if (d.mean_snr_overall > 0.0) mean_snr.push_back(d.mean_snr_overall);
    slips += d.total_slips;
    minutes += d.duration_min;
    // Collects each system letter once; the sort below makes the text independent of flight order.
    // Flights using G, R and then E, G give "EGR".
    for (char c : d.used_systems)
      if (systems.find(c) == std::string::npos) systems.push_back(c);
  }
  std::sort(systems.begin(), systems.end());
  auto mean = [](const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
  };
  ojson g = ojson::object();
  g["ort_uydu"] = round_half_even(mean(mean_sats), 1);
  // Stays 0 when no flight has satellite counts. The optional keeps that starting state apart from
  // a real minimum while the flights are compared.
  g["min_uydu"] = min_sats.value_or(0);
  g["pdop_ort"] = round_half_even(mean(mean_pdop), 2);
  g["pdop_max"] = round_half_even(max_pdop, 2);
  g["snr_ort"] = round_half_even(mean(mean_snr), 1);
  // Total slips over total minutes, not a mean of per-flight rates: 6 slips in 40 minutes give
  // 0.15. Without any duration the rate is 0.0, which avoids dividing by zero.
  g["slip_dk"] = minutes > 0.0 ? round_half_even(static_cast<double>(slips) / minutes, 3) : 0.0;
  g["takim_yildiz"] = systems;
  return g;
}

// Pairs each sample's el value with the first letter of its satellite's name, using 'G' when the
// name is empty because front() on an empty string is undefined. Samples of all flights go into
// one list before the summary is made.
ojson geometry_section(const std::vector<report::Diagnostics>& diags) {
  std::vector<std::pair<double, char>> samples;
  for (const auto& d : diags)
    for (const auto& [name, sat] : d.sats)
      for (const auto& s : sat.samples)
        samples.emplace_back(s.el, name.empty() ? 'G' : name.front());
  return env::geometry_summary(samples);
}

ojson hardware_section(const MultiJob& job) {
  const HardwareInfo hw = detect();
  ojson h = ojson::object();
  // A CPU count set on the job wins over the detected one; memory and device come from detection.
  h["cpu"] = job.hardware.cpu_count.value_or(hw.cpu_count);
  h["ram_gb"] = std::lround(hw.total_mem_gb);
  h["gpu"] = hw.device;
  return h;
}

}  // namespace

std::optional<env::EnvData> _collect_env_data(const MultiResult& result,
                                              const env::Sources& sources) {
  std::vector<ppk::EventSolution> events;
  for (const auto& f : result.flights)
    events.insert(events.end(), f.events.begin(), f.events.end());
  const auto centre = env::center_lat_lon(events);
  const auto window = _job_window(result.flights);
  // Both are needed to ask for data: the centre says where and the window says when. Without
  // either one no request is made.
  if (!centre || !window) return std::nullopt;
  const core::DateTime start = window->first.to_utc_datetime();
  core::DateTime end = window->second.to_utc_datetime();
  // A window of a single instant, such as one lone solution, is stretched to one second so that
  // the sources are asked for a span that is not empty.
  if (end <= start) end = start + std::chrono::seconds(1);
  try {
    return env::collect_env(centre->first, centre->second, start, end, sources);
  } catch (const std::exception& e) {
    record_log()->warn("telemetri ortam verisi çekilemedi: {}", e.what());
    return std::nullopt;
  }
}

// Builds the record without saving or sending it. A missing environment is replaced by a default
// EnvData, so build_karne receives its input in either case, and the TG20 flag is set only when
// the geoid name is exactly that.
ojson _karne(const MultiResult& result, const MultiJob& job,
             const std::optional<env::EnvData>& env) {
  const auto diags = diagnostics_of(result);
  env::KarneInputs in;
  in.date = _job_date(result.flights);
  in.version = CORVANE_VERSION;
  in.ucus = flight_section(result);
  in.gnss = gnss_section(diags);
  in.uydu_geometri = geometry_section(diags);
  in.env = env.value_or(env::EnvData{});
  in.tg20 = job.vertical_datum.geoid_name() == std::optional<std::string>("TG20");
  in.donanim = hardware_section(job);
  return env::build_karne(in);
}

fs::path _save_karne(const MultiResult& result, const MultiJob& job,
                     const std::optional<env::EnvData>& env, const fs::path& pool,
                     const std::string& server, const core::http::Options& http) {
  const ojson record = _karne(result, job, env);
  // Local first: the pool always has the record, whatever happens to the upload.
  const fs::path file = env::save_pool(record, pool);
  record_log()->info("telemetri: karne havuza yazıldı → {}", file.filename().string());
  const ojson status = env::upload(record, server, env::UPLOAD_TIMEOUT_S, http);
  // Both lookups carry defaults, so a status without "tamam" counts as not sent. That outcome is
  // logged at debug level only and the pool file is still returned, since the local record is
  // already written.
  if (status.value("tamam", false))
    record_log()->info("telemetri: karne sunucuya gönderildi (kod {})", status.value("kod", 0L));
  else
    record_log()->debug("telemetri: upload yapılmadı — {}", status.value("neden", std::string()));
  return file;
}

void env_stage(const MultiJob& job, MultiResult& result) {
  result.env = _collect_env_data(result, job.network.env);
  if (!result.env)
    record_log()->info("telemetri: ortam verisi yok (konumlanmış tetik veya çözüm yok)");
}

// Values set in job.network win; the env defaults are asked for only when one is absent. The
// lookups sit inside the try as well, so an error there also ends as a warning on the result.
void record_stage(const MultiJob& job, MultiResult& result) {
  try {
    const fs::path pool = job.network.pool_dir ? *job.network.pool_dir : env::pool_dir();
    const std::string server = job.network.server ? *job.network.server : env::server_address();
    _save_karne(result, job, result.env, pool, server, job.network.upload_http);
  } catch (const std::exception& e) {
    record_log()->warn("telemetri karne kaydı başarısız: {}", e.what());
    result.warnings.push_back(std::string("job record not written: ") + e.what());
  }
}

}  // namespace corvane::pipeline
