// Streaming reader of RINEX observation files, versions 2.x, 3.x and 4.x.
//
// The reader parses the header on opening and then hands out one epoch at a time through
// next(EpochObs&), refilling the caller's object so that a pass allocates nothing per epoch once
// the buffers have grown. Memory stays flat whatever the file size. Corrupt epochs (bad epoch
// lines, impossible dates, epochs without any usable satellite) are counted in skipped_epochs()
// and skipped; unreadable values are left out; a truncated file ends the pass after what was
// complete enough. Epoch times are GPS time: files whose first-observation line names UTC or GLO
// are moved by the leap seconds valid at each epoch, BDT files by +14 s.
// One reader is used by one thread at a time; parallel callers open readers of their own.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/gps_time.h"
#include "rinex/header.h"
#include "rinex/observation.h"
#include "rinex/text_reader.h"

namespace corvane::rinex {

class ObsReader {
 public:
  // Opens the file and parses its header. Throws corvane::Error when the file cannot be opened
  // and "<file name>: no observation types found in header" when the header has none.
  explicit ObsReader(const std::filesystem::path& path);
  // Reads from bytes in memory; `name` stands for the file name in messages (tests, fuzzers).
  ObsReader(std::string bytes, const std::string& name);

  ObsReader(ObsReader&&) noexcept;
  ObsReader& operator=(ObsReader&&) noexcept;
  ~ObsReader();

  const std::filesystem::path& path() const { return path_; }
  const RinexHeader& header() const { return header_; }
  // Corrupt epochs met by the current (or last) pass.
  int skipped_epochs() const { return skipped_; }

  // Starts a new pass at the first data record and resets skipped_epochs(). Epochs earlier than
  // start - 0.1 ms are dropped; the first epoch later than end + 0.1 ms ends the pass; with a
  // non-zero decimation step (s) an epoch passes only when its seconds of week lie within 1 ms of
  // a whole multiple of the step. Construction starts a pass without window or decimation.
  void epochs(std::optional<core::GPSTime> start = std::nullopt,
              std::optional<core::GPSTime> end = std::nullopt, double decimation = 0.0);

  // Fills `out` with the next epoch of the pass (its old content is discarded, its capacity
  // reused); false when the pass is over.
  bool next(EpochObs& out);

  // Releases the file; next() returns false afterwards.
  void close();

 private:
  void init();
  bool read_epoch_v3(EpochObs& out);
  bool read_epoch_v2(EpochObs& out);
  bool passes_window(const core::GPSTime& t);
  core::GPSTime to_gps_scale(const core::GPSTime& t);

  std::filesystem::path path_;
  std::string name_;
  RinexHeader header_;
  TextReader in_;
  std::uint64_t data_start_ = 0;
  int skipped_ = 0;
  bool v2_ = false;
  bool done_ = false;
  std::optional<core::GPSTime> start_, end_;
  double decimation_ = 0.0;
  char default_system_ = 'G';
  // Time-scale shift: 0 none, 1 UTC (leap seconds), 2 BDT (+14 s).
  int time_shift_kind_ = 0;
  double leap_cache_day_ = -1e300;  // GPS-scale day (total seconds / 86400, floored) of the cache
  int leap_cache_value_ = 0;
  // Types per system letter (indexed by the letter's code), empty when none.
  std::array<std::vector<ObsCode>, 128> types_{};
  std::vector<SatId> v2_sats_;  // scratch for version 2 satellite lists
};

// Every epoch of the file in one pass (at most one every `decimation` seconds when positive), for
// callers that need the whole recording in memory. Throws as the reader's constructor does.
std::vector<EpochObs> read_all_epochs(const std::filesystem::path& path, double decimation = 0.0);

}  // namespace corvane::rinex
