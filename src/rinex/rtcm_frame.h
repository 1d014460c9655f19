// RTCM 3 framing: preamble 0xD3, a 10-bit payload length, the payload and a CRC-24Q over all of
// it; plus the most-significant-bit-first field reader used to decode payloads.
//
// Bytes that are not part of a frame with a matching CRC are passed over one at a time, so a
// corrupted byte costs only the frame it hits and reading resynchronises on the next preamble.
// Never throws; reading a bit field past the end of a payload gives 0 and marks the reader.
// A reader over one buffer is used by one thread at a time; the buffer must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::rinex {

// CRC-24Q (polynomial 0x1864CFB, initial value 0) of a byte block.
std::uint32_t crc24q(std::span<const std::uint8_t> bytes) noexcept;

struct RtcmFrame {
  int message = 0;                        // first 12 bits of the payload
  std::span<const std::uint8_t> payload;  // points into the reader's buffer
};

class RtcmFrameReader {
 public:
  explicit RtcmFrameReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // The next frame whose CRC checks; false at the end of the buffer.
  bool next(RtcmFrame& out) noexcept;
  // Bytes consumed so far (for progress).
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Every valid frame of a buffer, in order.
std::vector<RtcmFrame> iter_frames(std::span<const std::uint8_t> bytes);

// Unsigned and two's-complement signed fields of up to 64 bits, most significant bit first.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes, std::size_t bit_pos = 0)
      : bytes_(bytes), pos_(bit_pos) {}
  std::uint64_t u(unsigned bits) noexcept;
  std::int64_t s(unsigned bits) noexcept;
  void skip(std::size_t bits) noexcept { pos_ += bits; }
  std::size_t position() const { return pos_; }
  std::size_t bits_left() const {
    const std::size_t total = bytes_.size() * 8;
    return pos_ < total ? total - pos_ : 0;
  }
  // True once a field ran past the end.
  bool overrun() const { return overrun_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

}  // namespace corvane::rinex
