// Building RTCM 3 frames and MSM4/MSM5 payloads bit by bit for the decoder tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rinex/rtcm_frame.h"

namespace corvane::rinex::test {

// Packs fields most significant bit first with no alignment between them. After put(0xABC, 12) the
// bytes are AB C0, and the next field starts in the low half of the second byte. Unused bits of
// the last byte stay zero.
class BitWriter {
 public:
  void put(std::uint64_t v, unsigned bits) {
    for (unsigned k = bits; k-- > 0;) {
      if (pos_ % 8 == 0) bytes_.push_back(0);
      if ((v >> k) & 1u) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (pos_ % 8));
      ++pos_;
    }
  }
  // Two's complement cut to the field width: -5 in 7 bits is 128 - 5 = 123. The width must stay
  // below 64 because of the shift.
  void put_signed(std::int64_t v, unsigned bits) {
    put(static_cast<std::uint64_t>(v) & ((std::uint64_t{1} << bits) - 1), bits);
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// One satellite and signal pair in raw field units. A fine_pr of -16384, the lowest 15-bit value,
// marks an invalid code range, and a cnr of 0 means no strength.
struct MsmCell {
  int sig = 2;
  std::int64_t fine_pr = 0, fine_cp = 0;
  int lock = 0;
  bool half = false;
  int cnr = 40;
};
// The rough range is whole + frac / 1024 milliseconds, so 70 and 512 mean 70.5 ms. A whole of 255
// marks it invalid.
struct MsmSat {
  int prn = 1;
  std::uint32_t whole = 70, frac = 512;
  std::vector<MsmCell> cells;
};

// Takes the satellites by value because it sorts them: the masks carry no order of their own, so
// the data must follow in ascending satellite and signal number. The layout is MSM5 for numbers
// ending in 5 and MSM4 for others.
inline std::vector<std::uint8_t> msm_payload(int msg, std::uint32_t epoch_ms, bool multiple,
                                             std::vector<MsmSat> sats) {
  const bool msm5 = msg % 10 == 5;
  std::sort(sats.begin(), sats.end(), [](auto& a, auto& b) { return a.prn < b.prn; });
  std::vector<int> sigs;
  for (auto& s : sats) {
    std::sort(s.cells.begin(), s.cells.end(), [](auto& a, auto& b) { return a.sig < b.sig; });
    for (auto& c : s.cells)
      if (std::find(sigs.begin(), sigs.end(), c.sig) == sigs.end()) sigs.push_back(c.sig);
  }
  std::sort(sigs.begin(), sigs.end());
  BitWriter w;
  w.put(static_cast<std::uint64_t>(msg), 12);
  w.put(0, 12);
  w.put(epoch_ms, 30);
  w.put(multiple ? 1 : 0, 1);
  w.put(0, 18);
  std::uint64_t sat_mask = 0;
  // Number 1 is the top bit, so satellite 5 sets bit 59. Valid numbers are 1 to 64.
  for (auto& s : sats) sat_mask |= std::uint64_t{1} << (64 - s.prn);
  w.put(sat_mask, 64);
  std::uint32_t sig_mask = 0;
  for (int g : sigs) sig_mask |= 1u << (32 - g);
  w.put(sig_mask, 32);
  // Points into sats, which must not change from here on. Cells are gathered satellite by
  // satellite, in the order of their mask bits.
  std::vector<const MsmCell*> cells;
  for (auto& s : sats)
    for (int g : sigs) {
      auto it = std::find_if(s.cells.begin(), s.cells.end(), [&](auto& c) { return c.sig == g; });
      w.put(it != s.cells.end() ? 1 : 0, 1);
      if (it != s.cells.end()) cells.push_back(&*it);
    }
  // Values are grouped by field, not by satellite: first one field for all satellites, then the
  // next.
  for (auto& s : sats) w.put(s.whole, 8);
  if (msm5)
    for (std::size_t k = 0; k < sats.size(); ++k) w.put(0, 4);
  for (auto& s : sats) w.put(s.frac, 10);
  if (msm5)
    for (std::size_t k = 0; k < sats.size(); ++k) w.put(0x1234, 14);
  for (auto* c : cells) w.put_signed(c->fine_pr, 15);
  for (auto* c : cells) w.put_signed(c->fine_cp, 22);
  for (auto* c : cells) w.put(static_cast<std::uint64_t>(c->lock), 4);
  for (auto* c : cells) w.put(c->half ? 1 : 0, 1);
  for (auto* c : cells) w.put(static_cast<std::uint64_t>(c->cnr), 6);
  if (msm5)
    for (std::size_t k = 0; k < cells.size(); ++k) w.put(0x2AAA, 15);
  return w.bytes();
}

// Preamble, a 10-bit length, the payload and a 24-bit checksum over everything before it, high
// byte first. A 3-byte payload makes a 9-byte frame; payloads must not exceed 1023 bytes.
inline std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f = {0xD3, static_cast<std::uint8_t>((payload.size() >> 8) & 0x03),
                                 static_cast<std::uint8_t>(payload.size() & 0xFF)};
  f.insert(f.end(), payload.begin(), payload.end());
  const std::uint32_t crc = crc24q(f);
  f.push_back(static_cast<std::uint8_t>(crc >> 16));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc));
  return f;
}

inline void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace corvane::rinex::test
