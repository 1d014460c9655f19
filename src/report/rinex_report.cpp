// The HTML report of a RINEX quality analysis: verdict cards, figures, charts, satellite table,
// commentary and summary, in the processing report's visual language.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/platform.h"
#include "i18n/translator.h"
#include "report/charts.h"
#include "report/rinex_quality.h"

namespace corvane::report {

namespace fs = std::filesystem;

namespace {

std::string f0(double v) {
  return std::isfinite(v) ? fmt::format("{:.0f}", v) : "—";
}
std::string f1(double v) {
  return std::isfinite(v) ? fmt::format("{:.1f}", v) : "—";
}
std::string f2(double v) {
  return std::isfinite(v) ? fmt::format("{:.2f}", v) : "—";
}

// 12345 -> "12.345"
std::string thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string fmt_duration(double minutes) {
  if (!(minutes > 0.0)) return "—";
  if (minutes >= 60.0) {
    const int h = static_cast<int>(minutes / 60.0);
    return fmt::format("{} sa {:.0f} dk", h, minutes - 60.0 * h);
  }
  return f1(minutes) + " dk";
}

// Upper case of a verdict text, letter by letter (i becomes I).
std::string upper_verdict(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      out += static_cast<char>(std::toupper(c));
      continue;
    }
    const std::string_view two = v.substr(i, 2);
    if (two == "ğ")
      out += "Ğ";
    else if (two == "ü")
      out += "Ü";
    else if (two == "ş")
      out += "Ş";
    else if (two == "ö")
      out += "Ö";
    else if (two == "ç")
      out += "Ç";
    else if (two == "ı")
      out += "I";
    else
      out += two;
    ++i;
  }
  return out;
}

std::string_view verdict_color(std::string_view v) {
  if (v == SUITABLE) return _status_color("fixed");
  if (v == RISKY) return _status_color("float");
  return _status_color("single");
}

// Every k-th epoch of every per-epoch series once there are more than _MAX_CHART_POINTS.
Diagnostics chart_series(const Diagnostics& d) {
  const std::size_t n = d.t_rel.size();
  if (n <= _MAX_CHART_POINTS) return d;
  const std::size_t k = n / _MAX_CHART_POINTS;
  const auto thin = [k](const auto& v) {
    std::remove_cvref_t<decltype(v)> out;
    for (std::size_t i = 0; i < v.size(); i += k) out.push_back(v[i]);
    return out;
  };
  Diagnostics c;
  c.t_rel = thin(d.t_rel);
  c.start_utc_s = d.start_utc_s;
  c.nsat_total = thin(d.nsat_total);
  for (const auto& [sys, v] : d.nsat_by_sys) c.nsat_by_sys[sys] = thin(v);
  c.snr_mean = thin(d.snr_mean);
  c.snr_min = thin(d.snr_min);
  c.sats = d.sats;
  c.mean_snr_overall = d.mean_snr_overall;
  c.used_systems = d.used_systems;
  c.total_slips = d.total_slips;
  c.duration_min = d.duration_min;
  return c;
}

std::string box(const std::string& value, std::string_view label) {
  return "<div class=\"box\"><div class=\"v\">" + value + "</div><div class=\"l\">" +
         std::string(label) + "</div></div>";
}

std::string or_dash(const std::string& s) {
  return s.empty() ? "—" : _esc(s);
}

// A calendar UTC date and time with the GPS week and seconds beside it.
std::string utc_text(const core::GPSTime& t) {
  const auto c = core::calendar_fields(t.to_utc_datetime());
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC ({})", c.year, c.month, c.day, c.hour,
                     c.minute, static_cast<int>(c.second), t.to_string());
}

std::string verdict_card(std::string_view heading, std::string_view verdict, double score,
                         const std::vector<std::string>& reasons) {
  std::string s = fmt::format(
      "<div class=\"card\" style=\"border-top:5px solid {0}\"><h3>{1}</h3>"
      "<div style=\"font-size:23px;font-weight:800;color:{0}\">{2}</div>"
      "<div class=\"muted\" style=\"font-size:12px\">(%{3} uygunluk puanı)</div><ul>",
      verdict_color(verdict), heading, _esc(upper_verdict(verdict)), f0(score * 100.0));
  if (reasons.empty()) s += "<li>Değerlendirme için yeterli veri yok.</li>";
  for (const auto& r : reasons) s += "<li>" + _esc(r) + "</li>";
  s += "</ul></div>";
  return s;
}

}  // namespace

