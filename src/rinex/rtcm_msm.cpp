/*
 * Turns one MSM4 or MSM5 payload into metres, cycles and dB-Hz. decode_msm walks the bits strictly
 * in order: header, satellite and signal masks, cell mask, per-satellite rough ranges, then
 * per-cell fine fields. It checks lengths before filling its fixed arrays. A final pass over
 * satellites and signals joins rough and fine parts, names them through the signal tables and
 * appends them to the epoch. What outlives a call is the caller's lock map, so messages must be
 * decoded in time order for loss of lock to show.
 */
#include "rinex/rtcm_msm.h"

#include <array>

#include "core/constants.h"
#include "rinex/rtcm_frame.h"

namespace corvane::rinex {

namespace {

constexpr double LIGHT_MS = core::CLIGHT * 0.001;  // metres per light-millisecond
constexpr double P2_10 = 1.0 / 1024.0;
constexpr double P2_24 = 1.0 / 16777216.0;
constexpr double P2_29 = 1.0 / 536870912.0;

// Signal ID (1-32) -> RINEX code, per system; empty entries have no code.
constexpr std::array<std::string_view, 33> SIG_GPS = [] {
  // Slot 0 and unlisted IDs stay empty views, which decode_msm takes as "no code".
  std::array<std::string_view, 33> t{};
  t[2] = "1C";
  t[3] = "1P";
  t[4] = "1W";
  t[8] = "2C";
  t[9] = "2P";
  t[10] = "2W";
  t[15] = "2S";
  t[16] = "2L";
  t[17] = "2X";
  t[22] = "5I";
  t[23] = "5Q";
  t[24] = "5X";
  t[30] = "1S";
  t[31] = "1L";
  t[32] = "1X";
  return t;
}();
constexpr std::array<std::string_view, 33> SIG_GAL = [] {
  std::array<std::string_view, 33> t{};
  t[2] = "1C";
  t[3] = "1A";
  t[4] = "1B";
  t[5] = "1X";
  t[6] = "1Z";
  t[8] = "6C";
  t[9] = "6A";
  t[10] = "6B";
  t[11] = "6X";
  t[12] = "6Z";
  t[14] = "7I";
  t[15] = "7Q";
  t[16] = "7X";
  t[18] = "8I";
  t[19] = "8Q";
  t[20] = "8X";
  t[22] = "5I";
  t[23] = "5Q";
  t[24] = "5X";
  return t;
}();
constexpr std::array<std::string_view, 33> SIG_BDS = [] {
  std::array<std::string_view, 33> t{};
  t[2] = "2I";
  t[3] = "2Q";
  t[4] = "2X";
  t[8] = "6I";
  t[9] = "6Q";
  t[10] = "6X";
  t[14] = "7I";
  t[15] = "7Q";
  t[16] = "7X";
  return t;
}();

// Holds two PRN digits, enough because a mask position is at most 64; position 5 of GPS gives
// "G05".
SatId make_sat(char sys, int prn) {
  const char text[3] = {sys, static_cast<char>('0' + prn / 10), static_cast<char>('0' + prn % 10)};
  return SatId(std::string_view(text, 3));
}

// Needs a two-character signal; the caller rules out empty ones first, since sig[0] and sig[1] are
// read unchecked.
ObsCode make_code(char kind, std::string_view sig) {
  const char text[3] = {kind, sig[0], sig[1]};
  return ObsCode(std::string_view(text, 3));
}

}  // namespace

std::string_view kMsmSig(char system, int signal_id) {
  // Keeps the index inside the 33-entry tables.
  if (signal_id < 1 || signal_id > 32) return {};
  switch (system) {
    case 'G':
      return SIG_GPS[static_cast<std::size_t>(signal_id)];
    case 'E':
      return SIG_GAL[static_cast<std::size_t>(signal_id)];
    case 'C':
      return SIG_BDS[static_cast<std::size_t>(signal_id)];
    default:
      return {};
  }
}

char msm_system(int message) {
  if (message >= 1071 && message <= 1077) return 'G';
  if (message >= 1091 && message <= 1097) return 'E';
  if (message >= 1121 && message <= 1127) return 'C';
  return '\0';
}

std::optional<MsmObs> decode_msm(std::span<const std::uint8_t> payload, int message,
                                 LockMap* last_lock) {
  const char sys = msm_system(message);
  const int kind = message % 10;
  if (sys == '\0' || (kind != 4 && kind != 5)) return std::nullopt;
  const bool msm5 = kind == 5;

  BitReader br(payload);
  // The payload's own number must agree with the argument, because the argument selects the field
  // widths.
  if (static_cast<int>(br.u(12)) != message) return std::nullopt;
  br.skip(12);  // reference station ID
  const auto epoch_ms = br.u(30);
  const bool multiple = br.u(1) != 0;
  br.skip(18);
  const std::uint64_t sat_mask = br.u(64);
  const auto sig_mask = static_cast<std::uint32_t>(br.u(32));
  // The overrun mark is sticky, so one test covers all the header reads above.
  if (br.overrun() || epoch_ms >= 604800000u) return std::nullopt;

  std::array<int, 64> prns{};
  std::array<int, 32> sig_ids{};
  int nsat = 0, nsig = 0;
  // The highest bit is position 1, so the lists come out in ascending order, with the position
  // itself as PRN or signal ID.
  for (int k = 1; k <= 64; ++k)
    if (sat_mask & (std::uint64_t{1} << (64 - k))) prns[static_cast<std::size_t>(nsat++)] = k;
  for (int k = 1; k <= 32; ++k)
    if (sig_mask & (1u << (32 - k))) sig_ids[static_cast<std::size_t>(nsig++)] = k;
  // The standard limits the cell mask to 64 bits.
  if (nsat * nsig > 64) return std::nullopt;

  std::array<bool, 64> cell{};
  int ncell = 0;
  for (int k = 0; k < nsat * nsig; ++k) {
    cell[static_cast<std::size_t>(k)] = br.u(1) != 0;
    if (cell[static_cast<std::size_t>(k)]) ++ncell;
  }
  // Per satellite 8 + 10 bits, plus 4 + 14 skipped ones in MSM5; per cell 15 + 22 + 4 + 1 + 6 =
  // 48, plus 15 in MSM5 that are left unread at the end.
  const std::size_t sat_bits = static_cast<std::size_t>(nsat) * (msm5 ? 36 : 18);
  const std::size_t cell_bits = static_cast<std::size_t>(ncell) * (msm5 ? 63 : 48);
  if (br.overrun() || br.bits_left() < sat_bits + cell_bits) return std::nullopt;

  std::array<double, 64> rough{};
  std::array<bool, 64> sat_ok{};
  std::array<std::uint32_t, 64> whole{};
  // Fields are stored by column: one field for all satellites, then the next field. Merging these
  // loops would misread the payload.
  for (int s = 0; s < nsat; ++s)
    whole[static_cast<std::size_t>(s)] = static_cast<std::uint32_t>(br.u(8));
  if (msm5) br.skip(4 * static_cast<std::size_t>(nsat));
  for (int s = 0; s < nsat; ++s) {
    const auto frac = br.u(10);
    const auto w = whole[static_cast<std::size_t>(s)];
    sat_ok[static_cast<std::size_t>(s)] = w != 255 && w != 0;
    // Whole 75 and fraction 512 make 75.5 light-milliseconds, about 22,634 km.
    if (sat_ok[static_cast<std::size_t>(s)])
      rough[static_cast<std::size_t>(s)] = (w + static_cast<double>(frac) * P2_10) * LIGHT_MS;
  }
  if (msm5) br.skip(14 * static_cast<std::size_t>(nsat));

  std::array<std::int64_t, 64> fine_pr{}, fine_cp{};
  std::array<int, 64> lock{}, cnr{};
  std::array<bool, 64> half{};
  for (int c = 0; c < ncell; ++c) fine_pr[static_cast<std::size_t>(c)] = br.s(15);
  for (int c = 0; c < ncell; ++c) fine_cp[static_cast<std::size_t>(c)] = br.s(22);
  for (int c = 0; c < ncell; ++c) lock[static_cast<std::size_t>(c)] = static_cast<int>(br.u(4));
  for (int c = 0; c < ncell; ++c) half[static_cast<std::size_t>(c)] = br.u(1) != 0;
  for (int c = 0; c < ncell; ++c) cnr[static_cast<std::size_t>(c)] = static_cast<int>(br.u(6));
  if (br.overrun()) return std::nullopt;

  MsmObs out;
  out.system = sys;
  out.tow = static_cast<double>(epoch_ms) * 0.001 + (sys == 'C' ? core::BDT_GPST_OFFSET : 0.0);
  out.multiple = multiple;
  int idx = 0;
  for (int s = 0; s < nsat; ++s) {
    bool begun = false;
    const SatId sat = make_sat(sys, prns[static_cast<std::size_t>(s)]);
    for (int g = 0; g < nsig; ++g) {
      if (!cell[static_cast<std::size_t>(s * nsig + g)]) continue;
      // Fine fields exist for set cells alone, so the index must advance before any later skip.
      // With two signals and mask 1,0,1,1, the second satellite's first cell is number 2 in the
      // mask but index 1 here.
      const auto c = static_cast<std::size_t>(idx++);
      const std::string_view sig = kMsmSig(sys, sig_ids[static_cast<std::size_t>(g)]);
      if (sig.empty() || !sat_ok[static_cast<std::size_t>(s)]) continue;
      const double freq = core::carrier_frequency(sys, sig[0] - '0');
      if (freq == 0.0) continue;
      // Begins the satellite on its first value, so one without usable cells leaves no empty
      // entry.
      auto add = [&](char kind_letter, const ObsValue& v) {
        if (!begun) {
          out.obs.begin_sat(sat);
          begun = true;
        }
        out.obs.add(make_code(kind_letter, sig), v);
      };
      const double r = rough[static_cast<std::size_t>(s)];
      // The most negative 15-bit number marks an absent value; the phase test below does the same
      // with 22 bits.
      if (fine_pr[c] != -16384) add('C', ObsValue{r + fine_pr[c] * P2_24 * LIGHT_MS, 0, 0});
      if (cnr[c] != 0) add('S', ObsValue{static_cast<double>(cnr[c]), 0, 0});
      if (fine_cp[c] != -2097152) {
        const double cycles = (r + fine_cp[c] * P2_29 * LIGHT_MS) * freq / core::CLIGHT;
        // Sets bits 0 and 1 when the half-cycle flag is on.
        int lli = half[c] ? 3 : 0;
        if (last_lock) {
          const LockKey key{sat, ObsCode(sig)};
          auto it = last_lock->find(key);
          if (it != last_lock->end()) {
            // A falling indicator means tracking restarted: 9 followed by 2 sets bit 0. A first
            // sighting is just stored, and cells without phase leave the stored value alone.
            if (it->second > lock[c]) lli |= 1;
            it->second = lock[c];
          } else {
            last_lock->emplace(key, lock[c]);
          }
        }
        add('L', ObsValue{cycles, lli, 0});
      }
    }
  }
  return out;
}

}  // namespace corvane::rinex
