// Placeholder substitution and the Python-style format codes the texts may use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "i18n/placeholders.h"

namespace corvane::i18n {
namespace {

// Each row runs one value and one code through format_value. The rows cover rounding, sign,
// grouping, alternate forms, padding and the default text for each kind of value.
TEST(Placeholders, FormatValueFollowsPythonFormat) {
  struct Case {
    // The literal's type chooses the rules: with an empty code, 42 gives "42", 1.0 gives "1.0" and
    // true gives "True". Writing 3.0 where a row has 3 would test another path.
    Arg value;
    const char* format;
    const char* want;
  };
  // Neither value has digits, so these rows pin the sign and the letter case: "+" puts a sign
  // before nan, and "F" gives "-INF" in capitals.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Expected texts are what Python's format(value, code) gives.
  const std::vector<Case> cases = {
      {23.456, ".1f", "23.5"},
      {23.45, ".1f", "23.4"},  // binary 23.449999… rounds down, as in Python
      {2.5, ".0f", "2"},
      {3, ".1f", "3.0"},
      {-0.01, ".1f", "-0.0"},
      {-0.01, "z.1f", "0.0"},
      {1234567.891, ",.2f", "1,234,567.89"},
      {12.5, "%", "1250.000000%"},
      {0.5, ".0%", "50%"},
      {15.0, "e", "1.500000e+01"},
      {0.000123, ".2E", "1.23E-04"},
      {2.0, "g", "2"},
      {2.0, "#g", "2.00000"},
      {1e20, "g", "1e+20"},
      {0.0001, "g", "0.0001"},
      {0.00001, "g", "1e-05"},
      {1.0, "", "1.0"},
      {0.1, "", "0.1"},
      {1e16, "", "1e+16"},
      {1e15, "", "1000000000000000.0"},
      {1.5e-5, "", "1.5e-05"},
      {10.0, ".2", "1e+01"},
      {1.0, ".3", "1.0"},
      {123.0, ".3", "1.23e+02"},
      {0.0, "", "0.0"},
      {nan, "+", "+nan"},
      {-inf, "F", "-INF"},
      {7.25, "08.2f", "00007.25"},
      {-7.25, "^+9.1f", "  -7.2   "},
      {42, "", "42"},
      {-5, "06", "-00005"},
      {-5, "=+6", "-    5"},
      {5, "*^6", "**5***"},
      {255, "#o", "0o377"},
      {255, "#X", "0XFF"},
      {255, "_b", "1111_1111"},
      {1234567, "_", "1_234_567"},
      {1234567, ",d", "1,234,567"},
      {std::numeric_limits<std::int64_t>::min(), "", "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "", "18446744073709551615"},
      {287, "c", "ğ"},
      {true, "", "True"},
      {false, "d", "0"},
      {"ab", "05", "ab000"},
      {"abc", ".1", "a"},
      {"Uçuş", ".2", "Uç"},
      {"abc", "^7", "  abc  "},
      {"şğ", "·>4", "··şğ"},
      {"x", "", "x"},
  };
  // Only the code is printed on failure, and several rows share the empty one, so the wanted text
  // in the message tells them apart.
  for (const auto& c : cases) EXPECT_EQ(format_value(c.value, c.format), c.want) << c.format;
}

// A code may be well formed and still not fit: ".1f" suits a number but not text, and "d" suits 3
// but not 3.5. Others are broken for any number, such as ".f" without its precision digits or
// "5.1fz" with a letter left over.
TEST(Placeholders, FormatCodesThatDoNotFitTheValueAreRejected) {
  const std::vector<std::pair<Arg, const char*>> cases = {
      {"text", ".1f"}, {"text", "+"}, {"text", "=5"}, {3, ".2d"},  {3.5, "d"},
      {3.5, "x"},      {255, ",x"},   {1.0, "q"},     {1.0, ".f"}, {1.0, "5.1fz"},
      {-1, "c"},       {true, "s"},   {12, "s"},
  };
  for (const auto& [value, code] : cases)
    EXPECT_THROW(format_value(value, code), std::invalid_argument) << code;
}

// Substitution is all or nothing: one missing name or stray brace leaves the whole text as
// written, including fields that could have been filled.
TEST(Placeholders, Substitute) {
  struct Case {
    const char* text;
    // An empty set also turns off brace unescaping: "{{literal}}" becomes "{literal}" when n is
    // given but keeps both pairs of braces without parameters.
    Params params;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"~{km:.1f} km", {{"km", 23.456}}, "~23.5 km"},
      {"{a} and {a}", {{"a", "x"}}, "x and x"},
      {"{done}/{total}", {{"done", 1}}, "{done}/{total}"},  // missing parameter
      {"{done}/{total}", {}, "{done}/{total}"},             // no parameters at all
      {"{{literal}} {n}", {{"n", 2}}, "{literal} 2"},
      {"{{literal}} {n}", {}, "{{literal}} {n}"},
      {"lone { brace {n}", {{"n", 2}}, "lone { brace {n}"},  // malformed: as written
      {"lone } brace {n}", {{"n", 2}}, "lone } brace {n}"},
      {"positional {} {0}", {{"n", 2}}, "positional {} {0}"},
      {"no fields", {{"n", 2}}, "no fields"},
      {"%{percent}", {{"percent", 42}}, "%42"},
      {"{ha} ha", {{"ha", "12.50"}, {"unused", 1.5}}, "12.50 ha"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute(c.text, c.params), c.want) << c.text;
}

}  // namespace
}  // namespace corvane::i18n
