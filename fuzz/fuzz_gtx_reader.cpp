// libFuzzer target: the .gtx geoid grid decoder on arbitrary bytes, and queries on what it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/geoid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto model = corvane::core::gtx_decode(bytes, "fuzz", "fuzz.gtx");
    const auto& lats = model.lats();
    const auto& lons = model.lons();
    // Corners, the middle and points one turn of the globe away must answer without faulting.
    for (double lat : {lats.front(), lats.back(), 0.5 * (lats.front() + lats.back())})
      for (double lon : {lons.front(), lons.back(), lons.front() - 360.0, lons.back() + 360.0,
                         0.5 * (lons.front() + lons.back())})
        (void)model.undulation(lat, lon);
  } catch (const corvane::Error&) {
  }
  return 0;
}
