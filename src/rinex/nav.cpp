/*
 * Turns the text of a RINEX navigation file into orbit records per satellite and answers queries
 * on them. parse_nav lets parse_header consume the header, then walks the data lines:
 * parse_record_head reads a record's first line, continuation_values collects the numbers below
 * it, and finish_kepler or finish_state maps them to fields by position. BeiDou and GLONASS epochs
 * are moved to the GPS scale on the way. Parsing and merging both end in sort(), and the queries
 * rely on that toc order for ties and for the latest record.
 */
#include "rinex/nav.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "core/error.h"
#include "rinex/header.h"
#include "rinex/parse_util.h"
#include "rinex/text_reader.h"

namespace corvane::rinex {

namespace {

constexpr double BDT_GPS_OFFSET = 14.0;  // s: BeiDou time runs behind GPS time
constexpr int BDT_WEEK_OFFSET = 1356;    // GPS week of BeiDou week 0

// An all-blank line gives an empty view, which is why is_frame tests for emptiness before it looks
// at the first character.
std::string_view nav_nonblank_rest(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return line.substr(i);
}

char nav_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

std::string nav_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = nav_upper(c);
  return out;
}

// What the first line of a record gives. finish_kepler uses all three clock terms, finish_state
// the first two; terms missing from the line stay 0.
struct RecordHead {
  SatId sat;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double sec = 0.0;
  core::GPSTime epoch;  // calendar taken as GPS time
  double clock[3] = {0.0, 0.0, 0.0};
};

// The time stamp of a record's first line ("yyyy mm dd hh mm ss", two-digit years allowed) into
// `h`, and the numbers after it into `values`; false when the time does not read.
bool read_time_then_values(std::string_view rest, RecordHead& h, std::vector<double>& values) {
  FieldCursor c{rest, 0};
  CalendarStamp stamp;
  if (!read_calendar(c, 2, 4, stamp)) return false;
  h.year = two_digit_year(stamp.year);
  h.month = stamp.month;
  h.day = stamp.day;
  h.hour = stamp.hour;
  h.minute = stamp.minute;
  h.sec = stamp.sec;
  auto t = gps_time_from_calendar(h.year, h.month, h.day, h.hour, h.minute, h.sec);
  if (!t) return false;
  h.epoch = *t;
  _floats_into(rest.substr(c.i), values);
  return true;
}

// Tells whether a line opens a record, so parse_nav uses it both to read heads and to find where a
// record's continuation lines end. A system letter followed by a digit, or by a blank and a digit
// ("G05", "G 5"), is accepted in any version. Without it only version 2 goes on, taking two
// columns and the default system.
std::optional<RecordHead> parse_record_head(std::string_view line, bool v2, char default_system) {
  RecordHead h;
  std::string_view rest;
  if (!line.empty() && is_system_letter(line[0]) &&
      ((line.size() > 1 && is_digit(line[1])) ||
       (line.size() > 2 && line[1] == ' ' && is_digit(line[2])))) {
    auto sat = normalize_sat(line.substr(0, std::min<std::size_t>(3, line.size())), 'G');
    if (!sat) return std::nullopt;
    h.sat = *sat;
    rest = line.size() > 3 ? line.substr(3) : std::string_view();
  } else if (v2) {
    auto sat = normalize_sat(line.substr(0, std::min<std::size_t>(2, line.size())), default_system);
    if (!sat) return std::nullopt;
    h.sat = *sat;
    rest = line.size() > 2 ? line.substr(2) : std::string_view();
  } else {
    return std::nullopt;
  }
  std::vector<double> v;
  if (!read_time_then_values(rest, h, v)) return std::nullopt;
  for (std::size_t k = 0; k < 3 && k < v.size(); ++k) h.clock[k] = v[k];
  return h;
}

// Values of continuation lines: four 19-column fields after the indent; a line with a field that
// does not read is scanned for numbers instead.
void continuation_values(std::string_view raw, std::size_t indent, std::vector<double>& out) {
  std::string line;
  line.reserve(raw.size() + 16);
  // A tab counts as four blanks, and has to be replaced before the line is cut into columns.
  for (char c : raw) {
    if (c == '\t')
      line.append(4, ' ');
    else
      line.push_back(c);
  }
  const std::string_view body =
      line.size() > indent ? std::string_view(line).substr(indent) : std::string_view();
  double vals[4] = {0.0, 0.0, 0.0, 0.0};
  bool ok = true;
  // With indent 4 the fields start at columns 4, 23, 42 and 61, counted from 0. A blank or missing
  // field keeps its 0.
  for (int f = 0; f < 4 && ok; ++f) {
    const std::size_t at = static_cast<std::size_t>(f) * 19;
    if (at >= body.size()) break;
    const std::string_view field = trim(body.substr(at, 19));
    if (field.empty()) continue;
    ok = parse_decimal(field, vals[f]);
  }
  // Four values are added even for a short line, because the finish functions find fields by
  // index: the third line must start at v[8]. The fallback adds as many numbers as the scan finds.
  if (ok) {
    out.insert(out.end(), vals, vals + 4);
  } else {
    std::vector<double> scanned;
    _floats_into(line, scanned);
    out.insert(out.end(), scanned.begin(), scanned.end());
  }
}

// Klobuchar terms of a version 4 "> ION G.. LNAV" record (the only place version 4 keeps them):
// the first line holds the transmission time and alpha0-2, the next lines alpha3, beta0-2, then
// beta3 and a region code. False when the record does not hold all eight terms.
bool klobuchar_record(std::span<const std::string_view> body, std::vector<double>& alpha,
                      std::vector<double>& beta) {
  RecordHead time;
  std::vector<double> v;
  // The first line must give exactly three numbers, so that the next line fills v[3] to v[6] and
  // beta3 lands in v[7].
  if (body.empty() || !read_time_then_values(body[0], time, v) || v.size() != 3) return false;
  for (std::size_t k = 1; k < body.size(); ++k) continuation_values(body[k], 4, v);
  if (v.size() < 8 ||
      !std::all_of(v.begin(), v.begin() + 8, [](double x) { return std::isfinite(x); }))
    return false;
  // Written only after all checks: a failed record leaves the lists untouched, and a later one can
  // still serve.
  alpha.assign(v.begin(), v.begin() + 4);
  beta.assign(v.begin() + 4, v.begin() + 8);
  return true;
}

// Cuts toward zero. The clamp comes before the cast because converting a double outside the range
// of int is undefined behaviour.
int nav_trunc_int(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(v, -2e9, 2e9));
}

