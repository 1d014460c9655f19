/*
 * Renders catalogue texts by splitting them into literal pieces and fields and formatting each
 * field's parameter. substitute parses the whole text and checks that every field has its
 * parameter before it renders anything, so it never returns a half-filled text. format_value
 * parses the code into a FormatCode and sends the value by its kind to the text, integer or real
 * formatter; integers and booleans go to the real one when the type asks for it. The formatters
 * keep sign and prefix apart from the digits and finish in pad, which applies the width.
 */
#include "i18n/placeholders.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/text.h"

namespace corvane::i18n {

namespace {

struct FormatCode {
  std::string fill = " ";
  char align = 0;  // '<', '>', '^', '=' or 0 (the kind's default)
  char sign = 0;   // '+', '-', ' ' or 0
  bool z = false;
  bool alt = false;
  bool zero = false;
  std::size_t width = 0;
  char grouping = 0;  // ',' or '_' or 0
  std::optional<int> precision;
  char type = 0;
};

[[noreturn]] void bad_format(std::string_view code, std::string_view why) {
  throw std::invalid_argument("format code '" + std::string(code) + "': " + std::string(why));
}

// Counts code points by skipping continuation bytes (10xxxxxx), so a two-byte "ğ" takes one place
// of the width.
std::size_t utf8_length(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Byte length of the first character, read from its lead byte. A stray continuation byte counts as
// one, so a walk always advances, and min keeps a sequence cut off at the end inside the string.
std::size_t utf8_first_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xE  ? 3
                  : (c >> 3) == 0x1E ? 4
                                     : 1;
  return std::min(n, s.size());
}

bool is_align(char c) {
  return c == '<' || c == '>' || c == '^' || c == '=';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the code strictly left to right, consuming each optional part at i only when it is
// present; whatever remains after the type is an error. "*>+08.2f" yields fill '*', align '>',
// sign '+', zero, width 8, precision 2 and type 'f'.
FormatCode parse_format_code(std::string_view s) {
  FormatCode sp;
  std::size_t i = 0;
  const std::size_t first = utf8_first_len(s);
  // Fill plus alignment is tried first so that an alignment character can itself be the fill:
  // "<<8" fills with '<', while "<8" has only an alignment.
  if (first > 0 && s.size() > first && is_align(s[first])) {
    sp.fill = std::string(s.substr(0, first));
    sp.align = s[first];
    i = first + 1;
  } else if (!s.empty() && is_align(s[0])) {
    sp.align = s[0];
    i = 1;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) sp.sign = s[i++];
  if (i < s.size() && s[i] == 'z') sp.z = true, ++i;
  if (i < s.size() && s[i] == '#') sp.alt = true, ++i;
  if (i < s.size() && s[i] == '0') sp.zero = true, ++i;
  // Returns false and leaves `out` untouched when there is no digit, which is fine for the width
  // but an error after a point. The cap of 100000 bounds the padding and the buffers sized from
  // the precision.
  const auto read_number = [&](std::size_t& out) {
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, out);
    if (ec != std::errc() || out > 100000) bad_format(s, "number too large");
    return true;
  };
  read_number(sp.width);
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) sp.grouping = s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t prec = 0;
    if (!read_number(prec)) bad_format(s, "precision without digits");
    sp.precision = static_cast<int>(prec);
  }
  if (i < s.size()) {
    const std::string_view types = "sdboxXcneEfFgG%";
    if (types.find(s[i]) == std::string_view::npos) bad_format(s, "unknown type");
    sp.type = s[i++];
  }
  if (i != s.size()) bad_format(s, "unexpected characters");
  return sp;
}

// Pads `body` (sign and prefix given apart so that '=' can pad between them and the digits).
std::string pad(const FormatCode& sp, char default_align, const std::string& sign_prefix,
                const std::string& body) {
  char align = sp.align;
  std::string fill = sp.fill;
  // With the zero flag and no alignment, numbers pad after the sign (-5 with "05" gives -0005),
  // while a text, left-aligned by default, gets its zeros on the right.
  if (sp.zero && align == 0) {
    fill = "0";
    align = default_align == '<' ? '<' : '=';
  }
  if (align == 0) align = default_align;
  const std::size_t len = utf8_length(sign_prefix) + utf8_length(body);
  if (len >= sp.width) return sign_prefix + body;
  const std::size_t n = sp.width - len;
  auto rep = [&](std::size_t k) {
    std::string r;
    for (std::size_t j = 0; j < k; ++j) r += fill;
    return r;
  };
  switch (align) {
    case '<':
      return sign_prefix + body + rep(n);
    case '^':
      return rep(n / 2) + sign_prefix + body + rep(n - n / 2);
    case '=':
      return sign_prefix + rep(n) + body;
    default:
      return rep(n) + sign_prefix + body;
  }
}

