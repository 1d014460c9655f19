// Why a photo got no copy (or was found wanting by the screening): one value per reason, with its
// stable code (log lines and warning texts) and its one catalogue row, which the console, the
// report and the window use to say it in words. Pure, safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace corvane::photos {

enum class SkipReason {
  ZeroByte,          // an empty file
  Unreadable,        // the file cannot be read
  Corrupt,           // not a whole JPEG or TIFF
  NoExifTime,        // no capture time to pair it with a trigger
  Blurred,           // below the blur floor (copied into the culled folder)
  Unmatched,         // no trigger near its capture time
  EventUnsolved,     // its trigger has no position
  OutsideTrack,      // its trigger lies outside the solved track
  TagFailed,         // the copy could not be written
  SequenceMismatch,  // time and sequence number pair it with different triggers
  FarFromTrigger,    // its own EXIF position is far from its trigger's
  DateMismatch,      // its capture date is far from its trigger's
  PairingUndecided,  // photos and triggers could not be paired beyond doubt
  Unusable,          // screening refused it without a more precise reason
};

inline constexpr std::array<SkipReason, 14> ALL_SKIP_REASONS = {
    SkipReason::ZeroByte,         SkipReason::Unreadable,     SkipReason::Corrupt,
    SkipReason::NoExifTime,       SkipReason::Blurred,        SkipReason::Unmatched,
    SkipReason::EventUnsolved,    SkipReason::OutsideTrack,   SkipReason::TagFailed,
    SkipReason::SequenceMismatch, SkipReason::FarFromTrigger, SkipReason::DateMismatch,
    SkipReason::PairingUndecided, SkipReason::Unusable};

// "photo_unmatched", "event_unsolved", "tag_failed", ...: the code in log lines and warnings.
std::string_view skip_reason_code(SkipReason reason);
// "photo.unmatched", "photo.event_unsolved", ...: the catalogue row of its words.
std::string_view skip_reason_key(SkipReason reason);
// The reason of a code; absent for a text that is none.
std::optional<SkipReason> skip_reason_from_code(std::string_view code);

}  // namespace corvane::photos