// A seconds-of-week value fit for GPSTime arithmetic.
void check_seconds(double s, const char* what) {
  if (!std::isfinite(s) || std::fabs(s) > 1e9)
    throw std::runtime_error(fmt::format("implausible {}", what));
}

// Maps the continuation values to fields by index, four to a line. Fewer than 17 values or too
// small a sqrt_a drop the record silently; an implausible toe or week throws, which parse_nav
// turns into a warning.
std::optional<KeplerEphemeris> finish_kepler(const RecordHead& h, std::vector<double>& v) {
  if (v.size() < 17) return std::nullopt;
  // Makes the reads up to v[23] valid for a record that ends after idot; the missing values read
  // as 0.
  v.resize(std::max<std::size_t>(v.size(), 28), 0.0);
  KeplerEphemeris k;
  k.sat = h.sat;
  k.toc = h.epoch;
  k.af0 = h.clock[0];
  k.af1 = h.clock[1];
  k.af2 = h.clock[2];
  k.iode = v[0];
  k.crs = v[1];
  k.delta_n = v[2];
  k.m0 = v[3];
  k.cuc = v[4];
  k.e = v[5];
  k.cus = v[6];
  k.sqrt_a = v[7];
  k.toe = v[8];
  k.cic = v[9];
  k.omega0 = v[10];
  k.cis = v[11];
  k.i0 = v[12];
  k.crc = v[13];
  k.omega = v[14];
  k.omega_dot = v[15];
  k.idot = v[16];
  k.week = nav_trunc_int(v[18]);
  k.sv_health = v[21];
  k.tgd = v[22];
  if (h.sat.system() == 'E' || h.sat.system() == 'C') k.tgd2 = v[23];
  if (h.sat.system() == 'E')
    k.data_sources = nav_trunc_int(v[17]);  // the slot GPS uses for L2 codes
  // The negated form rejects NaN as well.
  if (!(k.sqrt_a >= 1000.0)) return std::nullopt;
  check_seconds(k.toe, "time of ephemeris");
  if (k.week < -100000 || k.week > 100000) throw std::runtime_error("implausible week");
  if (h.sat.system() == 'C') {
    // Week 900 with toe 7200 becomes GPS week 2256, second 7214. The toc gets the same 14 s, while
    // k.week and k.toe stay as written.
    k.toe_gps = core::GPSTime::from_week_tow(k.week + BDT_WEEK_OFFSET, k.toe + BDT_GPS_OFFSET);
    k.toc = k.toc.add_seconds(BDT_GPS_OFFSET);
  } else {
    long long w = k.week;
    const int toc_week = k.toc.week();
    // Undoes a week number cut to 10 bits by adding the nearest multiple of 1024: week 287 against
    // toc week 2335 is 2048 short, so two cycles are added. Week 0 counts as not given.
    if (w != 0 && std::llabs(toc_week - w) > 512)
      w += 1024LL * static_cast<long long>(std::nearbyint((toc_week - w) / 1024.0));
    const int use_week = w != 0 ? static_cast<int>(w) : toc_week;
    k.toe_gps = core::GPSTime::from_week_tow(use_week, k.toe);
    // 302400 s is half a week. A written week 2200 against toc week 2300 passes the 512-week test
    // above, but is caught here and replaced by the toc week.
    if (std::fabs(*k.toe_gps - k.toc) > 302400.0)
      k.toe_gps = core::GPSTime::from_week_tow(toc_week, k.toe);
  }
  return k;
}

