// libFuzzer target: the RTCM 3 frame reader, the MSM decoder, epoch assembly and the RINEX text of
// whatever decodes, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rinex/rtcm_frame.h"
#include "rinex/rtcm_msm.h"
#include "rinex/rtcm_rinex.h"
#include "rinex/rtcm_stream.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  rinex::LockMap lock;
  for (const auto& f : rinex::iter_frames(bytes))
    (void)rinex::decode_msm(f.payload, f.message, &lock);

  // The decoder straight on the bytes, as if they were a payload of each MSM4/MSM5 number.
  if (size >= 2) {
    const int msg = static_cast<int>((data[0] << 4) | (data[1] >> 4));
    (void)rinex::decode_msm(bytes, msg, &lock);
    for (int m : {1074, 1075, 1094, 1095, 1124, 1125}) (void)rinex::decode_msm(bytes, m);
  }

  rinex::RtcmObsStream stream(std::vector<std::uint8_t>(data, data + size),
                              core::GPSTime(2300, size > 0 ? data[0] * 2400.0 : 0.0));
  const auto epochs = stream.epochs();
  if (!epochs.empty() && epochs.size() < 64) (void)rinex::rinex304_text(epochs, "FUZZ");
  return 0;
}
