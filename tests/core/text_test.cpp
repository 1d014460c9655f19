/*
 * Exercises the text helpers with byte-exact input and expected output: repair and conversion to
 * UTF-8, splitting into lines, and parsing and printing numbers. LineReader is checked against
 * split_lines, so the stream and in-memory versions must agree. Number handling also runs under a
 * foreign global locale, which is put back before the results are judged.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <locale>
#include <sstream>

namespace corvane::core {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Text, Utf8ReplaceInvalid) {
  struct Case {
    std::string in, out;
  };
  // A sequence cut short after a valid start gives one mark: E2 82 is the beginning of a
  // three-byte form. Bytes that can never go together give one mark each: after ED, A0 is not
  // allowed, so ED A0 80 gives three.
  const Case cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"U\xC3\xA7u\xC5\x9F_1", "U\xC3\xA7u\xC5\x9F_1"},      // "Uçuş_1" stays
      {"\xF0\x9F\x9B\xB0 drone", "\xF0\x9F\x9B\xB0 drone"},  // four-byte sequence stays
      {"U\xE7u\xFE_1", "U" + kFFFD + "u" + kFFFD + "_1"},    // ISO-8859-9 bytes
      {"\xC3", kFFFD},                                       // cut short at the end
      {"\xE2\x82x", kFFFD + "x"},                            // one mark per broken sequence
      {"\xC0\xAF", kFFFD + kFFFD},                           // overlong forms
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},               // surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},   // above U+10FFFF
      {"\x80\xBF", kFFFD + kFFFD},                           // lone continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_replace_invalid(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(utf8_replace_invalid(c.in)));
  }
}

TEST(Text, Utf16AsUtf8) {
  const auto wide = [](std::string_view bom, std::u16string_view text, bool little) {
    // Each unit is split by shifting, not by copying memory, so the bytes do not depend on the
    // host: the character 1 (0x0031) becomes 31 00 when little is true and 00 31 otherwise.
    std::string out(bom);
    for (char16_t c : text) {
      const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
      out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
  };
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {wide("\xFF\xFE", u"1\t2.5\r\n", true), "1\t2.5\r\n"},
      {wide("\xFE\xFF", u"1\t2.5\n", false), "1\t2.5\n"},
      {wide("", u"12\tabc\n", true), "12\tabc\n"},                              // no mark, ASCII
      {wide("\xFF\xFE", u"ş°\U0001F600", true), "ş°\U0001F600"},                // pair decoded
      {wide("\xFF\xFE", std::u16string(1, char16_t(0xD800)), true), "\uFFFD"},  // broken half
      {"plain text\n", "plain text\n"},                                         // unchanged
      {std::string("a\0b", 3), std::string("a\0b", 3)},                         // odd length
  };
  for (const auto& c : cases) EXPECT_EQ(core::utf16_as_utf8(c.bytes), c.expected);
}

TEST(Text, SplitLinesWithAnyEnds) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\r\nb\nc\rd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split_lines("a\n\nb\n"), (V{"a", "", "b"}));
  // The first \r ends the line a, and the \r\n after it ends an empty line.
  EXPECT_EQ(split_lines("a\r\r\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("\n"), (V{""}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, LineReaderMatchesSplitLines) {
  const std::string texts[] = {
      "a\r\nb\nc\rd", "a\n\nb\n", "a\r\r\nb",
      "\n",           "",         std::string(70000, 'x') + "\r\n" + std::string(5, 'y') + "\r"};
  // One text has a line of 70000 characters, longer than 64 KiB, and ends in a lone \r with
  // nothing after it.
  for (const auto& t : texts) {
    std::istringstream in(t);
    LineReader reader(in);
    std::string line;
    std::vector<std::string> got;
    while (reader.next(line)) got.push_back(line);
    const auto want = split_lines(t);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]);
    EXPECT_EQ(reader.line_number(), want.size());
  }
}

TEST(Text, ParseNumbers) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1.5", 1.5},         {"  -2.25 ", -2.25},    {"+3", 3.0},           {"1.0D+03", 1000.0},
      {"-.5d-1", -0.05},    {"6.02E23", 6.02e23},   {"1,5", std::nullopt}, {"", std::nullopt},
      {"  ", std::nullopt}, {"1.5x", std::nullopt}, {"+-1", std::nullopt}, {"--1", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_double(c.text), c.want) << c.text;
  // NaN equals nothing, itself included, so it cannot go in the table above.
  EXPECT_TRUE(std::isnan(*parse_double("nan")));
  EXPECT_EQ(parse_int(" 42 "), 42);
  EXPECT_EQ(parse_int("+7"), 7);
  EXPECT_EQ(parse_int("-7"), -7);
  EXPECT_EQ(parse_int("4.2"), std::nullopt);
  // Twenty digits exceed the 64-bit range, and overflow gives no value instead of a clamped one.
  EXPECT_EQ(parse_int("99999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_int("+-3"), std::nullopt);
}

TEST(Text, FormatFixedIgnoresLocale) {
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The locale owns the Comma facet and deletes it. Under this locale a stream would print
  // 1.234.567,12.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
  const std::string a = format_fixed(1234567.125, 2);
  const std::string b = format_fixed(-0.5, 0);
  const auto parsed = parse_double("1234.5");
  std::locale::global(previous);
  // 1234567.125 is exact in binary, so the tie goes to the even digit and gives 12. In the same
  // way -0.5 gives 0 with its sign kept, and 2.5 gives 2, a negative number of decimals counting
  // as none.
  EXPECT_EQ(a, "1234567.12");
  EXPECT_EQ(b, "-0");
  EXPECT_EQ(parsed, 1234.5);
  EXPECT_EQ(format_fixed(2.5, -1), "2");
}

}  // namespace
}  // namespace corvane::core
