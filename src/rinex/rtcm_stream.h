// Epochs of an RTCM 3 raw log: every MSM4/MSM5 message of GPS, Galileo and BeiDou decoded, put
// into its GPS week by a running reference time, and the messages of one instant merged into one
// EpochObs (flag 0). Loss of lock is tracked across the whole log.
//
// `approx_time` is any GPS time within half a week of the recording. The log is read whole into
// memory; a file that cannot be read throws corvane::Error; corrupt bytes and other messages are
// passed over. One stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/gps_time.h"
#include "rinex/observation.h"
#include "rinex/rtcm_frame.h"
#include "rinex/rtcm_msm.h"

namespace corvane::rinex {

class RtcmObsStream {
 public:
  RtcmObsStream(const std::filesystem::path& path, core::GPSTime approx_time);
  // Reads from bytes in memory (tests, fuzzers).
  RtcmObsStream(std::vector<std::uint8_t> bytes, core::GPSTime approx_time);

  // Fills `out` with the next merged epoch; false when the log is exhausted.
  bool next(EpochObs& out);
  // All remaining epochs.
  std::vector<EpochObs> epochs();

  std::size_t size_bytes() const { return bytes_.size(); }
  std::size_t position() const { return frames_.position(); }

 private:
  // Moves the collected epoch into `out` when it holds a satellite; clears the collection.
  bool flush(EpochObs& out);

  std::vector<std::uint8_t> bytes_;
  RtcmFrameReader frames_;
  core::GPSTime ref_;
  LockMap lock_;
  bool open_ = false;
  bool pending_complete_ = false;  // a complete instant waits behind the one just handed out
  core::GPSTime cur_time_;
  // Satellites of the epoch being collected with their values, in arrival order.
  std::vector<std::pair<SatId, std::vector<CodedObs>>> cur_;
};

}  // namespace corvane::rinex