// Each line holds position, velocity and acceleration of one axis plus one extra number, so x, y
// and z lie four slots apart. The factor 1000 turns kilometres into metres. SBAS shares the layout
// but keeps its epoch unshifted and gets fcn 0.
std::optional<GlonassEphemeris> finish_state(const RecordHead& h, std::vector<double>& v,
                                             bool glonass) {
  if (v.size() < 11) return std::nullopt;
  v.resize(std::max<std::size_t>(v.size(), 12), 0.0);
  GlonassEphemeris g;
  g.sat = h.sat;
  g.toc = h.epoch;
  if (glonass) {
    // The head epoch is UTC: move it onto the GPS scale by the leap seconds valid then.
    g.toc = h.epoch.add_seconds(core::leap_seconds(h.epoch.to_datetime()));
  }
  g.clock_bias = h.clock[0];
  g.gamma_n = h.clock[1];
  g.pos = core::Vec3(v[0], v[4], v[8]) * 1000.0;
  g.vel = core::Vec3(v[1], v[5], v[9]) * 1000.0;
  g.acc = core::Vec3(v[2], v[6], v[10]) * 1000.0;
  g.health = v[3];
  g.fcn = glonass ? nav_trunc_int(v[7]) : 0;
  return g;
}

// Message types of version 4 EPH records read with the legacy layouts.
bool legacy_message(char system, std::string_view type) {
  switch (system) {
    case 'G':
    case 'J':
    case 'I':
      return type == "LNAV";
    case 'E':
      return type == "INAV" || type == "FNAV";
    case 'C':
      return type == "D1" || type == "D2";
    case 'R':
      return type == "FDMA";
    case 'S':
      return type == "SBAS";
    default:
      return false;
  }
}

char default_system_for(const RinexHeader& h, double version) {
  char d = 'G';
  switch (h.file_type) {
    case 'N':
      d = 'G';
      break;
    case 'G':
      d = 'R';
      break;
    case 'E':
      d = 'E';
      break;
    case 'C':
      d = 'C';
      break;
    case 'L':
      d = 'E';
      break;
    case 'J':
      d = 'J';
      break;
    case 'H':
      d = 'S';
      break;
    default:
      d = 'G';
  }
  // Below version 3 a listed system letter in the header beats the file type; the default 'M'
  // leaves the choice to the switch.
  if (version < 3.0 &&
      (h.system == 'G' || h.system == 'R' || h.system == 'E' || h.system == 'C' || h.system == 'J'))
    d = h.system;
  return d;
}

// Stable, so records with equal toc keep their order of arrival and the one added last stays last.
template <class T>
void sort_lists(std::map<SatId, std::vector<T>>& m) {
  for (auto& [sat, list] : m)
    std::stable_sort(list.begin(), list.end(),
                     [](const T& a, const T& b) { return a.toc < b.toc; });
}

}  // namespace

