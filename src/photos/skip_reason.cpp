/*
 * Ties each skip reason to its log code and its catalogue key in one switch. Both lookups and the
 * reverse search from a code read that switch, so the two directions cannot drift apart.
 */
#include "photos/skip_reason.h"

namespace corvane::photos {

namespace {

struct ReasonNames {
  std::string_view code, key;
};

constexpr ReasonNames names_of(SkipReason reason) {
  switch (reason) {
    case SkipReason::ZeroByte:
      return {"photo_zero_byte", "photo.zero_byte"};
    case SkipReason::Unreadable:
      return {"photo_unreadable", "photo.unreadable"};
    case SkipReason::Corrupt:
      return {"photo_corrupt", "photo.corrupt"};
    case SkipReason::NoExifTime:
      return {"photo_no_exif_time", "photo.no_exif_time"};
    case SkipReason::Blurred:
      return {"photo_blurred", "photo.blurred"};
    case SkipReason::Unmatched:
      return {"photo_unmatched", "photo.unmatched"};
    case SkipReason::EventUnsolved:
      // The code has no photo_ prefix here while the key keeps its own, so neither string can be
      // derived from the other.
      return {"event_unsolved", "photo.event_unsolved"};
    case SkipReason::OutsideTrack:
      return {"outside_track", "photo.outside_track"};
    case SkipReason::TagFailed:
      return {"tag_failed", "photo.tag_failed"};
    case SkipReason::SequenceMismatch:
      return {"photo_sequence_mismatch", "photo.sequence_mismatch"};
    case SkipReason::FarFromTrigger:
      return {"photo_far_from_trigger", "photo.far_from_trigger"};
    case SkipReason::DateMismatch:
      return {"photo_date_mismatch", "photo.date_mismatch"};
    case SkipReason::PairingUndecided:
      return {"photo_pairing_undecided", "photo.pairing_undecided"};
    // Leaves the switch for the shared fallback below; without a default label, compilers can warn
    // when a new reason has no case.
    case SkipReason::Unusable:
      break;
  }
  return {"photo_bad", "photo.bad"};
}

}  // namespace

std::string_view skip_reason_code(SkipReason reason) {
  return names_of(reason).code;
}

std::string_view skip_reason_key(SkipReason reason) {
  return names_of(reason).key;
}

// Linear search over ALL_SKIP_REASONS: a reason left out of that array is never found, and codes
// must stay distinct because the first match wins.
std::optional<SkipReason> skip_reason_from_code(std::string_view code) {
  for (const auto r : ALL_SKIP_REASONS)
    if (names_of(r).code == code) return r;
  return std::nullopt;
}

}  // namespace corvane::photos
