// libFuzzer target: the MRK trigger reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mark/mrk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::mark::parse_mrk(text, std::nullopt);
  (void)corvane::mark::parse_mrk(text, 2200);
  return 0;
}
