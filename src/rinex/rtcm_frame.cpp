/*
 * Finds RTCM 3 frames in a byte buffer and reads bit fields from their payloads. The frame reader
 * tests preamble, length and CRC at its position and hands out spans into the caller's buffer
 * rather than copies. The bit reader keeps a position of its own and serves here to read the
 * message number that opens a payload.
 */
#include "rinex/rtcm_frame.h"

#include <algorithm>
#include <array>

namespace corvane::rinex {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b << 16;
    for (int k = 0; k < 8; ++k) {
      crc <<= 1;
      if (crc & 0x1000000u) crc ^= 0x1864CFBu;
    }
    t[b] = crc & 0xFFFFFFu;
  }
  return t;
}
constexpr auto CRC_TABLE = make_crc_table();

}  // namespace

std::uint32_t crc24q(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) crc = ((crc << 8) & 0xFFFFFFu) ^ CRC_TABLE[((crc >> 16) ^ b) & 0xFF];
  return crc;
}

bool RtcmFrameReader::next(RtcmFrame& out) noexcept {
  const std::size_t size = bytes_.size();
  // Seven bytes is the shortest frame accepted: three of header, one of payload, three of CRC.
  while (pos_ + 6 < size) {
    if (bytes_[pos_] != 0xD3) {
      ++pos_;
      continue;
    }
    const std::size_t len =
        (static_cast<std::size_t>(bytes_[pos_ + 1] & 0x03) << 8) | bytes_[pos_ + 2];
    if (len == 0 || pos_ + 3 + len + 3 > size) {
      // Step one byte, not the claimed length: this 0xD3 may be ordinary data, with a real frame
      // starting inside the span it claims.
      ++pos_;
      continue;
    }
    const auto body = bytes_.subspan(pos_, 3 + len);
    const std::size_t c = pos_ + 3 + len;
    const std::uint32_t want = (static_cast<std::uint32_t>(bytes_[c]) << 16) |
                               (static_cast<std::uint32_t>(bytes_[c + 1]) << 8) | bytes_[c + 2];
    if (crc24q(body) != want) {
      ++pos_;
      continue;
    }
    out.payload = bytes_.subspan(pos_ + 3, len);
    BitReader br(out.payload);
    out.message = static_cast<int>(br.u(12));
    pos_ = c + 3;
    return true;
  }
  pos_ = size;
  return false;
}

std::vector<RtcmFrame> iter_frames(std::span<const std::uint8_t> bytes) {
  std::vector<RtcmFrame> out;
  RtcmFrameReader r(bytes);
  RtcmFrame f;
  while (r.next(f)) out.push_back(f);
  return out;
}

std::uint64_t BitReader::u(unsigned bits) noexcept {
  std::uint64_t v = 0;
  const std::size_t total = bytes_.size() * 8;
  if (bits > 64 || pos_ + bits > total) {
    overrun_ = true;
    // Moving on even when failing leaves the position past the end, so later fields fail too
    // instead of reading misaligned bits.
    pos_ += bits;
    return 0;
  }
  for (unsigned k = 0; k < bits;) {
    const std::size_t byte = pos_ >> 3;
    const unsigned off = static_cast<unsigned>(pos_ & 7);
    const unsigned take = std::min(8u - off, bits - k);
    // Takes what is left of the current byte: 12 bits from offset 6 come as 2, 8 and 2.
    const unsigned chunk = (bytes_[byte] >> (8 - off - take)) & ((1u << take) - 1u);
    v = (v << take) | chunk;
    k += take;
    pos_ += take;
  }
  return v;
}

std::int64_t BitReader::s(unsigned bits) noexcept {
  const std::uint64_t v = u(bits);
  if (bits == 0 || bits >= 64) return static_cast<std::int64_t>(v);
  // A set top bit means negative: 15 bits holding 16384 give 16384 - 32768 = -16384.
  if (v & (std::uint64_t{1} << (bits - 1)))
    return static_cast<std::int64_t>(v) - (std::int64_t{1} << bits);
  return static_cast<std::int64_t>(v);
}

}  // namespace corvane::rinex
