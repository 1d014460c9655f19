// libFuzzer target: the observation reader (all versions) on arbitrary bytes, two passes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "rinex/obs_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    corvane::rinex::ObsReader r(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    corvane::rinex::EpochObs ep;
    while (r.next(ep)) {
    }
    r.epochs(corvane::core::GPSTime(2000, 1000.0), corvane::core::GPSTime(2400, 0.0), 5.0);
    while (r.next(ep)) {
    }
  } catch (const corvane::Error&) {
  }
  return 0;
}
