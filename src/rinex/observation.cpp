/*
 * Brings raw satellite identifiers into one spelling and keeps a satellite from appearing twice in
 * an epoch built through begin_sat. The second job relies on the first: SatIds are compared
 * character by character, so "G5" and "g05" match only once normalize_sat has made both "G05".
 */
#include "rinex/observation.h"

#include <algorithm>

namespace corvane::rinex {

std::optional<SatId> normalize_sat(std::string_view raw, char default_system) {
  // Trim blanks and tabs (tabs count as blanks).
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!raw.empty() && is_blank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
  if (raw.empty()) return std::nullopt;
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  char sys;
  std::string_view rest;
  if (raw.front() >= '0' && raw.front() <= '9') {
    sys = upper(default_system);
    rest = raw;
  } else {
    sys = upper(raw.front());
    rest = raw.substr(1);
  }
  if (!is_system_letter(sys)) return std::nullopt;
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  long prn = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    prn = prn * 10 + (c - '0');
    // Checked after each digit, so prn cannot overflow and has at most six digits, which fit
    // SatId::MAX_LEN after the letter. Leading zeros do no harm: "G0000005" gives "G05".
    if (prn > 999999) return std::nullopt;
  }
  if (negative || prn < 1) return std::nullopt;
  char text[SatId::MAX_LEN + 1] = {};
  text[0] = sys;
  char digits[8];
  int nd = 0;
  // Digits come out lowest first, are padded to two and then reversed: 5 gives '5', '0' and ends
  // as "05".
  while (prn > 0) {
    digits[nd++] = static_cast<char>('0' + prn % 10);
    prn /= 10;
  }
  while (nd < 2) digits[nd++] = '0';
  for (int i = 0; i < nd; ++i) text[1 + i] = digits[nd - 1 - i];
  return SatId(std::string_view(text, 1 + nd));
}

void EpochObs::begin_sat(SatId sat) {
  for (std::size_t i = 0; i < sats.size(); ++i) {
    if (sats[i].sat != sat) continue;
    // Repeated identifier: remove the earlier data so that the later line replaces it.
    const SatObs old = sats[i];
    values.erase(values.begin() + old.first, values.begin() + old.first + old.count);
    sats.erase(sats.begin() + static_cast<std::ptrdiff_t>(i));
    // Closes the gap left in values. With G01 at [0, 3) and G05 at [3, 5), a second G01 moves G05
    // to [0, 2), and the new G01 starts at 2.
    for (auto& s : sats)
      if (s.first > old.first) s.first -= old.count;
    break;
  }
  sats.push_back(SatObs{sat, static_cast<std::uint32_t>(values.size()), 0});
}

}  // namespace corvane::rinex
