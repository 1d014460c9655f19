/*
 * Reads an RPOS file into header, fixed-size records and leftover bytes, and writes the same three
 * parts back in that order. Records are copied as raw memory, so the struct layout has to equal
 * the file layout. In memory their numbers are in the host's byte order; both directions share one
 * conversion, which does nothing on little-endian hosts.
 */
#include "lidar/rpos.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

#include "core/atomic_file.h"
#include "core/error.h"
#include "lidar/lidar_error.h"

namespace corvane::lidar {

namespace fs = std::filesystem;

// A field moved or padded differently would silently shift all values read, so the build stops
// instead.
static_assert(offsetof(RposRecord, week) == 6 && offsetof(RposRecord, sow) == 8 &&
                  offsetof(RposRecord, qz) == 88 && offsetof(RposRecord, rest) == 96,
              "RposRecord field offsets must match the file layout");

namespace {

template <typename T>
void swap_bytes(T& v) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  // Swaps the ends inwards: bytes 1 2 3 4 become 4 3 2 1. Doing it twice restores the value, so
  // one function serves reading and writing.
  for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
  std::memcpy(&v, b, sizeof(T));
}

// The file is little-endian; on a big-endian host the numeric fields are turned around.
void to_from_little_endian(std::vector<RposRecord>& recs) {
  if constexpr (std::endian::native != std::endian::little) {
    for (auto& r : recs) {
      swap_bytes(r.week);
      for (double* d : {&r.sow, &r.lat, &r.lon, &r.h, &r.n, &r.e, &r.d, &r.qw, &r.qx, &r.qy, &r.qz})
        swap_bytes(*d);
    }
  }
}

}  // namespace

bool RposRecord::valid() const {
  // A latitude within 1e-6 of zero counts as not filled in, on either side of the equator thanks
  // to abs. A NaN latitude fails the comparison and is invalid too.
  return std::abs(lat) > 1e-6 && std::isfinite(time());
}

RposFile read_rpos(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw LidarError("lidar.err_read", {{"path", path.string()}});
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec)
    throw LidarError("lidar.err_read_why", {{"path", path.string()}, {"error", ec.message()}});
  // The sizes are unsigned, so without this check the subtraction below would wrap to a huge
  // record count.
  if (size < RPOS_HEADER)
    throw LidarError("lidar.err_short_rpos", {{"file", path.filename().string()}});
  RposFile f;
  f.header.resize(RPOS_HEADER);
  // Whole records only: a file of RPOS_HEADER + 2 * RPOS_REC + 7 bytes gives 2 records and 7
  // trailing bytes.
  const std::size_t count = (size - RPOS_HEADER) / RPOS_REC;
  f.records.resize(count);
  f.trailing.resize(size - RPOS_HEADER - count * RPOS_REC);
  in.read(f.header.data(), static_cast<std::streamsize>(f.header.size()));
  in.read(reinterpret_cast<char*>(f.records.data()),
          static_cast<std::streamsize>(count * RPOS_REC));
  in.read(f.trailing.data(), static_cast<std::streamsize>(f.trailing.size()));
  // One check covers all three reads, because after a short read the stream stays failed and later
  // reads do nothing.
  if (!in) throw LidarError("lidar.err_read", {{"path", path.string()}});
  to_from_little_endian(f.records);
  return f;
}

void write_rpos(const fs::path& path, const std::string& header,
                const std::vector<RposRecord>& records, const std::string& trailing) {
  core::write_file_atomic(
      path,
      [&](std::ostream& out) {
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        if constexpr (std::endian::native != std::endian::little) {
          // Converts a copy, since the caller's records are const and must stay in host order.
          auto copy = records;
          to_from_little_endian(copy);
          out.write(reinterpret_cast<const char*>(copy.data()),
                    static_cast<std::streamsize>(copy.size() * RPOS_REC));
        } else {
          out.write(reinterpret_cast<const char*>(records.data()),
                    static_cast<std::streamsize>(records.size() * RPOS_REC));
        }
        out.write(trailing.data(), static_cast<std::streamsize>(trailing.size()));
      },
      core::Existing::Replace);
}

}  // namespace corvane::lidar
