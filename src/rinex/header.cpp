/*
 * Reads a RINEX header line by line into a RinexHeader. parse_header lets identify_label split
 * each line into content and label, then takes fields by column or by scanning for numbers with
 * _floats_into. The current system and its announced number of codes carry over between lines, so
 * that unlabelled continuation lines reach the right list. Reading stops at the end label, at a
 * line that looks like data, at the end of input or at a size limit. An exception while a line is
 * interpreted becomes a warning and reading goes on.
 */
#include "rinex/header.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "rinex/parse_util.h"

namespace corvane::rinex {

namespace {

// The parser's vocabulary, in the order in which labels are tried.
constexpr std::string_view LABELS[] = {
    "RINEX VERSION / TYPE",
    "PGM / RUN BY / DATE",
    "MARKER NAME",
    "MARKER NUMBER",
    "MARKER TYPE",
    "OBSERVER / AGENCY",
    "REC # / TYPE / VERS",
    "ANT # / TYPE",
    "APPROX POSITION XYZ",
    "ANTENNA: DELTA H/E/N",
    "ANTENNA: DELTA X/Y/Z",
    "SYS / # / OBS TYPES",
    "# / TYPES OF OBSERV",
    "WAVELENGTH FACT L1/2",
    "SIGNAL STRENGTH UNIT",
    "INTERVAL",
    "TIME OF FIRST OBS",
    "TIME OF LAST OBS",
    "RCV CLOCK OFFS APPL",
    "SYS / DCBS APPLIED",
    "SYS / PCVS APPLIED",
    "SYS / SCALE FACTOR",
    "SYS / PHASE SHIFT",
    "SYS / PHASE SHIFTS",
    "GLONASS SLOT / FRQ #",
    "GLONASS COD/PHS/BIS",
    "LEAP SECONDS",
    "# OF SATELLITES",
    "PRN / # OF OBS",
    "ION ALPHA",
    "ION BETA",
    "IONOSPHERIC CORR",
    "TIME SYSTEM CORR",
    "DELTA-UTC: A0,A1,T,W",
    "CORR TO SYSTEM TIME",
    "DOI",
    "LICENSE OF USE",
    "STATION INFORMATION",
    "COMMENT",
    "END OF HEADER",
};

// Reaching this count ends the loop without a warning, unlike the byte limit below.
constexpr int MAX_HEADER_LINES = 2000;
// A header of MAX_HEADER_LINES lines of 80 characters is well below this; a file without line
// ends (zero bytes, binary data) stops here instead of being read to its end.
constexpr std::uint64_t MAX_HEADER_BYTES = 1 << 20;

// A fixed ASCII set, independent of the locale, so bytes above 0x7F never count as blanks.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
// Changes ASCII letters only and keeps the length, so the bytes of non-ASCII text pass through as
// they are.
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Whitespace runs to one blank, ends trimmed, letters upper-cased.
std::string normalise(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  for (char c : s) {
    if (is_ws(c)) {
      // The blank is only remembered here and written before the next character. A leading run is
      // dropped because out is still empty, and a trailing run is never written: "  end  of header
      // " gives "END OF HEADER".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(upper(c));
  }
  return out;
}

// Does `label` match the raw line at `pos` (case-blind, a label blank matching any whitespace
// run)?
bool match_label_at(std::string_view line, std::size_t pos, std::string_view label) {
  std::size_t i = pos;
  for (char lc : label) {
    if (lc == ' ') {
      // A blank in the label needs at least one whitespace character here, then takes the whole
      // run.
      if (i >= line.size() || !is_ws(line[i])) return false;
      while (i < line.size() && is_ws(line[i])) ++i;
    } else {
      if (i >= line.size() || upper(line[i]) != lc) return false;
      ++i;
    }
  }
  // Text after the label does not prevent a match.
  return true;
}

std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string_view slice(std::string_view s, std::size_t from,
                       std::size_t len = std::string_view::npos) {
  // Header lines are often cut short, and substr would throw for a start past the end.
  if (from >= s.size()) return {};
  return s.substr(from, len);
}

std::string trimmed_text(std::string_view s) {
  return to_utf8(trim(s));
}

std::optional<double> first_number(std::string_view s) {
  std::vector<double> v;
  _floats_into(s, v);
  if (v.empty()) return std::nullopt;
  return v.front();
}

// Truncation toward zero into int, clamped, for numbers read from files.
int trunc_int(double v) {
  // Converting a double that does not fit into int is undefined, so NaN, infinities and large
  // values are dealt with before the cast. 18.9 gives 18 and -18.9 gives -18.
  if (!std::isfinite(v)) return 0;
  if (v > 2e9) return 2000000000;
  if (v < -2e9) return -2000000000;
  return static_cast<int>(v);
}

// Words of the text, upper-cased, that have the shape of an observation code: letter, digit and
// an optional letter or digit.
void append_v3_codes(std::string_view text, std::vector<ObsCode>& out) {
  // A return inside the lambda skips one word, not the rest of the text. "C1C l1c 12 X" adds C1C
  // and L1C.
  for_each_word(text, [&](std::string_view w) {
    if (w.size() < 2 || w.size() > 3) return;
    const char a = upper(w[0]);
    if (!(a >= 'A' && a <= 'Z') || !(w[1] >= '0' && w[1] <= '9')) return;
    char code[3] = {a, w[1], 0};
    if (w.size() == 3) {
      const char c = upper(w[2]);
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return;
      code[2] = c;
    }
    // The length is passed explicitly because a three-character code leaves no terminator in the
    // array.
    out.emplace_back(std::string_view(code, w.size()));
  });
}

// Version 2 codes: exactly a letter followed by a letter or digit.
void append_v2_codes(std::string_view text, std::vector<ObsCode>& out) {
  for_each_word(text, [&](std::string_view w) {
    if (w.size() != 2) return;
    const char a = upper(w[0]), b = upper(w[1]);
    // Unlike in version 3, the second character may be a letter too.
    if (!(a >= 'A' && a <= 'Z')) return;
    if (!((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9'))) return;
    const char code[2] = {a, b};
    out.emplace_back(std::string_view(code, 2));
  });
}

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// First whole word of the content that names a time system.
std::optional<std::string> find_time_system(std::string_view content) {
  static constexpr std::string_view NAMES[] = {"GPS", "GLO", "GAL", "BDT", "QZS", "UTC", "IRN"};
  const std::string up = [&] {
    std::string s(content);
    for (char& c : s) c = upper(c);
    return s;
  }();
  for (std::size_t i = 0; i + 3 <= up.size(); ++i) {
    // Both neighbours are checked so that a name inside a longer word, such as "GPST", is not
    // taken.
    if (i > 0 && is_word_char(up[i - 1])) continue;
    if (i + 3 < up.size() && is_word_char(up[i + 3])) continue;
    const std::string_view w(up.data() + i, 3);
    for (auto n : NAMES)
      if (w == n) return std::string(n);
  }
  return std::nullopt;
}

// Entries "R", optional blanks, a one- or two-digit slot, blanks, an optionally signed integer.
void read_glonass_slots(std::string_view s, std::map<SatId, int>& out) {
  // A leading satellite count is passed over because it has no 'R'. " 2 R01  1 R02 -4" gives slot
  // 1 the value 1 and slot 2 the value -4.
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != 'R') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && is_ws(s[j])) ++j;
    std::size_t d0 = j;
    while (j < s.size() && j - d0 < 2 && is_digit(s[j])) ++j;
    const std::size_t nd = j - d0;
    // A blank must follow the slot, so "R123" is rejected. The scan then resumes one character
    // further on, not after the failed entry.
    if (nd == 0 || j >= s.size() || !is_ws(s[j])) {
      ++i;
      continue;
    }
    const int slot = (nd == 1) ? s[d0] - '0' : (s[d0] - '0') * 10 + (s[d0 + 1] - '0');
    while (j < s.size() && is_ws(s[j])) ++j;
    bool neg = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) {
      neg = s[j] == '-';
      ++j;
    }
    std::size_t v0 = j;
    long v = 0;
    while (j < s.size() && is_digit(s[j])) {
      // Further digits are consumed but not added once v reaches a million, which rules out
      // overflow.
      if (v < 1000000) v = v * 10 + (s[j] - '0');
      ++j;
    }
    // A slot without a value is given up, but an entry right behind it is still found: in "R01 R02
    // -4" only slot 2 is stored.
    if (j == v0) {
      ++i;
      continue;
    }
    // Slot 0 is skipped. One-digit slots are padded, so "R 1" and "R01" meet under the same
    // satellite, and a later entry replaces an earlier one.
    if (slot >= 1) {
      char id[3] = {'R', static_cast<char>('0' + slot / 10), static_cast<char>('0' + slot % 10)};
      out[SatId(std::string_view(id, 3))] = static_cast<int>(neg ? -v : v);
    }
    i = j;
  }
}

void take_first_four(std::string_view s, std::vector<double>& out) {
  std::vector<double> v;
  _floats_into(s, v);
  if (v.size() > 4) v.resize(4);
  // The old values are replaced even when no number was found.
  out = v;
}

}  // namespace

bool RinexHeader::is_navigation() const {
  // Compares upper-case letters only, and parse_header stores the type that way.
  switch (file_type) {
    case 'C':
    case 'E':
    case 'G':
    case 'J':
    case 'L':
    case 'N':
    case 'P':
      return true;
    default:
      return false;
  }
}

std::pair<std::string, std::string> identify_label(std::string_view raw) {
  const std::string_view line = strip_line_end(raw);
  // In longer lines only the part from column 40 on is searched, so label words within the first
  // 40 columns are not mistaken for the label. Shorter lines are searched whole.
  const std::string tail = normalise(line.size() > 40 ? line.substr(40) : line);
  int best = -1;
  std::size_t best_pos = 0;
  for (int k = 0; k < static_cast<int>(std::size(LABELS)); ++k) {
    const std::size_t p = tail.rfind(LABELS[k]);
    if (p == std::string::npos) continue;
    // The rightmost label wins, so "INTERVAL" in the text of a comment loses to the "COMMENT"
    // behind it. At the same position the longer one wins, which tells "SYS / PHASE SHIFTS" from
    // "SYS / PHASE SHIFT".
    if (best < 0 || p > best_pos || (p == best_pos && LABELS[k].size() > LABELS[best].size())) {
      best = k;
      best_pos = p;
    }
  }
  if (best < 0) return {std::string(line), std::string()};
  const std::string_view label = LABELS[best];
  // Positions in tail do not fit the raw line because blanks were merged, so the label is searched
  // for again from the right. The content is whatever stands before it, which lets a label sit off
  // its usual column.
  for (std::size_t p = line.size(); p-- > 0;) {
    if (match_label_at(line, p, label)) return {std::string(line.substr(0, p)), std::string(label)};
  }
  return {std::string(line.substr(0, 60)), std::string(label)};
}

void _floats_into(std::string_view s, std::vector<double>& out) {
  out.clear();
  std::size_t i = 0;
  const std::size_t n = s.size();
  // The token is copied because from_chars does not know the 'D' exponent and the input cannot be
  // changed.
  char tmp[64];
  while (i < n) {
    std::size_t j = i;
    if (s[j] == '+' || s[j] == '-') ++j;
    const std::size_t m0 = j;
    while (j < n && is_digit(s[j])) ++j;
    const bool int_digits = j > m0;
    bool frac_digits = false;
    if (j < n && s[j] == '.') {
      std::size_t k = j + 1;
      while (k < n && is_digit(s[k])) ++k;
      frac_digits = k > j + 1;
      // Digits on one side of the point are enough, so both "5." and ".5" are numbers, but a lone
      // point is not.
      if (int_digits || frac_digits) j = k;
    }
    if (!int_digits && !frac_digits) {
      // Moving on by one character lets a sign after a stray sign still count: "--3" gives -3.
      ++i;
      continue;
    }
    // Optional exponent: letter, optional sign, at least one digit.
    if (j < n && (s[j] == 'D' || s[j] == 'd' || s[j] == 'E' || s[j] == 'e')) {
      std::size_t k = j + 1;
      if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
      const std::size_t e0 = k;
      while (k < n && is_digit(s[k])) ++k;
      // The exponent is taken only with digits. "1.5D+03-2" gives 1500 and -2, while "12E" gives
      // 12.
      if (k > e0) j = k;
    }
    // Convert: no leading '+', exponent letter as 'e'.
    std::size_t from = (s[i] == '+') ? i + 1 : i;
    const std::size_t len = j - from;
    // Tokens of 64 characters or more do not fit the buffer and are dropped.
    if (len < sizeof tmp) {
      for (std::size_t q = 0; q < len; ++q) {
        const char c = s[from + q];
        tmp[q] = (c == 'D' || c == 'd') ? 'e' : c;
      }
      double v = 0.0;
      auto [ptr, ec] = std::from_chars(tmp, tmp + len, v);
      // Values that overflow, such as 1e999, are left out, so later numbers move up one place in
      // the list.
      if (ec == std::errc() && ptr == tmp + len && std::isfinite(v)) out.push_back(v);
    }
    i = j;
  }
}

std::vector<double> _floats(std::string_view text) {
  std::vector<double> out;
  _floats_into(text, out);
  return out;
}

std::optional<core::GPSTime> _parse_header_time(std::string_view content) {
  std::vector<double> v;
  _floats_into(content, v);
  // Year, month, day, hour, minute and seconds are all required. A time system name behind them
  // adds no number.
  if (v.size() < 6) return std::nullopt;
  // Bounds the five values that are cast to int below. The seconds stay a double and are checked
  // in gps_time_from_calendar.
  for (int k = 0; k < 5; ++k)
    if (!(std::fabs(v[k]) < 1e6)) return std::nullopt;
  int year = static_cast<int>(v[0]);
  year = two_digit_year(year);
  return gps_time_from_calendar(year, static_cast<int>(v[1]), static_cast<int>(v[2]),
                                static_cast<int>(v[3]), static_cast<int>(v[4]), v[5]);
}

bool _looks_like_data(std::string_view raw, double version) {
  const std::string_view line = strip_line_end(raw);
  const std::string_view t = trim(line);
  // Epoch lines of version 3 and later start with '>'.
  if (!t.empty() && t.front() == '>') return true;
  // A version 2 epoch line has its date and time within the first 32 columns, which makes at least
  // six numbers. A version of 0.0 is left to the satellite test below.
  if (version != 0.0 && version < 3.0) {
    std::vector<double> v;
    _floats_into(line.substr(0, std::min<std::size_t>(32, line.size())), v);
    return v.size() >= 6;
  }
  if (line.empty() || !is_system_letter(line[0])) return false;
  // A system letter and a digit, with at most one blank between them, as in "G05" or "G 5".
  std::size_t k = 1;
  if (k < line.size() && line[k] == ' ') ++k;
  return k < line.size() && is_digit(line[k]);
}

std::optional<core::GPSTime> gps_time_from_calendar(int year, int month, int day, int hour,
                                                    int minute, double seconds) {
  // Seconds may be 60 or more, or negative. They are carried into the time of week below.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      !std::isfinite(seconds) || std::fabs(seconds) > 1e7)
    return std::nullopt;
  const long days = days_from_civil(year, month, day) - days_from_civil(1980, 1, 6);
  // Division rounded down, so that dow stays within 0 to 6 before the GPS epoch too: for days = -1
  // the week is -1 and dow is 6.
  long week = days >= 0 ? days / 7 : -((-days + 6) / 7);
  const long dow = days - week * 7;
  double tow = static_cast<double>(dow * 86400 + hour * 3600 + minute * 60) + seconds;
  // Seconds can push the time out of its week: Saturday 23:59:60 gives 518400 + 86400 = 604800,
  // which already belongs to the next one. Such values go through from_week_tow.
  if (tow < 0.0 || tow >= 604800.0)
    return core::GPSTime::from_week_tow(static_cast<int>(week), tow);
  return core::GPSTime(static_cast<int>(week), tow);
}

RinexHeader parse_header(TextReader& in) {
  RinexHeader h;
  char current_system = '\0';
  std::map<char, int> announced;
  std::string_view line;
  // The byte limit is counted from here, so the reader need not stand at the start of its input.
  const std::uint64_t start = in.offset();
  for (int lineno = 1; lineno <= MAX_HEADER_LINES; ++lineno) {
    if (in.offset() - start > MAX_HEADER_BYTES) {
      h.warnings.push_back(fmt::format(
          "no END OF HEADER within the first {} bytes: not a RINEX header", MAX_HEADER_BYTES));
      break;
    }
    if (!in.next_line(line)) break;
    // Counts the end label line as well.
    ++h.header_lines;
    try {
      auto [content_s, label] = identify_label(line);
      const std::string_view content = content_s;
      if (label == "END OF HEADER") break;
      if (label.empty()) {
        // Continuation comes before the data test. If a system announced 18 codes and 13 have been
        // read, an unlabelled line is searched for more. Once the count is reached, such a line is
        // tested as data instead.
        auto it = announced.find(current_system);
        if (current_system != '\0' && it != announced.end() &&
            static_cast<int>(h.obs_types[current_system].size()) < it->second) {
          append_v3_codes(line, h.obs_types[current_system]);
        } else if (_looks_like_data(line, h.version)) {
          // The line is given back so that whoever reads the data next starts with it, and it no
          // longer counts as a header line.
          in.unread();
          --h.header_lines;
          h.warnings.emplace_back("END OF HEADER missing");
          break;
        } else {
          std::string_view shown = slice(strip_line_end(line), 0, 60);
          while (!shown.empty() && is_ws(shown.back())) shown.remove_suffix(1);
          h.warnings.push_back(
              fmt::format("unrecognised header line {}: '{}'", lineno, to_utf8(shown)));
        }
        continue;
      }
      if (label == "RINEX VERSION / TYPE") {
        if (auto v = first_number(slice(content, 0, 20))) h.version = *v;
        const std::string_view t = trim(slice(content, 20));
        // Upper case is needed by is_navigation.
        if (!t.empty()) h.file_type = upper(t.front());
        if (content.size() > 40) {
          const std::string_view s = trim(slice(content, 40));
          if (!s.empty()) h.system = upper(s.front());
        }
      } else if (label == "PGM / RUN BY / DATE") {
        h.program = trimmed_text(slice(content, 0, 20));
      } else if (label == "MARKER NAME") {
        h.marker_name = trimmed_text(content);
      } else if (label == "MARKER NUMBER") {
        h.marker_number = trimmed_text(content);
      } else if (label == "REC # / TYPE / VERS") {
        h.receiver_number = trimmed_text(slice(content, 0, 20));
        h.receiver_type = trimmed_text(slice(content, 20, 20));
        h.receiver_version = trimmed_text(slice(content, 40, 20));
      } else if (label == "ANT # / TYPE") {
        h.antenna_number = trimmed_text(slice(content, 0, 20));
        h.antenna_type = trimmed_text(slice(content, 20, 20));
      } else if (label == "APPROX POSITION XYZ") {
        const auto v = _floats(content);
        // Coordinates that all lie within 1 m of zero are treated as not given and leave
        // approx_xyz alone.
        if (v.size() >= 3 &&
            (std::fabs(v[0]) > 1.0 || std::fabs(v[1]) > 1.0 || std::fabs(v[2]) > 1.0))
          h.approx_xyz = core::Vec3(v[0], v[1], v[2]);
      } else if (label == "ANTENNA: DELTA H/E/N") {
        const auto v = _floats(content);
        if (v.size() >= 3)
          h.antenna_delta_hen = {v[0], v[1], v[2]};
        else if (!v.empty())
          h.antenna_delta_hen = {v[0], 0.0, 0.0};
      } else if (label == "SYS / # / OBS TYPES") {
        // The first six columns hold the system letter and the number of codes. When they are
        // blank the line continues the list of the current system.
        const std::string_view head = trim(slice(content, 0, 6));
        if (!head.empty() && is_system_letter(upper(head.front()))) {
          current_system = upper(head.front());
          const auto n = first_number(slice(content, 1, 5));
          // An unreadable count becomes 0, so no unlabelled continuation lines are accepted for
          // this system.
          announced[current_system] = n ? trunc_int(*n) : 0;
          // A second list for the same system replaces the first.
          h.obs_types[current_system].clear();
        }
        if (current_system != '\0') append_v3_codes(slice(content, 6), h.obs_types[current_system]);
      } else if (label == "# / TYPES OF OBSERV") {
        // Version 2 codes are not tied to a system and are kept under '*'. A line with a count
        // creates the list but does not clear one that exists. Codes ahead of the first count are
        // ignored.
        if (!trim(slice(content, 0, 6)).empty() && first_number(slice(content, 0, 6)))
          h.obs_types.try_emplace('*');
        if (auto it = h.obs_types.find('*'); it != h.obs_types.end())
          append_v2_codes(slice(content, 6), it->second);
      } else if (label == "INTERVAL") {
        // A zero or negative interval is treated as not given.
        if (auto v = first_number(content); v && *v > 0.0) h.interval = *v;
      } else if (label == "TIME OF FIRST OBS" || label == "TIME OF LAST OBS") {
        const bool first = label == "TIME OF FIRST OBS";
        // A time that cannot be read leaves the field as it was.
        if (auto t = _parse_header_time(content)) (first ? h.time_first : h.time_last) = *t;
        if (first) {
          // Only the first-observation line sets the time system.
          if (auto ts = find_time_system(content)) h.time_system = *ts;
        }
      } else if (label == "GLONASS SLOT / FRQ #") {
        read_glonass_slots(content, h.glonass_fcn);
      } else if (label == "LEAP SECONDS") {
        if (auto v = first_number(content)) h.leap_seconds = trunc_int(*v);
      } else if (label == "ION ALPHA") {
        take_first_four(content, h.iono_alpha);
      } else if (label == "ION BETA") {
        take_first_four(content, h.iono_beta);
      } else if (label == "IONOSPHERIC CORR") {
        std::string key(trim(slice(content, 0, 5)));
        for (char& c : key) c = upper(c);
        // Other keys under this label are ignored. The two GPS keys fill the same fields as the
        // version 2 labels ION ALPHA and ION BETA.
        if (key == "GPSA")
          take_first_four(slice(content, 5), h.iono_alpha);
        else if (key == "GPSB")
          take_first_four(slice(content, 5), h.iono_beta);
      } else if (label == "COMMENT") {
        h.comments.push_back(trimmed_text(content));
      }
    } catch (const std::exception& e) {
      // One bad line does not cost the rest of the header. Fields set before the exception stay
      // set.
      h.warnings.push_back(fmt::format("header line {}: {}", lineno, e.what()));
    }
  }
  return h;
}

RinexHeader read_header(const std::filesystem::path& path) {
  // The reader ends with this call. To go on with the data behind the header, call parse_header
  // with a reader of your own.
  TextReader in(path, 1 << 16);
  return parse_header(in);
}

std::string header_line(std::string_view content, std::string_view label) {
  // Content is cut or padded to 60 bytes so that the label starts at column 60, where readers of
  // the format expect it. Anything longer is lost without notice.
  std::string line(content.substr(0, std::min<std::size_t>(content.size(), 60)));
  line.resize(60, ' ');
  line.append(label);
  line.push_back('\n');
  return line;
}

}  // namespace corvane::rinex
