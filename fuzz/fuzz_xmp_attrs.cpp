// libFuzzer target: the XMP start-tag scanner and attribute editor, and packet building.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "photos/exif_io.h"

using namespace corvane::photos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  const auto span = _description_span(xml);
  (void)_declares_dji(xml);
  const auto out = _set_attrs(xml, {{"exif:GPSLatitude", "38,25.27191600N"},
                                    {"drone-dji:RtkFlag", "50"},
                                    {"corvane:X", "a<b&\"c'>"}});
  if (out.has_value() != span.has_value()) std::abort();
  if (out) {
    // Text before the start tag and after it is never touched.
    if (out->compare(0, span->first, xml, 0, span->first) != 0) std::abort();
    const std::string tail = xml.substr(span->second + 1);
    if (out->size() < tail.size() ||
        out->compare(out->size() - tail.size(), tail.size(), tail) != 0)
      std::abort();
    // Setting the same values again finds every attribute in place.
    const auto again = _set_attrs(*out, {{"exif:GPSLatitude", "38,25.27191600N"},
                                         {"drone-dji:RtkFlag", "50"},
                                         {"corvane:X", "a<b&\"c'>"}});
    if (!again || *again != *out) std::abort();
  }
  const std::string packet =
      _build_xmp(1.0, 2.0, 3.0, std::nullopt, "fixed", 0.01, 0.02, 0, 0, xml);
  if (packet.size() > kApp1Limit &&
      packet != _build_xmp(1.0, 2.0, 3.0, std::nullopt, "fixed", 0.01, 0.02))
    std::abort();
  return 0;
}