NavData parse_nav(std::string_view bytes, const std::string& name) {
  NavData nav;
  auto in = TextReader::from_string(std::string(bytes));
  const RinexHeader header = parse_header(in);
  nav.iono_alpha = header.iono_alpha;
  nav.iono_beta = header.iono_beta;
  // A header without a version is read as version 3: indent 4, and satellites named with their
  // letter.
  const double version = header.version != 0.0 ? header.version : 3.0;
  const bool v2 = version < 3.0;
  const std::size_t indent = v2 ? 3 : 4;
  const char default_system = default_system_for(header, version);
  // parse_header leaves the reader at the first data record, so its offset is where the data
  // starts in `bytes`. The limit keeps substr from throwing.
  const auto offset = static_cast<std::size_t>(std::min<std::uint64_t>(in.offset(), bytes.size()));
  in.close();
  const std::vector<std::string_view> lines = split_lines(bytes.substr(offset));

  auto is_frame = [](std::string_view l) {
    const std::string_view r = nav_nonblank_rest(l);
    return !r.empty() && r[0] == '>';
  };
  std::vector<double> values;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    if (trim(line).empty()) {
      ++i;
      continue;
    }
    if (is_frame(line)) {
      std::vector<std::string_view> words;
      for_each_word(nav_nonblank_rest(line).substr(1),
                    [&](std::string_view w) { words.push_back(w); });
      // "> EPH G05 LNAV" gives the words EPH, G05 and LNAV. With fewer than three words, EPH alone
      // is enough.
      bool read = !words.empty() && nav_upper(words[0]) == "EPH";
      // Only the legacy messages fit the layouts below; CNAV and its kin would give orbits
      // kilometres off.
      if (read && words.size() >= 3 && !words[1].empty())
        read = legacy_message(nav_upper(words[1].front()), nav_upper(words[2]));
      ++i;
      // Skipping to the next '>' keeps the lines of an unread message from being taken for record
      // heads.
      if (!read) {
        const std::size_t body = i;
        while (i < lines.size() && !is_frame(lines[i])) ++i;
        // GPS broadcast ionosphere: the first such record serves when the header had none.
        if (words.size() >= 3 && nav_upper(words[0]) == "ION" && !words[1].empty() &&
            nav_upper(words[1].front()) == 'G' && nav_upper(words[2]) == "LNAV" &&
            nav.iono_alpha.empty())
          klobuchar_record(std::span(lines).subspan(body, i - body), nav.iono_alpha, nav.iono_beta);
      }
      continue;
    }
    const auto head = parse_record_head(line, v2, default_system);
    // Going on line by line finds the next head after stray text or surplus continuation lines.
    if (!head) {
      ++i;
      continue;
    }
    const char sys = head->sat.system();
    const std::size_t want = (sys == 'R' || sys == 'S') ? 3 : 7;
    std::size_t j = i + 1;
    values.clear();
    // Stopping at the next frame or head keeps a truncated record from swallowing its successor.
    // Read by columns, five lines (20 values) satisfy finish_kepler, four (16) do not.
    while (j < lines.size() && j - (i + 1) < want) {
      if (is_frame(lines[j]) || parse_record_head(lines[j], v2, default_system)) break;
      continuation_values(lines[j], indent, values);
      ++j;
    }
    try {
      if (sys == 'R' || sys == 'S') {
        if (auto g = finish_state(*head, values, sys == 'R')) nav.glonass[g->sat].push_back(*g);
      } else {
        if (auto k = finish_kepler(*head, values)) nav.kepler[k->sat].push_back(*k);
      }
    } catch (const std::exception& e) {
      nav.warnings.push_back(fmt::format("{}:{}: {}", name, i + 1, e.what()));
    }
    i = j;
  }
  nav.sort();
  return nav;
}

NavData read_nav(const std::filesystem::path& path) {
  return parse_nav(read_all(path), path.filename().string());
}

