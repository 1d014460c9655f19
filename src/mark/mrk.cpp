/*
 * Turns the text of a trigger file into time-sorted events and can then drop those with
 * implausible times. parse_mrk hands each line that is neither blank nor a comment to parse_line,
 * which collects the tags and the week, insists on two leading numbers, and then fills the event
 * from the tags. A line ends as an event, as an empty result or as an exception; the last two are
 * only counted, so one bad line never stops the rest. plausible_triggers is a separate step that
 * the caller runs on the parsed events.
 */
#include "mark/mrk.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "core/log.h"
#include "rinex/parse_util.h"
#include "rinex/text_reader.h"

namespace corvane::mark {

namespace {

using rinex::is_blank;
using rinex::is_digit;

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Optionally signed decimal number "[+-]digits[.digits]" at i; returns its end or npos.
std::size_t number_end(std::string_view s, std::size_t i, bool allow_sign = true) {
  if (allow_sign && i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t d0 = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  // At least one digit must come before the point, so "5." is a number but ".5" and a lone sign
  // are not.
  if (i == d0) return std::string_view::npos;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return i;
}

bool to_double(std::string_view text, double& v) {
  text = rinex::trim(text);
  return !text.empty() && rinex::parse_decimal(text, v) && std::isfinite(v);
}

// Tags: a comma-joined value list, optional blanks, a comma, optional blanks and a run of letters.
std::map<std::string, std::string_view> find_tags(std::string_view s) {
  // The values are views into the line, so the map must not outlive that text. A repeated tag
  // keeps its last value.
  std::map<std::string, std::string_view> tags;
  std::size_t p = 0;
  while (p < s.size()) {
    std::size_t e = number_end(s, p);
    if (e == std::string_view::npos) {
      ++p;
      continue;
    }
    // Greedy list: further ",number" elements.
    for (;;) {
      // Only a comma directly followed by a number extends the list: "1,2,50,Q" gives Q the value
      // "1,2,50", while in "5,N" the list ends at 5.
      if (e < s.size() && s[e] == ',') {
        const std::size_t e2 = number_end(s, e + 1);
        if (e2 != std::string_view::npos) {
          e = e2;
          continue;
        }
      }
      break;
    }
    std::size_t q = e;
    while (q < s.size() && is_blank(s[q])) ++q;
    if (q < s.size() && s[q] == ',') {
      ++q;
      while (q < s.size() && is_blank(s[q])) ++q;
      const std::size_t l0 = q;
      while (q < s.size() && is_letter(s[q])) ++q;
      if (q > l0) {
        std::string tag(s.substr(l0, q - l0));
        // parse_line looks tags up in upper case, so "Lat" and "LAT" must end up as the same key.
        for (char& c : tag) c = upper(c);
        tags[tag] = s.substr(p, e - p);
        p = q;
        continue;
      }
    }
    ++p;
  }
  return tags;
}

// First "[ digits ]" in the line: (start of '[', week), or absent.
std::optional<std::pair<std::size_t, long>> find_week(std::string_view s) {
  for (std::size_t p = s.find('['); p != std::string_view::npos; p = s.find('[', p + 1)) {
    std::size_t q = p + 1;
    while (q < s.size() && is_blank(s[q])) ++q;
    const std::size_t d0 = q;
    long w = 0;
    while (q < s.size() && is_digit(s[q])) {
      // Growth stops once w has nine digits, which keeps it inside a 32-bit long. "[123456789012]"
      // yields 123456789, which parse_line then rejects as implausible.
      if (w < 100000000) w = w * 10 + (s[q] - '0');
      ++q;
    }
    // A bracket without digits, or one not closed after them, is passed over and the next '[' is
    // tried.
    if (q == d0) continue;
    while (q < s.size() && is_blank(s[q])) ++q;
    if (q < s.size() && s[q] == ']') return std::make_pair(p, w);
  }
  return std::nullopt;
}

// First three unsigned numbers joined by two commas (blanks allowed around the commas) followed
// by whitespace or the end of the line.
std::optional<std::array<double, 3>> find_std(std::string_view s) {
  for (std::size_t p = 0; p < s.size(); ++p) {
    // A match may start only at the first digit of a number; otherwise a failed try at "10.5"
    // would be repeated at "0.5" with a wrong first value.
    if (!is_digit(s[p]) || (p > 0 && (is_digit(s[p - 1]) || s[p - 1] == '.'))) continue;
    std::array<double, 3> v{};
    std::size_t q = p;
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      if (k > 0) {
        while (q < s.size() && is_blank(s[q])) ++q;
        if (q >= s.size() || s[q] != ',') {
          ok = false;
          break;
        }
        ++q;
        while (q < s.size() && is_blank(s[q])) ++q;
      }
      const std::size_t e = number_end(s, q, false);
      if (e == std::string_view::npos || !to_double(s.substr(q, e - q), v[k])) {
        ok = false;
        break;
      }
      q = e;
    }
    // "0.01, 0.02, 0.03 16,Q" matches because a blank follows the third number. "1,2,3,Q" does
    // not: the comma after 3 marks it as the value list of a tag.
    if (ok && (q == s.size() || is_blank(s[q]))) return v;
  }
  return std::nullopt;
}

// One line; absent when the line carries no event, throws with the reason when a value is bad.
std::optional<TriggerEvent> parse_line(std::string_view line, std::optional<int> default_week) {
  const auto tags = find_tags(line);
  const auto week_at = find_week(line);
  // Only text before the bracketed week can supply the two leading fields, so a line with a single
  // number ahead of the bracket gives no event.
  const std::string_view head = week_at ? line.substr(0, week_at->first) : line;
  // The sequence number and the time of week are the head's first two fields, each a whole
  // number: digits inside words or other text never make a trigger.
  double nums[2];
  int n = 0;
  for (std::size_t p = 0; p < head.size() && n < 2;) {
    while (p < head.size() && is_blank(head[p])) ++p;
    if (p >= head.size()) break;
    std::size_t q = p;
    while (q < head.size() && !is_blank(head[q])) ++q;
    // The number must fill the whole field: in "12a" it ends after two characters while the field
    // ends after three, so the line is no trigger.
    if (number_end(head, p) != q) return std::nullopt;
    if (!to_double(head.substr(p, q - p), nums[n])) throw std::runtime_error("bad number");
    ++n;
    p = q;
  }
  if (n < 2) return std::nullopt;
  if (nums[1] < 0.0) return std::nullopt;
  long week = 0;
  // A week written in the line takes precedence over the caller's default.
  if (week_at)
    week = week_at->second;
  else if (default_week)
    week = *default_week;
  else
    return std::nullopt;
  if (week > 100000 || week < 0) throw std::runtime_error("implausible week");
  if (!(std::fabs(nums[1]) < 1e9)) throw std::runtime_error("implausible time of week");

  TriggerEvent ev;
  // Converting a double outside the range of int is undefined, so the value is clamped first; a
  // fraction is cut off.
  ev.seq = static_cast<int>(std::clamp(nums[0], -2e9, 2e9));
  ev.time = core::GPSTime::from_week_tow(static_cast<int>(week), nums[1]);
  auto tag_value = [&](const char* tag) -> std::optional<double> {
    auto it = tags.find(tag);
    if (it == tags.end()) return std::nullopt;
    double v;
    // A missing tag is harmless, but a tag with an unreadable value throws and so discards the
    // whole line.
    if (!to_double(it->second, v))
      throw std::runtime_error(fmt::format("{} value '{}' is not a number", tag, it->second));
    return v;
  };
  // Millimetres become metres: "45,N" stores 0.045. Without the tag the component stays zero.
  if (auto v = tag_value("N")) ev.offset_nev_m.x() = *v * 0.001;
  if (auto v = tag_value("E")) ev.offset_nev_m.y() = *v * 0.001;
  if (auto v = tag_value("V")) ev.offset_nev_m.z() = *v * 0.001;
  ev.lat = tag_value("LAT");
  ev.lon = tag_value("LON");
  ev.height = tag_value("ELLH");
  if (auto it = tags.find("Q"); it != tags.end()) {
    std::string_view q = it->second;
    // Q may have swallowed a list of numbers before it, so only the last element counts: "1,2,50"
    // gives 50. Unlike the tags above, an unreadable Q leaves the flag empty and keeps the event.
    if (auto c = q.rfind(','); c != std::string_view::npos) q = q.substr(c + 1);
    double v;
    if (to_double(q, v) && std::fabs(v) < 2e9) ev.rtk_flag = static_cast<int>(v);
  }
  ev.std_nev = find_std(line);
  return ev;
}

}  // namespace

std::vector<TriggerEvent> parse_mrk(std::string_view text, std::optional<int> default_week,
                                    const std::string& name, std::size_t* skipped) {
  std::vector<TriggerEvent> events;
  std::size_t bad = 0;
  const auto lines = rinex::split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = rinex::trim(lines[i]);
    if (line.empty() || line[0] == '#' || line[0] == '%' || line[0] == ';') continue;
    // The catch sits inside the loop so that an exception costs one line and not the file.
    try {
      if (auto ev = parse_line(line, default_week))
        events.push_back(*ev);
      else
        ++bad;
    } catch (const std::exception& e) {
      ++bad;
      core::logger("mark.mrk")->debug("{}:{} unparsable: {}", name, i + 1, e.what());
    }
  }
  if (skipped) *skipped = bad;
  // Stability keeps triggers with equal times in file order.
  std::stable_sort(events.begin(), events.end(),
                   [](const TriggerEvent& a, const TriggerEvent& b) { return a.time < b.time; });
  return events;
}

