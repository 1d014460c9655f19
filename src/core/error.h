// The one exception type that ends a job or an item, and the internal cancellation signal.
//
// Numeric and parsing code never throws for bad data (it returns an absent or not-valid result);
// what ends a job or an item throws corvane::Error carrying the user-facing message text.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Thrown at a checkpoint when the progress callback answered "stop"; run_pipeline catches it and
// returns a result marked cancelled. Deliberately not derived from Error so that generic handlers
// of job failures do not turn a stop into an error.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace corvane