// Counts groups from the right end: "1234567" by 3 has 6 and 3 digits left at j = 1 and j = 4,
// giving "1,234,567".
std::string group_digits(const std::string& digits, char sep, std::size_t every) {
  if (sep == 0 || digits.size() <= every) return digits;
  std::string out;
  for (std::size_t j = 0; j < digits.size(); ++j) {
    if (j > 0 && (digits.size() - j) % every == 0) out += sep;
    out += digits[j];
  }
  return out;
}

std::string sign_text(const FormatCode& sp, bool negative) {
  if (negative) return "-";
  if (sp.sign == '+') return "+";
  if (sp.sign == ' ') return " ";
  return "";
}

std::string format_text(const std::string& v, const FormatCode& sp, std::string_view code) {
  if (sp.type != 0 && sp.type != 's') bad_format(code, "not valid for a text");
  if (sp.sign || sp.alt || sp.grouping || sp.z) bad_format(code, "not valid for a text");
  if (sp.align == '=') bad_format(code, "'=' alignment not valid for a text");
  std::string body = v;
  if (sp.precision) {
    std::size_t count = 0, pos = 0;
    while (pos < body.size() && count < static_cast<std::size_t>(*sp.precision)) {
      pos += utf8_first_len(std::string_view(body).substr(pos));
      ++count;
    }
    body.resize(pos);
  }
  return pad(sp, '<', "", body);
}

std::string format_integer(std::uint64_t magnitude, bool negative, const FormatCode& sp,
                           std::string_view code) {
  if (sp.precision) bad_format(code, "precision not allowed for an integer");
  if (sp.type == 'c') {
    if (sp.sign || sp.alt || sp.grouping) bad_format(code, "not valid with 'c'");
    if (negative || magnitude > 0x10FFFF) bad_format(code, "code point out of range");
    std::string body;
    core::append_utf8(body, static_cast<char32_t>(magnitude));
    return pad(sp, '>', "", body);
  }
  int base = 10;
  std::string prefix;
  std::size_t every = 3;
  switch (sp.type) {
    case 'b':
      base = 2, prefix = "0b", every = 4;
      break;
    case 'o':
      base = 8, prefix = "0o", every = 4;
      break;
    case 'x':
      base = 16, prefix = "0x", every = 4;
      break;
    case 'X':
      base = 16, prefix = "0X", every = 4;
      break;
    default:
      break;
  }
  if (sp.grouping == ',' && base != 10) bad_format(code, "',' only with decimal");
  if (sp.grouping && sp.type == 'n') bad_format(code, "grouping not allowed with 'n'");
  char buf[80];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), magnitude, base);
  std::string digits(buf, end);
  if (sp.type == 'X') std::transform(digits.begin(), digits.end(), digits.begin(), ::toupper);
  digits = group_digits(digits, sp.grouping, every);
  // The prefix goes with the sign so that zero padding falls behind it: 255 with "#06x" gives
  // 0x00ff.
  return pad(sp, '>', sign_text(sp, negative) + (sp.alt ? prefix : ""), digits);
}

// Decimal significand digits and the decimal point position (value = 0.D × 10^decpt) of `x`
// (finite, non-negative); `significant` digits, or the shortest round-trip digits when absent.
std::pair<std::string, int> decimal_digits(double x, std::optional<int> significant) {
  // Scientific form has one digit before the point, so `significant` digits mean a precision one
  // lower. The 64 spare characters hold the point, the exponent and the shortest digits.
  std::string buf(64 + (significant ? static_cast<std::size_t>(*significant) : 0), '\0');
  auto res = significant ? std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                         std::chars_format::scientific, *significant - 1)
                         : std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                         std::chars_format::scientific);
  std::string s(buf.data(), res.ptr);
  const auto e = s.find('e');
  std::string digits;
  for (std::size_t j = 0; j < e; ++j)
    if (s[j] != '.') digits += s[j];
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped, while a '-' is left for it to read. 1234.5
  // arrives as "1.2345e+03" and leaves as digits "12345" with the point at 4.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  return {digits, exp + 1};
}

// Places the point by decpt: "5" at -2 gives 0.005, "12" at 4 gives 1200 and "12345" at 2 gives
// 12.345. A whole number gets no point here; callers add one where they want it.
std::string layout_fixed(std::string d, int decpt) {
  const int n = static_cast<int>(d.size());
  if (decpt <= 0) return "0." + std::string(static_cast<std::size_t>(-decpt), '0') + d;
  if (decpt >= n) return d + std::string(static_cast<std::size_t>(decpt - n), '0');
  return d.substr(0, static_cast<std::size_t>(decpt)) + "." +
         d.substr(static_cast<std::size_t>(decpt));
}