std::vector<TriggerEvent> read_mrk(const std::filesystem::path& path,
                                   std::optional<int> default_week) {
  // The count of skipped lines is not passed on here; callers who need it use parse_mrk directly.
  return parse_mrk(rinex::read_all(path), default_week, path.filename().string());
}

}  // namespace corvane::mark

namespace corvane::mark {

std::vector<TriggerEvent> plausible_triggers(
    std::vector<TriggerEvent> events,
    const std::optional<std::pair<core::GPSTime, core::GPSTime>>& span, std::size_t* dropped,
    double margin_s) {
  const std::size_t before = events.size();
  // With a span the bounds are absolute seconds and inclusive: for a 600 s margin, a trigger
  // exactly 600 s before the first observation stays.
  if (span) {
    const double from = span->first.total_seconds() - margin_s;
    const double to = span->second.total_seconds() + margin_s;
    std::erase_if(events, [&](const TriggerEvent& e) {
      const double t = e.time.total_seconds();
      return t < from || t > to;
    });
  } else if (!events.empty()) {
    // The middle trigger stands for the file: more than half of its lines are real triggers
    // whenever the file is usable at all.
    std::vector<core::GPSTime> times;
    times.reserve(events.size());
    for (const auto& e : events) times.push_back(e.time);
    // Selection reorders its input, so it works on a copy of the times and the events keep their
    // order. For an even count this takes the upper of the two middle values, such as the third
    // smallest of four.
    std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2),
                     times.end());
    const core::GPSTime mid = times[times.size() / 2];
    // With times 100, 200 and 5000000 s the middle is 200, so the first two stay and the last, far
    // more than a day away, goes.
    std::erase_if(events, [&](const TriggerEvent& e) {
      return std::fabs(e.time - mid) > PLAUSIBLE_TRIGGER_SPREAD_S;
    });
  }
  if (dropped) *dropped = before - events.size();
  return events;
}

}  // namespace corvane::mark
