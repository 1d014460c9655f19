// Observation value types shared by every consumer of receiver data: satellite identifiers,
// observation codes, one observable (ObsValue) and one epoch of one receiver (EpochObs).
//
// SatId holds "G05"-style identifiers (system letter + PRN of at least two digits) and is only
// made valid through normalize_sat. ObsCode holds a RINEX code as read ("C1C", "L2W", "L1").
// Both are small fixed char arrays, so an epoch costs no per-satellite or per-code allocation:
// EpochObs keeps its satellites in one vector and all their (code, value) pairs in another, both
// in reading order, and clear() keeps the capacity so a reader can refill the same object.
// Values: code and range in metres, phase in cycles, Doppler in Hz, signal strength as written.
// normalize_sat never throws; bad text gives an absent result. Value types; a const EpochObs may
// be shared between threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/gps_time.h"

namespace corvane::rinex {

// Satellite identifier: system letter (G R E C J S I) and PRN, e.g. "G05", "C123".
class SatId {
 public:
  static constexpr std::size_t MAX_LEN = 7;  // letter + up to 6 PRN digits

  constexpr SatId() = default;
  // Stores the text as given (no checks): for literals in code and tests, e.g. SatId("G05").
  // Use normalize_sat for outside input. Text longer than MAX_LEN is cut.
  constexpr SatId(std::string_view text) {  // NOLINT(google-explicit-constructor)
    const std::size_t n = text.size() < MAX_LEN ? text.size() : MAX_LEN;
    for (std::size_t i = 0; i < n; ++i) c_[i] = text[i];
  }
  constexpr SatId(const char* text) : SatId(std::string_view(text)) {}  // NOLINT

  constexpr bool empty() const { return c_[0] == '\0'; }
  constexpr std::size_t size() const {
    std::size_t n = 0;
    while (n < MAX_LEN && c_[n] != '\0') ++n;
    return n;
  }
  constexpr std::string_view view() const { return std::string_view(c_.data(), size()); }
  std::string str() const { return std::string(view()); }
  // System letter ('G', 'R', ...), '\0' when empty.
  constexpr char system() const { return c_[0]; }
  // PRN number (0 when empty or not numeric).
  constexpr int prn() const {
    int v = 0;
    for (std::size_t i = 1; i < MAX_LEN && c_[i] != '\0'; ++i) {
      if (c_[i] < '0' || c_[i] > '9') return 0;
      v = v * 10 + (c_[i] - '0');
    }
    return v;
  }
  constexpr operator std::string_view() const { return view(); }  // NOLINT

  friend constexpr bool operator==(const SatId& a, const SatId& b) { return a.c_ == b.c_; }
  // Ordered by system letter, then numerically by PRN ("C13" < "C123").
  friend constexpr std::strong_ordering operator<=>(const SatId& a, const SatId& b) {
    if (auto c = a.c_[0] <=> b.c_[0]; c != 0) return c;
    if (auto c = a.size() <=> b.size(); c != 0) return c;
    return a.c_ <=> b.c_;
  }

 private:
  std::array<char, MAX_LEN + 1> c_{};
};

// Observation code as read: up to three characters ("C1C", "L2W", version 2 "L1", "P2").
class ObsCode {
 public:
  static constexpr std::size_t MAX_LEN = 3;

  constexpr ObsCode() = default;
  constexpr ObsCode(std::string_view text) {  // NOLINT(google-explicit-constructor)
    const std::size_t n = text.size() < MAX_LEN ? text.size() : MAX_LEN;
    for (std::size_t i = 0; i < n; ++i) c_[i] = text[i];
  }
  constexpr ObsCode(const char* text) : ObsCode(std::string_view(text)) {}  // NOLINT