// The exponent is decpt - 1 because this form has one digit before the point. It is written with
// its sign and at least two digits, so "12345" at 4 gives 1.2345e+03.
std::string layout_exp(const std::string& d, int decpt, bool force_dot) {
  std::string out(1, d[0]);
  if (d.size() > 1 || force_dot) out += ".";
  out += d.substr(1);
  const int exp = decpt - 1;
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), std::abs(exp));
  std::string e(buf, end);
  if (e.size() < 2) e = "0" + e;
  return out + "e" + (exp < 0 ? "-" : "+") + e;
}

void strip_zeros(std::string& d) {
  while (d.size() > 1 && d.back() == '0') d.pop_back();
}

std::string format_real(double v, const FormatCode& sp, std::string_view code) {
  if (sp.type == 's' || sp.type == 'c' || sp.type == 'd' || sp.type == 'b' || sp.type == 'o' ||
      sp.type == 'x' || sp.type == 'X')
    bad_format(code, "not valid for a real number");
  const bool upper = sp.type == 'E' || sp.type == 'F' || sp.type == 'G';
  bool negative = std::signbit(v) && !std::isnan(v);
  const double x = std::fabs(v);
  std::string body;
  if (std::isnan(x) || std::isinf(x)) {
    body = std::isnan(x) ? "nan" : "inf";
    if (sp.type == '%') body += "%";
  } else {
    switch (sp.type) {
      case 'f':
      case 'F':
      case '%': {
        const double y = sp.type == '%' ? x * 100.0 : x;
        const int prec = sp.precision.value_or(6);
        // The largest double has 309 digits before the point, so 400 plus the precision leaves
        // room for every value.
        std::string buf(400 + static_cast<std::size_t>(prec), '\0');
        auto r =
            std::to_chars(buf.data(), buf.data() + buf.size(), y, std::chars_format::fixed, prec);
        body.assign(buf.data(), r.ptr);
        if (sp.alt && prec == 0) body += ".";
        if (sp.type == '%') body += "%";
        break;
      }
      case 'e':
      case 'E': {
        const int prec = sp.precision.value_or(6);
        auto [d, decpt] = decimal_digits(x, prec + 1);
        if (x == 0.0) decpt = 1;
        body = layout_exp(d, decpt, sp.alt);
        break;
      }
      case 'g':
      case 'G':
      case 'n': {
        const int p = std::max(1, sp.precision.value_or(6));
        auto [d, decpt] = decimal_digits(x, p);
        if (x == 0.0) decpt = 1;
        if (!sp.alt) strip_zeros(d);
        // The choice uses the digits after rounding: 999999.5 at 6 digits becomes 1.00000e+06, its
        // point at 7 exceeds 6, and the result is 1e+06. At the small end 0.0001 has its point at
        // -3 and stays fixed, while 0.00001, at -4, becomes 1e-05.
        if (decpt <= -4 || decpt > p) {
          body = layout_exp(d, decpt, sp.alt);
        } else {
          body = layout_fixed(d, decpt);
          if (sp.alt && body.find('.') == std::string::npos) body += ".";
        }
        break;
      }
      default: {
        // No type: the shortest round-trip form (as Python's str), or 'g'-like with a precision,
        // always with a digit after the point in fixed notation.
        auto [d, decpt] = decimal_digits(
            x, sp.precision ? std::optional(std::max(1, *sp.precision)) : std::nullopt);
        if (x == 0.0) decpt = 1;
        strip_zeros(d);
        // With a precision the limit is one lower than for 'g', leaving room for the digit after
        // the point: at 3, 123.0 becomes 1.23e+02 and 12.3 stays. Without one, 1e15 (point at 16)
        // is written out in full and 1e16 becomes 1e+16.
        const bool use_exp = sp.precision ? (decpt <= -4 || decpt > std::max(1, *sp.precision) - 1)
                                          : (decpt <= -4 || decpt > 16);
        if (use_exp) {
          body = layout_exp(d, decpt, false);
        } else {
          body = layout_fixed(d, decpt);
          if (body.find('.') == std::string::npos) body += ".0";
        }
        break;
      }
    }
    // 'z' looks at the rounded digits, not the value: -0.001 with "z.2f" has the body 0.00 and
    // loses its minus.
    if (sp.z && negative &&
        std::all_of(body.begin(), body.end(), [](char c) { return !is_digit(c) || c == '0'; }))
      negative = false;
  }
  if (upper) std::transform(body.begin(), body.end(), body.begin(), ::toupper);
  if (sp.grouping) {
    // Only the digits before the point are grouped; "inf" and "nan" have none and pass unchanged.
    std::size_t int_end = 0;
    while (int_end < body.size() && is_digit(body[int_end])) ++int_end;
    body = group_digits(body.substr(0, int_end), sp.grouping, 3) + body.substr(int_end);
  }
  return pad(sp, '>', sign_text(sp, negative), body);
}

