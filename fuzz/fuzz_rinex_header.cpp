// libFuzzer target: the RINEX header parser and its helpers on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rinex/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto in = corvane::rinex::TextReader::from_string(bytes, 4096);
  const auto h = corvane::rinex::parse_header(in);
  (void)h;
  (void)corvane::rinex::identify_label(bytes.substr(0, 200));
  (void)corvane::rinex::_parse_header_time(bytes.substr(0, 200));
  (void)corvane::rinex::normalize_sat(bytes.substr(0, 8));
  return 0;
}
