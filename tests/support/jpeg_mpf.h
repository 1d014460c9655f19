// Writes a multi-picture JPEG as drone cameras do: an APP2 "MPF" index right after the SOI and a
// second, smaller JPEG (the preview) after the main image's EOI. Big-endian index; the preview's
// offset counts from the index's TIFF header. Header-only, no test framework, so that benchmarks
// can write the same files.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::test {

inline std::string mpf_be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
inline std::string mpf_be16(unsigned v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// `jpeg` (a whole JPEG file) with `preview` (another) attached as its second picture.
inline std::string with_mpf_preview(const std::string& jpeg, const std::string& preview) {
  // TIFF header, an IFD of three entries (version, count, entry list), then two 16-byte entries.
  const std::uint32_t ifd = 8, entries_at = ifd + 2 + 3 * 12 + 4;
  const std::string tiff_head = "MM" + mpf_be16(42) + mpf_be32(ifd);
  const std::size_t seg_len = 2 + 4 + tiff_head.size() + 2 + 3 * 12 + 4 + 32;
  const std::size_t main_len = jpeg.size() + seg_len + 2;
  // SOI, marker, length and "MPF\0" come before the TIFF header.
  const auto preview_at = static_cast<std::uint32_t>(main_len - 10);
  std::string seg = "\xFF\xE2" + mpf_be16(static_cast<unsigned>(seg_len)) +
                    std::string("MPF\0", 4) + tiff_head + mpf_be16(3);
  seg += mpf_be16(0xB000) + mpf_be16(7) + mpf_be32(4) + "0100";
  seg += mpf_be16(0xB001) + mpf_be16(4) + mpf_be32(1) + mpf_be32(2);
  seg += mpf_be16(0xB002) + mpf_be16(7) + mpf_be32(32) + mpf_be32(entries_at);
  seg += mpf_be32(0);
  seg += mpf_be32(0x20030000) + mpf_be32(static_cast<std::uint32_t>(main_len)) + mpf_be32(0) +
         mpf_be32(0);
  seg += mpf_be32(0x00010001) + mpf_be32(static_cast<std::uint32_t>(preview.size())) +
         mpf_be32(preview_at) + mpf_be32(0);
  return jpeg.substr(0, 2) + seg + jpeg.substr(2) + preview;
}

}  // namespace corvane::test
