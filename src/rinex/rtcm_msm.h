// Decoding of RTCM 3 Multiple Signal Messages 4 and 5 (GPS 1074/1075, Galileo 1094/1095, BeiDou
// 1124/1125) into observations: pseudorange "C" (metres), carrier phase "L" (cycles) with a
// loss-of-lock indicator, and carrier-to-noise ratio "S" (dB-Hz), each code "C"/"L"/"S" plus the
// RINEX signal code of the signal ID.
//
// Times are seconds of the GPS week; BeiDou epochs are moved from BDT to GPS time (+14 s). Any
// other message, a truncated or inconsistent MSM payload gives an absent result; cells of
// signals without a RINEX code, invalid satellites and invalid fields give no value. Never
// throws. The lock-time map is the caller's and is updated in place; no other state is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "rinex/observation.h"

namespace corvane::rinex {

// Satellite and two-character signal code ("1C") of a lock-time indicator.
struct LockKey {
  SatId sat;
  ObsCode signal;
  friend bool operator==(const LockKey&, const LockKey&) = default;
};
struct LockKeyHash {
  std::size_t operator()(const LockKey& k) const noexcept {
    return std::hash<SatId>{}(k.sat) * 31u + std::hash<std::string_view>{}(k.signal.view());
  }
};
// Last lock-time indicator per satellite and signal.
using LockMap = std::unordered_map<LockKey, int, LockKeyHash>;

struct MsmObs {
  char system = '\0';     // 'G', 'E' or 'C'
  double tow = 0.0;       // seconds of GPS week (BeiDou already on GPS time; may reach 604814)
  bool multiple = false;  // more messages of the same epoch follow
  EpochObs obs;           // satellites in mask order; `time` is left for the caller
};

// RINEX signal code ("1C") of an MSM signal ID for a system letter; empty when it has none.
std::string_view kMsmSig(char system, int signal_id);

// The system letter of an MSM message number (1071-1077 'G', 1091-1097 'E', 1121-1127 'C');
// '\0' for anything else. Recognises MSM6/MSM7 too, which decode_msm passes over.
char msm_system(int message);

std::optional<MsmObs> decode_msm(std::span<const std::uint8_t> payload, int message,
                                 LockMap* last_lock = nullptr);

}  // namespace corvane::rinex
