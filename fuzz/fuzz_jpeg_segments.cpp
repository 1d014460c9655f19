// libFuzzer target: the JPEG header walker and the APP1 segment replacement.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.h"
#include "photos/exif_io.h"

using namespace corvane::photos;

// Rejecting the input with Error is an accepted outcome. A broken check calls abort, which no
// catch block can swallow, and the bare _xmp_from_bytes call must not throw at all.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view d(reinterpret_cast<const char*>(data), size);
  try {
    const auto segs = _iter_segments(d);
    // Payloads are views and must lie inside the input; empty ones are skipped because their
    // pointer carries no meaning.
    for (const auto& s : segs)
      if (!s.payload.empty() && (s.payload.data() < d.data() ||
                                 s.payload.data() + s.payload.size() > d.data() + d.size()))
        std::abort();
  } catch (const corvane::Error&) {
  }
  (void)_xmp_from_bytes(d);
  try {
    const std::string out = _insert_xmp_into_bytes(d, "<x:xmpmeta/>");
    // The packet must read back from the result.
    if (_xmp_from_bytes(out) != std::string("<x:xmpmeta/>")) std::abort();
  } catch (const corvane::Error&) {
  }
  try {
    (void)_replace_exif_in_bytes(d, std::string("Exif\0\0II*\0\x08\0\0\0\0\0", 14));
  } catch (const corvane::Error&) {
  }
  return 0;
}
