// Named-placeholder substitution for catalogue texts: "{name}" and "{name:code}", where code is the
// Python format mini-language ([[fill]align][sign][z][#][0][width][,|_][.prec][type],
// types s, d, b, o, x, X, c, n, e, E, f, F, g, G, %). "{{" and "}}" stand for literal braces.
//
// Bad input: a text that names a placeholder without a parameter, or that is malformed (a lone
// brace, a positional "{}" field), is returned exactly as given. A value that cannot be rendered
// with its code ("{km:.1f}" given a text) is the caller's fault: std::invalid_argument.
// Numbers never depend on the locale ("n" behaves as "d"/"g"). Pure functions: thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::i18n {

// One parameter value: a boolean, an integer, a real number or a text.
class Arg {
 public:
  using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

  Arg(bool v) : value_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Arg(T v) : value_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T v) : value_(static_cast<std::uint64_t>(v)) {}
  Arg(double v) : value_(v) {}
  Arg(float v) : value_(static_cast<double>(v)) {}
  Arg(const char* v) : value_(std::string(v)) {}
  Arg(std::string v) : value_(std::move(v)) {}
  Arg(std::string_view v) : value_(std::string(v)) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

using Param = std::pair<std::string, Arg>;
using Params = std::vector<Param>;

// Renders one value with a format code (without the leading colon), as Python's format() does.
// Throws std::invalid_argument for a code the value's kind does not accept.
std::string format_value(const Arg& value, std::string_view code);

// Replaces every placeholder of `text` by its parameter; see the header comment for the rules.
// With no parameters at all the text is returned as stored.
std::string substitute(std::string_view text, const Params& params);

}  // namespace corvane::i18n
