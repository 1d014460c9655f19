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
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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

  // Where the record of the epoch last returned by next() begins: read_at of it gives that epoch
  // again.
  std::uint64_t epoch_offset() const { return epoch_offset_; }
  // Fills `out` with the epoch whose record begins at `offset` (an epoch_offset() of this file),
  // whatever the pass's window; the pass goes on after it. False when no epoch is there.
  bool read_at(std::uint64_t offset, EpochObs& out);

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
  std::uint64_t epoch_offset_ = 0;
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

// Where each epoch of an observation file begins, and its time: one pass over the file, after
// which the epochs can be walked forward or backward any number of times (ObsEpochWalk) without
// being held in memory, at 16 bytes per epoch. A recording whose decoded epochs take at most
// `hold_bytes` is held after all (walks then read no file): memory stays bounded, and a short
// recording is not decoded again for every walk. The epochs are those read_all_epochs gives, in
// file order. Throws as the reader's constructor does; the file must not change while it is in
// use. Read-only after construction, so walks on several threads may share one index.
class ObsEpochIndex {
 public:
  static constexpr std::size_t DEFAULT_HOLD_BYTES = std::size_t{24} << 20;

  explicit ObsEpochIndex(const std::filesystem::path& path,
                         std::size_t hold_bytes = DEFAULT_HOLD_BYTES);

  const std::filesystem::path& path() const { return path_; }
  const RinexHeader& header() const { return header_; }
  std::size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  std::span<const core::GPSTime> times() const { return times_; }
  std::uint64_t offset(std::size_t k) const { return offsets_[k]; }
  // True when the epochs are held (see the constructor); held(k) is then epoch k.
  bool holds_epochs() const { return holds_; }
  const EpochObs& held(std::size_t k) const { return held_[k]; }

 private:
  std::filesystem::path path_;
  bool holds_ = true;
  std::vector<EpochObs> held_;
  RinexHeader header_;
  std::vector<std::uint64_t> offsets_;
  std::vector<core::GPSTime> times_;
};

// One walk over an index's epochs on a reader of its own: forward in file order, or backward
// (read a block of epochs at a time and handed out in reverse), or by position for positions
// asked in increasing order. Memory stays that of one block of epochs (kBlock). One walk per
// thread; throws corvane::Error when the file can no longer be opened.
class ObsEpochWalk {
 public:
  static constexpr std::size_t kBlock = 128;

  explicit ObsEpochWalk(const ObsEpochIndex& index, bool backward = false);

  // The next epoch of the walk, valid until the next call; nullptr when the walk is over.
  const EpochObs* next();
  // Epoch k of the file (nullptr past the end), valid until the next call. Cheap for k at or
  // after the last one asked; an earlier one is read again from its own record.
  const EpochObs* at(std::size_t k);

 private:
  const ObsEpochIndex* index_;
  std::optional<ObsReader> reader_;  // absent when the index holds the epochs
  bool backward_;
  std::size_t left_;  // epochs the walk has still to hand out
  std::vector<EpochObs> block_;
  std::size_t in_block_ = 0;  // epochs of block_ not yet handed out (backward)
  EpochObs current_;
  std::size_t current_k_ = static_cast<std::size_t>(-1);
};

// Every epoch of the file in one pass (at most one every `decimation` seconds when positive), for
// callers that need the whole recording in memory. Throws as the reader's constructor does.
std::vector<EpochObs> read_all_epochs(const std::filesystem::path& path, double decimation = 0.0);

}  // namespace corvane::rinex