// A file that throws leaves a warning and an empty slot in `each`, and the loop goes on. `on_file`
// runs before each file and outside the try, so an exception from it ends the whole load.
NavData read_nav_files(const std::vector<std::filesystem::path>& paths,
                       const std::function<void(std::size_t, std::size_t)>& on_file,
                       std::vector<std::optional<NavData>>* each) {
  NavData all;
  if (each) each->assign(paths.size(), std::nullopt);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (on_file) on_file(i, paths.size());
    const std::string name = paths[i].filename().string();
    try {
      NavData one = read_nav(paths[i]);
      // The merge copies from `one`, so it must come before the move.
      all.merge(one);
      if (each) (*each)[i] = std::move(one);
    } catch (const std::exception& e) {
      // Messages of the file layer already start with the file name.
      const std::string what = e.what();
      all.warnings.push_back(what.rfind(name + ": ", 0) == 0 ? what
                                                             : fmt::format("{}: {}", name, what));
    }
  }
  return all;
}

void NavData::sort() {
  sort_lists(kepler);
  sort_lists(glonass);
}

// Appends without removing duplicates, then sorts again. Ionosphere terms already present are
// kept, so the first file that has them wins.
void NavData::merge(const NavData& other) {
  for (const auto& [sat, list] : other.kepler) {
    auto& dst = kepler[sat];
    dst.insert(dst.end(), list.begin(), list.end());
  }
  for (const auto& [sat, list] : other.glonass) {
    auto& dst = glonass[sat];
    dst.insert(dst.end(), list.begin(), list.end());
  }
  if (iono_alpha.empty()) iono_alpha = other.iono_alpha;
  if (iono_beta.empty()) iono_beta = other.iono_beta;
  warnings.insert(warnings.end(), other.warnings.begin(), other.warnings.end());
  sort();
}

// Searches healthy records first and falls back to unhealthy ones only when none lies within
// max_age. The pointer refers into the list and is invalidated when a merge or sort changes it.
const KeplerEphemeris* NavData::select_kepler(SatId sat, const core::GPSTime& t,
                                              double max_age) const {
  auto it = kepler.find(sat);
  if (it == kepler.end()) return nullptr;
  auto search = [&](bool healthy_only) -> const KeplerEphemeris* {
    const KeplerEphemeris* best = nullptr;
    double best_d = 0.0;
    for (const auto& k : it->second) {
      if (healthy_only && !k.healthy()) continue;
      const double d = std::fabs(t - (k.toe_gps ? *k.toe_gps : k.toc));
      if (d > max_age) continue;
      // On equal distance the later entry wins: with toe at 7200 and 14400 and t at 10800, both
      // are 3600 s away and the second is returned.
      if (!best || d <= best_d) {
        best = &k;
        best_d = d;
      }
    }
    return best;
  };
  if (const auto* k = search(true)) return k;
  return search(false);
}

// Unlike select_kepler there is no second pass: without a healthy record in range the result is
// nullptr. SBAS satellites get at least 600 s of range, whatever the caller asks.
const GlonassEphemeris* NavData::select_glonass(SatId sat, const core::GPSTime& t,
                                                double max_age) const {
  auto it = glonass.find(sat);
  if (it == glonass.end()) return nullptr;
  if (sat.system() == 'S') max_age = std::max(max_age, 600.0);
  const GlonassEphemeris* best = nullptr;
  double best_d = 0.0;
  for (const auto& g : it->second) {
    if (!g.healthy()) continue;
    const double d = std::fabs(t - g.toc);
    if (d > max_age) continue;
    if (!best || d <= best_d) {
      best = &g;
      best_d = d;
    }
  }
  return best;
}

// After sorting, the last entry has the latest toc, so its fcn is the one reported. SBAS
// satellites share the lists and appear with 0.
std::map<SatId, int> NavData::glonass_fcn_map() const {
  std::map<SatId, int> out;
  for (const auto& [sat, list] : glonass)
    if (!list.empty()) out[sat] = list.back().fcn;
  return out;
}

// Spans the toc values, not toe, over both kinds of records; both ends are absent when there are
// none.
std::pair<std::optional<core::GPSTime>, std::optional<core::GPSTime>> NavData::time_range() const {
  std::optional<core::GPSTime> lo, hi;
  auto take = [&](const core::GPSTime& t) {
    if (!lo || t < *lo) lo = t;
    if (!hi || t > *hi) hi = t;
  };
  for (const auto& [sat, list] : kepler)
    for (const auto& k : list) take(k.toc);
  for (const auto& [sat, list] : glonass)
    for (const auto& g : list) take(g.toc);
  return {lo, hi};
}

}  // namespace corvane::rinex