// One replacement field "name", "name:code" or "name!conv:code" split apart.
struct Field {
  std::string_view name;
  std::string_view code;
};

// A leading digit would make the field positional, and '.', '[' and '!' are not accepted, which is
// how attribute, index and conversion fields are turned away. Bytes from 0x80 up pass, so names
// may hold Turkish letters.
bool valid_name(std::string_view name) {
  if (name.empty() || is_digit(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (static_cast<unsigned char>(c) >= 0x80);
  });
}

// Splits `text` into literal pieces and fields; nullopt when it is malformed or has a field that
// is not a plain name (positional, attribute or index fields, conversions, nested format codes).
struct Piece {
  std::string literal;
  std::optional<Field> field;
};

// Each piece is the literal before a field together with that field; the last one carries the
// tail, possibly empty, and no field. "a {x} b" gives "a " with field x, then " b" alone.
std::optional<std::vector<Piece>> parse_text(std::string_view text) {
  std::vector<Piece> pieces;
  std::string lit;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        lit += '}';
        ++i;
        continue;
      }
      return std::nullopt;
    }
    if (c != '{') {
      lit += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      lit += '{';
      ++i;
      continue;
    }
    // The field ends at the first '}', so a nested "{n:{w}}" yields the inner part "n:{w" and is
    // refused by the brace test below.
    const auto close = text.find('}', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = text.substr(i + 1, close - i - 1);
    if (inner.find('{') != std::string_view::npos) return std::nullopt;
    const auto colon = inner.find(':');
    Field f{inner.substr(0, colon),
            colon == std::string_view::npos ? std::string_view{} : inner.substr(colon + 1)};
    if (!valid_name(f.name)) return std::nullopt;
    pieces.push_back({std::move(lit), f});
    lit.clear();
    i = close;
  }
  pieces.push_back({std::move(lit), std::nullopt});
  return pieces;
}

}  // namespace

std::string format_value(const Arg& value, std::string_view code) {
  const FormatCode sp = parse_format_code(code);
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return format_text(v, sp, code);
        } else if constexpr (std::is_same_v<T, bool>) {
          // Only an empty code gives the words; any other accepted code treats the boolean as 1 or
          // 0, so true with "3" gives 1 after two spaces.
          if (code.empty()) return v ? "True" : "False";
          if (sp.type == 's') bad_format(code, "not valid for a boolean");
          if (sp.type == 0 || std::string_view("dboxXcn").find(sp.type) != std::string_view::npos)
            return format_integer(v ? 1 : 0, false, sp, code);
          return format_real(v ? 1.0 : 0.0, sp, code);
        } else if constexpr (std::is_same_v<T, double>) {
          return format_real(v, sp, code);
        } else {
          if (sp.type == 's') bad_format(code, "not valid for an integer");
          if (sp.type == 0 || std::string_view("dboxXcn").find(sp.type) != std::string_view::npos) {
            if constexpr (std::is_same_v<T, std::int64_t>) {
              // Negating in unsigned arithmetic gives the lowest int64 its magnitude 2^63, where
              // -v would overflow.
              const bool neg = v < 0;
              const std::uint64_t mag = neg ? std::uint64_t{0} - static_cast<std::uint64_t>(v)
                                            : static_cast<std::uint64_t>(v);
              return format_integer(mag, neg, sp, code);
            } else {
              return format_integer(v, false, sp, code);
            }
          }
          // Types such as 'f' and '%' go through double, so integers beyond 2^53 may lose their
          // last digits.
          return format_real(static_cast<double>(v), sp, code);
        }
      },
      value.value());
}

std::string substitute(std::string_view text, const Params& params) {
  // Without parameters nothing is parsed, so "{{" stays doubled here.
  if (params.empty()) return std::string(text);
  const auto pieces = parse_text(text);
  if (!pieces) return std::string(text);
  auto find = [&](std::string_view name) -> const Arg* {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  };
  // A placeholder without its parameter leaves the whole text as written.
  for (const auto& p : *pieces)
    if (p.field && !find(p.field->name)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (const auto& p : *pieces) {
    out += p.literal;
    if (p.field) out += format_value(*find(p.field->name), p.field->code);
  }
  return out;
}

}  // namespace corvane::i18n
