// The report's assessment: short paragraphs written from the job's own figures, only the
// sentences those figures justify, in Turkish or English.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "report/charts.h"
#include "report/report.h"

namespace corvane::report {

namespace {

// Picks between two texts that both exist already, which suits plain literals. Sentences with
// figures test tr themselves, so that just the chosen language is formatted.
struct Lang {
  bool tr;
  std::string_view operator()(std::string_view turkish, std::string_view english) const {
    return tr ? turkish : english;
  }
};

// Joins the sentences with single spaces into one note block. They are inserted as HTML, so a
// caller has to escape names taken from the data before they get here.
std::string para(const std::vector<std::string>& sentences) {
  std::string s;
  for (const auto& x : sentences) s += (s.empty() ? "" : " ") + x;
  return "<div class='note'>" + s + "</div>";
}

// Looks the status up with find, since the map is const and a status that did not occur has no
// entry; it counts as 0.
int assessment_count_of(const std::map<std::string, int>& counts, const char* status) {
  const auto it = counts.find(status);
  return it == counts.end() ? 0 : it->second;
}

// The maker's glossary is in Turkish only; the English report says so on the link.
std::string ppk_link(const Lang& L) {
  return L.tr ? fmt::format("<a href=\"{}/sozluk.html#ppk\"><b>PPK</b></a>", kMakerSite)
              : fmt::format(
                    "<a href=\"{}/sozluk.html#ppk\" hreflang=\"tr\" "
                    "title=\"Glossary (in Turkish)\"><b>PPK</b></a>",
                    kMakerSite);
}

// The system named in the weak-constellation suggestion, or absent.
std::optional<char> weakest_system(std::span<const FlightReport> flights) {
  // One vote per flight in which the system was weak. A vector keeps the order of first
  // appearance, which settles ties at the end; a map keyed by letter would lose it.
  std::vector<std::pair<char, int>> weak;  // in order of first becoming weak
  for (const auto& f : flights) {
    if (!f.diagnostics) continue;
    const Diagnostics& d = *f.diagnostics;
    for (char sys : kSysOrder) {
      // A system that took no part in this flight's solution cannot be blamed for it.
      if (std::find(d.used_systems.begin(), d.used_systems.end(), sys) == d.used_systems.end())
        continue;
      long epochs = 0, slips = 0;
      double snr_sum = 0.0;
      int snr_n = 0;
      bool any = false;
      for (const SatStat* s : d.sat_list()) {
        // Satellites without a single epoch are passed over, so a system with nothing but such
        // satellites leaves any false and gets no vote.
        if (s->system() != sys || s->epochs < 1) continue;
        any = true;
        epochs += s->epochs;
        slips += s->slips;
        // A satellite without a measured signal would pull the mean down, so it stays out of the
        // mean, though its epochs and slips still count.
        if (s->mean_snr() > 0) {
          snr_sum += s->mean_snr();
          ++snr_n;
        }
      }
      if (!any) continue;
      const double m = snr_n ? snr_sum / snr_n : 0.0;
      // Slips are pooled over the system's satellites before dividing, so long-tracked satellites
      // weigh more: 3 slips in 100 epochs give 0.03, above the 0.02 limit below.
      const double slip_rate =
          static_cast<double>(slips) / static_cast<double>(std::max(epochs, 1L));
      // Mean number of the system's satellites per entry of nsat_by_sys. It stays 0 when there are
      // no entries, and the test below then ignores it.
      double count = 0.0;
      if (const auto it = d.nsat_by_sys.find(sys);
          it != d.nsat_by_sys.end() && !it->second.empty()) {
        for (int c : it->second) count += c;
        count /= static_cast<double>(it->second.size());
      }
      // Zero stands for no signal figure on either side, and then no comparison is made. With an
      // overall mean of 44 dB-Hz a system at 39.5 is low and one at exactly 40 is not.
      const bool low_snr = d.mean_snr_overall != 0.0 && m != 0.0 && m < d.mean_snr_overall - 4.0;
      // One reason is enough, and several reasons in the same flight still add a single vote. If
      // one flight finds R and C weak and another finds C, then C wins by 2 to 1.
      if (low_snr || slip_rate > 0.02 || (count != 0.0 && count < 3.0)) {
        auto it =
            std::find_if(weak.begin(), weak.end(), [&](const auto& w) { return w.first == sys; });
        if (it == weak.end())
          weak.emplace_back(sys, 1);
        else
          ++it->second;
      }
    }
  }
  if (weak.empty()) return std::nullopt;
  // The highest count; on a tie the earliest (max_element keeps the first of equals).
  return std::max_element(weak.begin(), weak.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

// Readable name for the suggestion text; a letter not listed here is returned as it is.
std::string weak_name(char sys) {
  switch (sys) {
    case 'G':
      return "GPS";
    case 'R':
      return "GLONASS";
    case 'E':
      return "Galileo";
    case 'C':
      return "BeiDou";
    case 'J':
      return "QZSS";
    default:
      return std::string(1, sys);
  }
}

}  // namespace

// Sums a typical open-sky satellite count per system letter, so GPS, GLONASS and Galileo together
// give 9 + 7 + 8 = 24. Unknown letters add nothing, and a repeated letter is added again, so the
// caller must pass each system once.
double _expected_sats(std::span<const char> systems) {
  double n = 0.0;
  for (char c : systems) switch (c) {
      case 'G':
        n += 9;
        break;
      case 'R':
        n += 7;
        break;
      case 'E':
        n += 8;
        break;
      case 'C':
        n += 12;
        break;
      case 'J':
        n += 2;
        break;
      default:
        break;
    }
  return n;
}

// Gives the systems used by at least one flight, limited to the configured ones and in the order
// of kSysOrder. With "GRE" configured, one flight using G and another using E and C, the result
// holds G and E. An empty configuration sets no limit.
std::string _present_systems(std::span<const FlightReport> flights, std::string_view configured) {
  std::string out;
  bool any = false;
  for (const auto& f : flights)
    if (f.diagnostics) any = true;
  // Without diagnostics nothing is known about use, so the configured systems stand in.
  if (!any) return std::string(configured);
  for (char sys : kSysOrder) {
    if (!configured.empty() && configured.find(sys) == std::string_view::npos) continue;
    for (const auto& f : flights)
      if (f.diagnostics &&
          std::find(f.diagnostics->used_systems.begin(), f.diagnostics->used_systems.end(), sys) !=
              f.diagnostics->used_systems.end()) {
        out += sys;
        // One flight is enough; going on would add the letter again for the next flight.
        break;
      }
  }
  // When no used system is among the configured ones, the configuration is returned rather than an
  // empty text.
  return out.empty() ? std::string(configured) : out;
}

// Writes the paragraphs in a fixed order from two sources: the status counts of the whole job give
// the shares, the flights give satellites, signal, PDOP, photos and baselines. A paragraph whose
// figures are absent is left out, so the result is empty when there are no flights and the other
// conditions fail too.
std::string _interpretations(std::span<const FlightReport> flights,
                             const std::map<std::string, int>& counts, std::string_view lang) {
  // The match is exact: any value other than "tr" gives English.
  const Lang L{lang == "tr"};
  const int fixed = assessment_count_of(counts, "fixed"),
            flt = assessment_count_of(counts, "float"),
            single = assessment_count_of(counts, "single"),
            none = assessment_count_of(counts, "none");
  const int sum = fixed + flt + single + none;
  // A divisor of 1 for a job without epochs keeps the shares at 0 instead of dividing by zero.
  const double total = sum > 0 ? sum : 1;
  const double fixed_pct = 100.0 * fixed / total, float_pct = 100.0 * flt / total,
               single_pct = 100.0 * single / total;

  // Means are taken per flight first and then over the flights that have the figure. Flights
  // averaging 10 and 20 satellites give 15 however long they are, and a flight without a figure
  // does not count as 0.
  double sats = 0.0, snr = 0.0, pdop = 0.0;
  int n_sats = 0, n_snr = 0, n_pdop = 0;
  for (const auto& f : flights) {
    if (f.diagnostics && !f.diagnostics->nsat_total.empty()) {
      double s = 0.0;
      for (int c : f.diagnostics->nsat_total) s += c;
      sats += s / static_cast<double>(f.diagnostics->nsat_total.size());
      ++n_sats;
    }
    if (f.diagnostics && f.diagnostics->mean_snr_overall > 0) {
      snr += f.diagnostics->mean_snr_overall;
      ++n_snr;
    }
    if (f.mean_pdop > 0) {
      pdop += f.mean_pdop;
      ++n_pdop;
    }
  }
  const double mean_sats = n_sats ? sats / n_sats : 0.0;
  const double mean_snr = n_snr ? snr / n_snr : 0.0;
  const double mean_pdop = n_pdop ? pdop / n_pdop : 0.0;

  std::string out;

  // Photos given (refused flights included) and those delivered at survey accuracy.
  std::size_t photos = 0, survey = 0;
  for (const auto& f : flights) {
    photos += f.photos_total;
    // Coarse photos are capped at the tagged ones so that the difference cannot drop below zero.
    // With 100 photos given, 90 tagged and 10 of them coarse, 80 count as survey accuracy and the
    // text below reports 80 of 100.
    survey += f.photos_tagged - std::min(f.photos_coarse, f.photos_tagged);
  }
  const double unsolved_pct = 100.0 * none / total;

  // 1. Solution split: the sentence that follows is the one the shares justify, worst first.
  {
    std::vector<std::string> s;
    s.push_back(L.tr ? fmt::format("<b>Çözüm dağılımı:</b> çözüm epoklarının <b>%{:.0f}</b> kadarı "
                                   "Sabit (Fixed), <b>%{:.0f}</b> kadarı Kayan (Float) çözüldü.",
                                   fixed_pct, float_pct)
                     : fmt::format("<b>Solution split:</b> <b>{:.0f}%</b> of solution epochs are "
                                   "Fixed, <b>{:.0f}%</b> are Float.",
                                   fixed_pct, float_pct));
    // This sentence is added to the split and does not replace the verdict that follows. Below 1
    // percent together the two shares are not worth a sentence.
    if (single_pct + unsolved_pct >= 1.0)
      s.push_back(
          L.tr ? fmt::format("<b>%{:.0f}</b> kadarı yalnız tekil (metre düzeyinde) konumlu, "
                             "<b>%{:.0f}</b> kadarı çözümsüz.",
                             single_pct, unsolved_pct)
               : fmt::format("<b>{:.0f}%</b> have only a single-point (metre-level) position, "
                             "<b>{:.0f}%</b> none.",
                             single_pct, unsolved_pct));
    // Missing or coarse photos take precedence over the epoch shares, since a good split does not
    // help a photo without a precise position. After that, 5 percent of single and unsolved epochs
    // outweighs the Float share, which is judged last: 11.9 percent is low, 12 is not.
    if (photos > 0 && survey < photos)
      s.push_back(
          L.tr ? fmt::format("<b>{} fotoğrafın yalnız {} tanesi</b> ölçme doğruluğunda (3 boyutlu "
                             "σ en çok 1 m olan Sabit ya da Kayan çözüm); diğerleri teslim "
                             "edilemedi ya da metre düzeyinde konum taşıyor — haritalamadan önce "
                             "yukarıdaki uyarılara bakın.",
                             photos, survey)
               : fmt::format("<b>Only {} of {} photos</b> are at survey accuracy (Fixed or Float "
                             "with a 3-D σ of at most 1 m); the others were not delivered or carry "
                             "metre-level positions — see the warnings above before mapping.",
                             survey, photos));
    else if (single_pct + unsolved_pct >= 5.0)
      s.emplace_back(
          L("Tekil ve çözümsüz epokların payı yüksek: bu bölümler metre düzeyindedir "
            "(baz bu zamanı kapsamıyor ya da taşıyıcı faz kayboldu).",
            "The share of single-point and unsolved epochs is high: those stretches "
            "are at metre level (the base does not cover them, or the carrier phase "
            "was lost)."));
    else
      s.emplace_back(
          float_pct < 12.0
              ? L("Kayan (Float) payı düşük — Sabit noktalar santimetre düzeyindedir.",
                  "Float share is low — fixed points are at centimetre level.")
              : L("Kayan (Float) çözümler desimetre düzeyindedir; Kayan çözümün yoğun olduğu "
                  "bölgelerde yer kontrol noktası (YKN) ile destek veya yeniden uçuş "
                  "önerilir.",
                  "Float photos are at decimetre level; where float is dense, support "
                  "with ground control points or a re-flight is recommended."));
    // Added after whichever verdict was chosen, as poor geometry can accompany any of them.
    if (mean_pdop > 3.0)
      s.push_back(
          L.tr
              ? fmt::format("Ortalama PDOP <b>{:.1f}</b> — Kayan (Float) payını artırmış olabilir.",
                            mean_pdop)
              : fmt::format("Mean PDOP <b>{:.1f}</b> — may have raised the float share.",
                            mean_pdop));
    out += para(s);
  }

  // 2. GNSS integrity.
  if (mean_sats > 0) {
    std::string first =
        L.tr ? fmt::format("<b>GNSS bütünlüğü:</b> ortalama <b>{:.0f} eşzamanlı uydu</b> izlendi",
                           mean_sats)
             : fmt::format(
                   "<b>GNSS integrity:</b> on average <b>{:.0f} simultaneous "
                   "satellites</b> were tracked",
                   mean_sats);
    if (mean_snr > 0)
      first += L.tr ? fmt::format(", ortalama sinyal <b>~{:.0f} dB-Hz</b>", mean_snr)
                    : fmt::format(", mean signal <b>~{:.0f} dB-Hz</b>", mean_snr);
    first += ".";
    std::vector<std::string> s{first};
    // Letters are collected once over all flights, because _expected_sats would add a repeated one
    // twice and set the expectation too high.
    std::string present;
    for (const auto& f : flights)
      if (f.diagnostics)
        for (char c : f.diagnostics->used_systems)
          if (present.find(c) == std::string::npos) present += c;
    // The grades are fractions of this number. For 24 expected satellites, 20.4 or more is good,
    // 14.4 or more is sufficient and less is low, so a mean of 18 reads as sufficient.
    const double expected = _expected_sats(present);
    // Judged against what the constellations in the data can deliver, not a fixed count.
    if (expected > 0)
      s.emplace_back(
          mean_sats >= 0.85 * expected
              ? (L.tr ? fmt::format("Bu sistemler için iyi bir sayı (açık gökte beklenen ~{:.0f}).",
                                    expected)
                      : fmt::format("A good count for these systems (~{:.0f} expected in open "
                                    "sky).",
                                    expected))
          : mean_sats >= 0.6 * expected
              ? (L.tr ? fmt::format("PPK için yeterli; bu sistemlerle açık gökte ~{:.0f} uydu "
                                    "beklenir.",
                                    expected)
                      : fmt::format("Sufficient for PPK; ~{:.0f} are expected with these systems "
                                    "in open sky.",
                                    expected))
              : (L.tr ? fmt::format("Bu sistemler için düşük (açık gökte beklenen ~{:.0f}) — "
                                    "engel, anten ya da maske açısı Sabit çözüm payını "
                                    "etkilemiş olabilir.",
                                    expected)
                      : fmt::format("Low for these systems (~{:.0f} expected in open sky) — "
                                    "obstructions, the antenna or the mask may have lowered the "
                                    "Fixed share.",
                                    expected)));
    // The paragraph is added even when no known system was found; it then holds the first sentence
    // alone.
    out += para(s);
  }

  // 3. A constellation that delivered poor data.
  if (const auto weak = weakest_system(flights);
      weak && sum > 20 && float_pct + single_pct >= 8.0) {
    // Reached when a system was found weak, there are more than 20 epochs, and Float and single
    // together make up at least 8 percent; a job that solved well gets no advice to drop a system.
    // The first flight that names a base file supplies the name.
    std::string base_name;
    for (const auto& f : flights)
      if (!f.base_file.empty()) {
        base_name = f.base_file;
        break;
      }
    // The file name is escaped because it goes into the HTML, where a < or & would be read as
    // markup. Without a name a general phrase takes its place.
    const std::string src = base_name.empty()
                                ? std::string(L("kullandığınız baz dosyası", "your base file"))
                                : "<b>" + _esc(base_name) + "</b>";
    const std::string nm = weak_name(*weak);
    out += para(
        {L.tr ? fmt::format("<b>Öneri:</b> {0} ve uçuş verisine göre <b>{1}</b> uydularından "
                            "sağlıklı veri alınamamış. Fotoğraflardan beklediğiniz doğruluğu elde "
                            "edemezseniz, PPK işlemini {1} uydularını kullanmadan yeniden yaparak "
                            "uçuşu tekrarlamadan veriyi değerlendirmeyi deneyebilirsiniz.",
                            src, nm)
              : fmt::format("<b>Suggestion:</b> based on {0} and the flight data, healthy "
                            "measurements could not be obtained from <b>{1}</b> satellites. If you "
                            "do not reach the accuracy you expect from the photos, you can re-run "
                            "PPK without {1} satellites and evaluate the data without "
                            "repeating the flight.",
                            src, nm)});
  }

  // 4. Dynamic ratio.
  std::vector<double> ratios;
  // Ratios of all flights go into one list, so a long flight weighs more here than in the means
  // above. Zero, negative and non-finite values are dropped; a NaN would also break the ordering
  // that sort relies on.
  for (const auto& f : flights)
    if (f.diagnostics)
      for (double r : f.diagnostics->ratio)
        if (r > 0 && std::isfinite(r)) ratios.push_back(r);
  if (!ratios.empty() && sum > 20) {
    std::sort(ratios.begin(), ratios.end());
    // The upper of the two middle values for an even count: 1.5, 2.0, 3.4 and 5.0 give index 2,
    // which is 3.4.
    const double med = ratios[ratios.size() / 2];
    // Both conditions are needed: a low median with few Float epochs, or many Float epochs with a
    // median of 3 or more, brings no suggestion.
    if (float_pct >= 20.0 && med < 3.0)
      out += para({L.tr ? fmt::format("<b>Öneri:</b> çözümlerin ortanca ratio değeri <b>{:.1f}</b> "
                                      "ve Kayan (Float) payı yüksek. Ayarlar bölümündeki deneysel "
                                      "<b>dinamik ratio</b> seçeneğini etkinleştirip işlemi "
                                      "yeniden deneyebilirsiniz.",
                                      med)
                        : fmt::format("<b>Suggestion:</b> the median ratio is <b>{:.1f}</b> and "
                                      "the Float share is high. You can enable the experimental "
                                      "<b>dynamic ratio</b> option in Settings and run again.",
                                      med)});
  }

  // 6. Base station distance.
  if (!flights.empty()) {
    // Starts from the first flight, which is why the list must not be empty. The longest baseline
    // decides, so one distant flight sets the wording for the whole job.
    const FlightReport* far = &flights.front();
    for (const auto& f : flights)
      if (f.baseline_m > far->baseline_m) far = &f;
    const double base_km = far->baseline_m / 1000.0;
    const std::string ppk = ppk_link(L);
    std::vector<std::string> s;
    s.push_back(L.tr ? fmt::format("<b>Baz istasyonu:</b> en uzun baz uzunluğu (baz↔uçuş) "
                                   "<b>≈ {:.1f} km</b>.",
                                   base_km)
                     : fmt::format("<b>Base station:</b> longest baseline (base↔flight) "
                                   "<b>≈ {:.1f} km</b>.",
                                   base_km));
    // The limits belong to the milder grade: exactly 15 km is still acceptable and exactly 8 km
    // still short. A baseline of 12,400 m prints as 12.4 km and falls in the middle grade.
    if (base_km > 15.0)
      s.push_back(L.tr
                      ? fmt::format("Baz oldukça uzak — {} hataları baz uzunluğuyla artar; sonraki "
                                    "uçuşta bazı çalışma alanına daha yakın (ideal &lt;10 km) "
                                    "kurun.",
                                    ppk)
                      : fmt::format("The base is quite far — {} errors grow with baseline; set it "
                                    "closer (ideal &lt;10 km) next time.",
                                    ppk));
    else if (base_km > 8.0)
      s.push_back(
          L.tr
              ? fmt::format("Baz uzunluğu kabul edilebilir; daha yakın kurulum {} marjını "
                            "artırır.",
                            ppk)
              : fmt::format("Baseline is acceptable; a closer setup improves the {} margin.", ppk));
    else
      s.push_back(L.tr ? fmt::format("Baz-uçuş mesafesi kısa — {} için ideal.", ppk)
                       : fmt::format("Short base-to-flight distance — ideal for {}.", ppk));
    out += para(s);
  }
  return out;
}

}  // namespace corvane::report
