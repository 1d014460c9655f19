/*
 * Checks, repairs and converts 8-bit text, cuts it into lines and reads or writes numbers without
 * the locale. Validation and replacement share one UTF-8 checker, so they agree on what is valid,
 * and the UTF-16 conversion feeds its code points to append_utf8. The number parsers trim first,
 * then let std::from_chars work and require it to use up the whole text.
 */
#include "core/text.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace corvane::core {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid; `consumed`
// gets the length of the maximal invalid prefix (at least 1) in that case.
std::size_t valid_sequence(std::string_view s, std::size_t& consumed) {
  // The text must not be empty, since the first byte is read at once; both callers loop only while
  // bytes remain. The cast matters where char is signed: 0xC3 would otherwise be negative and pass
  // as ASCII.
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t c = b(0);
  consumed = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray continuation byte or a byte that starts no sequence: consumed stays 1.
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    const std::uint8_t x = b(i);
    const bool ok = i == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) return 0;
    // Grows only past bytes that fitted. E2 82 41 fails at 41 with consumed 2, so E2 82 becomes
    // one replacement and 41 is read again as a letter. ED A0 80 fails at its second byte with
    // consumed 1.
    consumed = i + 1;
  }
  return len;
}

}  // namespace

// Stops at the first bad sequence; an empty text is valid.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, consumed = 0;
  while (i < bytes.size()) {
    const std::size_t n = valid_sequence(bytes.substr(i), consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // Must come before the length is chosen, so that the replacement gets its own three-byte form.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The lead byte carries the top bits, each following byte six more: U+00E9 gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16_as_utf8(std::string bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  bool little = true;
  std::size_t start = 0;
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    start = 2;
  } else if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    start = 2;
    little = false;
  } else {
    // Without a mark: ASCII saved as UTF-16LE has a zero in every odd byte.
    if (bytes.size() < 4 || bytes.size() % 2 != 0) return bytes;
    // Each pair must be a nonzero byte followed by zero. One other character, such as U+0131
    // stored as 31 01, is enough to have the text returned unchanged.
    for (std::size_t i = 0; i < bytes.size(); i += 2)
      if (bytes[i] == '\0' || bytes[i + 1] != '\0') return bytes;
  }
  std::string out;
  out.reserve((bytes.size() - start) / 2);
  // The bound needs a full pair, so an odd last byte after a byte-order mark is dropped.
  for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
    unsigned cp = little ? byte(i) | (byte(i + 1) << 8) : (byte(i) << 8) | byte(i + 1);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate pair for a character outside the basic plane, or a broken half.
      const std::size_t j = i + 2;
      // Zero stands for no following unit; it lies outside the low surrogate range, so the test
      // below fails.
      const unsigned lo = j + 1 < bytes.size() ? (little ? byte(j) | (byte(j + 1) << 8)
                                                         : (byte(j) << 8) | byte(j + 1))
                                               : 0;
      if (cp <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each half gives ten bits: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600. Moving i
        // to the low half lets the loop step past both.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i = j;
      } else {
        // Only this unit is replaced; the one after it is decoded on its own.
        cp = 0xFFFD;
      }
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, consumed = 0;
  while (i < bytes.size()) {
    const std::size_t n = valid_sequence(bytes.substr(i), consumed);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // consumed is at least 1, so the loop advances on bad input too.
      i += consumed;
    }
  }
  return out;
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // Without this skip, CR LF would add an empty line. "a\r\n\nb" gives "a", "" and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool LineReader::next(std::string& line) {
  line.clear();
  // Reads the stream buffer directly, so the end-of-file state has to be set by hand below.
  std::streambuf* sb = in_.rdbuf();
  if (!sb) return false;
  using traits = std::char_traits<char>;
  for (;;) {
    const traits::int_type c = sb->sbumpc();
    if (traits::eq_int_type(c, traits::eof())) {
      in_.setstate(std::ios::eofbit);
      // Bytes before the end of the stream still form a line and are returned as one; the next
      // call then reports the end.
      if (line.empty()) return false;
      break;
    }
    const char ch = traits::to_char_type(c);
    if (ch == '\n') break;
    if (ch == '\r') {
      // Looks at the next byte without taking it, so a lone CR does not swallow the start of the
      // following line.
      if (traits::eq_int_type(sb->sgetc(), traits::to_int_type('\n'))) sb->sbumpc();
      break;
    }
    line.push_back(ch);
  }
  ++line_number_;
  return true;
}

std::optional<double> parse_double(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  // Declared out here because t may view it until from_chars has run.
  std::string buf;
  if (t.front() == '+') {
    t.remove_prefix(1);
    // from_chars accepts no plus but does accept a minus, so "+-5" would pass once the plus is
    // removed.
    if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  }
  // from_chars knows only E as the exponent letter: "1.5D+03" is copied as "1.5E+03" and gives
  // 1500.
  if (t.find_first_of("Dd") != std::string_view::npos) {
    buf.assign(t);
    for (char& c : buf)
      if (c == 'D' || c == 'd') c = 'E';
    t = buf;
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The end test refuses trailing text such as "12abc"; ec covers malformed and out-of-range
  // values.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

std::optional<long long> parse_int(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // "12.5" is refused because parsing stops at the point. Empty text and values too large for long
  // long fail through ec.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

std::string format_fixed(double value, int decimals) {
  // fmt throws on a negative precision, so such a count is treated as 0.
  return fmt::format("{:.{}f}", value, decimals < 0 ? 0 : decimals);
}

// Compares ranges instead of calling tolower, so the locale has no say and the bytes of multi-byte
// characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Returns a view into the caller's characters, so it is valid only as long as they are.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace corvane::core
