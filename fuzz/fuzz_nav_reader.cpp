// libFuzzer target: the navigation reader on arbitrary bytes, then selection over the result.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rinex/nav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto nav = corvane::rinex::parse_nav(
      std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
  for (const auto& [sat, list] : nav.kepler)
    if (!list.empty()) (void)nav.select_kepler(sat, list.front().toc);
  for (const auto& [sat, list] : nav.glonass)
    if (!list.empty()) (void)nav.select_glonass(sat, list.front().toc);
  (void)nav.time_range();
  return 0;
}
