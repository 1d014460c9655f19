// The one exception type that ends a job or an item, and the internal cancellation signal.
//
// Numeric and parsing code never throws for bad data (it returns an absent or not-valid result);
// what ends a job or an item throws corvane::Error carrying the user-facing message text.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace corvane {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // With the system's error behind the message, so that callers can tell a full disk from a
  // refused name without reading the text.
  Error(const std::string& message, std::error_code code)
      : std::runtime_error(message), code_(code) {}
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// Thrown at a checkpoint when the progress callback answered "stop"; run_pipeline catches it and
// returns a result marked cancelled. Not a std::exception: no handler of failures
// (catch std::exception) can take a stop for an error, so none has to rethrow it first; only
// catch (...) blocks see it, and they rethrow or hand the exception on.
class Cancelled {
 public:
  const char* what() const noexcept { return "cancelled"; }
};

}  // namespace corvane