fs::path build_rinex_report(const RinexQuality& q, const fs::path& out_path,
                            const i18n::Translator& translator, std::string_view title) {
  const std::string file_name = q.obs_path.filename().string();
  const Diagnostics cd = chart_series(q.diagnostics);
  std::string h;
  h.reserve(1 << 20);

  // Head.
  h += fmt::format(
      "<!DOCTYPE html><html lang=\"{}\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>{} — {}</title><style>{}</style></head><body><div class=\"wrap\">",
      _esc(translator.language()), _esc(title), _esc(file_name), _CSS);

  // Header band.
  h += "<header>";
  if (const std::string logo = _logo_data_uri(); !logo.empty())
    h += "<img class=\"logo\" alt=\"\" src=\"" + logo + "\">";
  h += "<div style=\"flex:1\"><h1><small>TALVIK · CORVANE</small>" + _esc(title) + "</h1></div>";
  h += "<div style=\"text-align:right;font-size:12.5px\">Dosya: <b>" + _esc(file_name) +
       "</b><br>Üretildi: " + _esc(core::platform::local_time_text()) + "</div></header>";

  // Verdicts.
  h += "<h2>RTK / PPK Uygunluk Değerlendirmesi</h2><div class=\"grid2\">";
  h += verdict_card("RTK için uygunluk", q.rtk_verdict, q.rtk_score, q.rtk_reasons);
  h += verdict_card("PPK için uygunluk", q.ppk_verdict, q.ppk_score, q.ppk_reasons);
  h += "</div>";

  // Overview.
  h += "<h2>Genel Bakış</h2><div class=\"kpi\">";
  h += box(fmt_duration(q.duration_min), "Kayıt süresi");
  h += box(q.interval_s ? f1(*q.interval_s) + " sn" : "—", "Epok aralığı");
  h += box(thousands(q.n_epochs), "Epok sayısı");
  h += box(q.completeness_pct ? "%" + f1(*q.completeness_pct) : "—", "Veri tamlığı");
  h += box(f1(q.mean_sats), "Ort. eşzamanlı uydu");
  h += box(std::to_string(q.distinct_sats), "Toplam görülen uydu (oturum)");
  h += box(f0(q.p05_sats), "En zayıf an (p05) uydu");
  h += box(q.snr_mean ? f1(*q.snr_mean) + " dB-Hz" : "—", "Ort. SNR");
  h += box(q.pdop_mean ? f1(*q.pdop_mean) : "—", "Ort. PDOP");
  h += box(q.obs_per_slip ? f0(*q.obs_per_slip) : "∞", "Gözlem/kayma");
  h += box(q.multipath_rms ? f2(*q.multipath_rms) + " m" : "—", "Çoklu-yol (RMS, deneysel)");
  h += "</div>";
  std::string systems;
  for (char c : q.systems_present) systems += (systems.empty() ? "" : " + ") + _sys_name(c);
  h += "<div class=\"card pad0\"><div class=\"note\"><b>Not:</b> \"Ort. eşzamanlı uydu\" bir anda "
       "tipik olarak görülen uydu sayısıdır (fix geometrisini belirleyen budur); \"Toplam görülen "
       "uydu\" ise oturum boyunca doğan/batan TÜM uyduların toplamıdır ve her zaman daha yüksek "
       "çıkar — bu bir hata değil, iki farklı ölçüttür.</div><div class=\"muted\">İstasyon: " +
       or_dash(q.marker_name) + " · Alıcı: " + or_dash(q.receiver_type) +
       " · Anten: " + or_dash(q.antenna_type) + " · Sistemler: " + or_dash(systems) +
       "</div></div>";

  // Satellites over time.
  std::string present(q.systems_present.begin(), q.systems_present.end());
  const std::string area = _area_stack(cd, present);
  h += "<h2>Uydu Sayısı (Zaman)</h2><div class=\"card\">" +
       (area.empty() ? "<div class=\"muted\">Grafik için epok verisi yok.</div>" : area) + "</div>";

  // Strength and DOP.
  h += "<div class=\"grid2\"><div class=\"card\"><h3>SNR (Zaman)</h3>";
  std::string snr_chart;
  if (q.snr_available)
    snr_chart = _line_chart(
        cd.t_rel,
        std::vector<LineSeries>{{cd.snr_mean, "#0d9488", "ort."}, {cd.snr_min, "#f59e0b", "min"}},
        480, 220, 0.0, std::nullopt, "", "dB-Hz", cd.start_utc_s);
  h += snr_chart.empty() ? "<div class=\"muted\">Dosyada SNR gözlemi yok.</div>" : snr_chart;
  h += "</div><div class=\"card\"><h3>DOP (Zaman)</h3>";
  const std::string dop_chart =
      q.dop_t.empty() ? std::string()
                      : _line_chart(q.dop_t,
                                    std::vector<LineSeries>{{q.pdop_series, "#7c3aed", "PDOP"},
                                                            {q.hdop_series, "#2563eb", "HDOP"},
                                                            {q.vdop_series, "#dc2626", "VDOP"}},
                                    480, 220, 0.0, std::nullopt, "", "", cd.start_utc_s);
  h += dop_chart.empty() ? "<div class=\"muted\">Nav verisi yok — DOP hesaplanamadı.</div>"
                         : dop_chart;
  h += "</div></div>";

  if (q.snr_available) {
    const std::string heat = _snr_heatmap(cd);
    if (!heat.empty()) h += "<h2>SNR Isı Haritası</h2><div class=\"card\">" + heat + "</div>";
  }

  // Sky plot and satellite table.
  const std::string sky = _skyplot(cd);
  h += "<div class=\"grid2\"><div class=\"card\"><h3>Gökyüzü Dağılımı (Sky Plot)</h3>" +
       (sky.empty() ? "<div class=\"muted\">Nav verisi yok — hesaplanamadı.</div>" : sky) +
       "</div><div class=\"card\"><h3>Uydu Tablosu</h3><div class=\"tablewrap\"><table><tr>"
       "<th>PRN</th><th>Sistem</th><th>Epok</th><th>Ort. SNR</th><th>Kayma</th>"
       "<th>Maks. Yük. Açı</th></tr>";
  for (const SatStat* s : q.diagnostics.sat_list()) {
    h += fmt::format(
        "<tr><td><span style=\"color:{}\">●</span> {}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td></tr>",
        _sys_color(s->system(), "#333"), _esc(s->sat), _esc(_sys_name(s->system())), s->epochs,
        s->snr_n > 0 ? f1(s->mean_snr()) : "—", s->slips,
        s->samples.empty() ? std::string("—") : f0(s->el_max) + "°");
  }
  h += "</table></div></div></div>";

  // Commentary.
  h += "<h2>Yorum</h2><div class=\"card\">";
  if (q.mean_sats >= PPK_SATS_EXCELLENT)
    h += "<p>Ortalama " + f0(q.mean_sats) +
         " uydu ile çok-sistemli GNSS bütünlüğü mükemmel seviyede.</p>";
  if (!q.sats_by_sys_mean.empty()) {
    const auto weakest =
        std::min_element(q.sats_by_sys_mean.begin(), q.sats_by_sys_mean.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (weakest->second < 3.0)
      h += "<p>" + _esc(_sys_name(weakest->first)) + " sistemi zayıf görünüyor (ort. " +
           f1(weakest->second) + " uydu) — diğer sistemler ağırlığı taşıyor.</p>";
  }
  if (q.duration_min < 5.0)
    h += "<p>Kayıt süresi (" + f1(q.duration_min) +
         " dk) kısa — bu muhtemelen sadece bir ön-kontrol kaydı; asıl uçuşun kendisi daha uzun "
         "sürecekse PPK açısından sorun olmayabilir, ama bu dosya TEK BAŞINA değerlendirilirse "
         "riskli görünür.</p>";
  if (!q.nav_available)
    h += "<p>Navigasyon (efemeris) dosyası verilmediği için PDOP ve gökyüzü dağılımı "
         "hesaplanamadı — yalnızca uydu sayısı/SNR/kayma metrikleri kullanılabildi.</p>";
  h += fmt::format(
      "<p>İpucu: uçuştan önce Kp indeksini / uzay havasını kontrol edin (ör. NOAA SWPC — "
      "https://www.swpc.noaa.gov). Kp≥{} jeomanyetik fırtına RTK'da kilitlenmeyi "
      "zorlaştırabilir, PPK'da ek kaymalara yol açabilir.</p>",
      KP_STORM_THRESHOLD);
  h += "<p>İpucu: uçuşa çıkmadan önce alıcıyı birkaç dakika çalıştırıp RINEX kaydı toplayın ve bu "
       "analizle değerlendirin — sahada erken uyarı, havada sürpriz olmasından iyidir.</p>";
  if (q.rtk_verdict != SUITABLE || q.ppk_verdict != SUITABLE)
    h += "<p>Sonuç \"uygun\" değilse ve takvim izin veriyorsa, uçuşu farklı bir saate veya güne "
         "ertelemeyi değerlendirin (uydu geometrisi ve iyonosferik aktivite gün içinde/günden "
         "güne değişir).</p>";
  h += "</div>";

  // Summary.
  std::string navs;
  for (const auto& p : q.nav_paths) navs += (navs.empty() ? "" : ", ") + p.filename().string();
  h += "<h2>Özet</h2><div class=\"card\"><div class=\"tablewrap\"><table>";
  const auto row = [&](std::string_view k, const std::string& v) {
    h += "<tr><td>" + std::string(k) + "</td><td>" + v + "</td></tr>";
  };
  row("Yazılım", "Corvane — RINEX Kalite Analizi");
  row("Gözlem dosyası", _esc(q.obs_path.string()));
  row("Nav dosyaları", or_dash(navs));
  row("İlk/son epok", q.time_first && q.time_last
                          ? _esc(utc_text(*q.time_first)) + " → " + _esc(utc_text(*q.time_last))
                          : "—");
  row("Boşluk sayısı / en uzun boşluk",
      std::to_string(q.gap_count) + " / " + f1(q.max_gap_s) + " sn");
  row("Toplam kayma (cycle-slip)",
      std::to_string(q.total_slips) + " (" + f2(q.slips_per_min) + " /dk)");
  h += "</table></div></div>";

  if (!q.warnings.empty()) {
    h += "<h2>Notlar</h2><div class=\"card\"><div class=\"muted\">";
    for (std::size_t i = 0; i < q.warnings.size(); ++i)
      h += (i ? "<br>" : "") + _esc(q.warnings[i]);
    h += "</div></div>";
  }
  h += "<footer><b>Corvane</b> — RINEX Veri Kalite Analizi</footer></div></body></html>\n";

  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
  return core::write_file_atomic(out_path, h);
}

}  // namespace corvane::report