  constexpr bool empty() const { return c_[0] == '\0'; }
  constexpr std::size_t size() const {
    std::size_t n = 0;
    while (n < MAX_LEN && c_[n] != '\0') ++n;
    return n;
  }
  constexpr std::string_view view() const { return std::string_view(c_.data(), size()); }
  std::string str() const { return std::string(view()); }
  // Observation kind letter: 'C' code, 'L' phase, 'D' Doppler, 'S' strength, 'P' (v2) code.
  constexpr char type() const { return c_[0]; }
  // Band digit ('1', '2', '5', ...), '\0' when absent.
  constexpr char band() const { return c_[1]; }
  // Tracking attribute letter ('C', 'W', ...), '\0' for two-character codes.
  constexpr char attribute() const { return c_[2]; }
  constexpr operator std::string_view() const { return view(); }  // NOLINT

  friend constexpr bool operator==(const ObsCode&, const ObsCode&) = default;
  friend constexpr auto operator<=>(const ObsCode&, const ObsCode&) = default;

 private:
  std::array<char, MAX_LEN + 1> c_{};
};

// Satellite identifier rule: tabs become blanks, trim, upper-case; a leading digit gets
// `default_system` in front; the system must be one of G R E C J S I and the rest an optionally
// signed decimal integer >= 1. "G 5", " 5", "g05" give "G05"; "C123" stays "C123". Absent for
// anything else (also for a PRN of more than 6 digits).
std::optional<SatId> normalize_sat(std::string_view raw, char default_system = 'G');

// True for the seven system letters G R E C J S I.
constexpr bool is_system_letter(char c) {
  return c == 'G' || c == 'R' || c == 'E' || c == 'C' || c == 'J' || c == 'S' || c == 'I';
}

// One observable.
struct ObsValue {
  double value = 0.0;
  int lli = 0;  // loss-of-lock indicator digit
  int snr = 0;  // signal-strength digit
};

// One (code, value) pair of a satellite.
struct CodedObs {
  ObsCode code;
  ObsValue obs;
};

// One satellite of an epoch: its identifier and the range [first, first + count) of its pairs in
// EpochObs::values.
struct SatObs {
  SatId sat;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// All observations of one epoch of one receiver, satellites and codes in reading order.
struct EpochObs {
  core::GPSTime time;
  int flag = 0;
  std::vector<SatObs> sats;
  std::vector<CodedObs> values;  // all satellites' pairs, grouped per satellite

  std::size_t nsats() const { return sats.size(); }

  // Empties the epoch but keeps the allocated capacity.
  void clear() {
    time = {};
    flag = 0;
    sats.clear();
    values.clear();
  }

  // The pairs of one satellite, in reading order.
  std::span<const CodedObs> obs(const SatObs& s) const {
    return std::span<const CodedObs>(values.data() + s.first, s.count);
  }
  std::span<CodedObs> obs(const SatObs& s) {
    return std::span<CodedObs>(values.data() + s.first, s.count);
  }

  // Lookup by identifier; nullptr when the satellite is not in the epoch.
  const SatObs* find_sat(SatId sat) const {
    for (const auto& s : sats)
      if (s.sat == sat) return &s;
    return nullptr;
  }
  // Lookup of one observable; nullptr when absent.
  const ObsValue* find(SatId sat, ObsCode code) const {
    const SatObs* s = find_sat(sat);
    return s ? find(*s, code) : nullptr;
  }
  const ObsValue* find(const SatObs& s, ObsCode code) const {
    for (const auto& co : obs(s))
      if (co.code == code) return &co.obs;
    return nullptr;
  }

  // Building an epoch: begin_sat starts a satellite, add appends to the last begun satellite. An
  // identifier already present is removed first, so the later data replace the earlier ones.
  void begin_sat(SatId sat);
  void add(ObsCode code, const ObsValue& v) {
    values.push_back(CodedObs{code, v});
    ++sats.back().count;
  }
  // Drops the last begun satellite again when it received no value (returns true if dropped).
  bool drop_empty_last() {
    if (!sats.empty() && sats.back().count == 0) {
      sats.pop_back();
      return true;
    }
    return false;
  }
};

}  // namespace corvane::rinex

template <>
struct std::hash<corvane::rinex::SatId> {
  std::size_t operator()(const corvane::rinex::SatId& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};
