// Text helpers for 8-bit input files and locale-free numbers.
//
// - utf8_replace_invalid: keeps valid UTF-8 and turns every byte that cannot be decoded into
//   U+FFFD (one replacement per maximal invalid subsequence, the usual decoder practice), for
//   text that is shown or written as UTF-8.
// - utf16_as_utf8: text some editors save as UTF-16 (with a byte-order mark, or little-endian
//   ASCII without one) turned into UTF-8; any other bytes returned unchanged.
// - split_lines / LineReader: lines ended by CR LF, LF or CR, without their ends.
// - parse_double / parse_int: locale-free, surrounding blanks allowed, absent for anything else.
// - format_fixed: a point decimal and no grouping, whatever the user's locale.
// Nothing here throws for bad bytes or numbers. Pure functions are safe from any thread; a
// LineReader belongs to one thread.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

bool is_valid_utf8(std::string_view bytes);
std::string utf8_replace_invalid(std::string_view bytes);
std::string utf16_as_utf8(std::string bytes);
// Appends one code point as UTF-8; a surrogate or anything past U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// `s` without leading and trailing blanks (space, tab, CR, LF, form feed, vertical tab).
std::string_view trim(std::string_view s);

// ASCII letters folded to lower / upper case; other bytes unchanged (file names, RINEX labels).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Lines of a text; a final line without an end counts, an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// Reads lines from a stream of bytes with any mix of CR LF, LF and CR ends, reusing the caller's
// string. The bytes are passed on as read (no decoding).
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}
  // The next line without its end; false at the end of the stream.
  bool next(std::string& line);
  // 1-based number of the line last returned.
  std::size_t line_number() const { return line_number_; }

 private:
  std::istream& in_;
  std::size_t line_number_ = 0;
};

// Accepts an optional sign, digits with a point, an exponent with E, e, D or d (the Fortran form
// of GNSS files), "nan"/"inf"; surrounding blanks are ignored.
std::optional<double> parse_double(std::string_view text);
std::optional<long long> parse_int(std::string_view text);

// `value` with `decimals` digits after the point.
std::string format_fixed(double value, int decimals);

}  // namespace corvane::core
