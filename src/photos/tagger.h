// Pairs the photos of a flight with its positioned triggers and writes geotagged copies.
//
// Photos are ordered by EXIF capture time, events by continuous GPS time (week and seconds of
// week). The camera clock offset is the one value that pairs the most photos with triggers to the
// precision the flight shows (whole hours of time zone and seconds of clock error alike), found
// from the differences between each photo and the triggers near it in sequence; each photo then
// takes the trigger that is its nearest and whose nearest it is. Equal counts get no pass: a
// missing photo plus an extra one must not shift the flight. The pairs are checked against the
// photo numbers in the file names (where they run in step with the trigger numbers) and against
// the photo's own EXIF position and date; a pair that fails is skipped with its reason. When the
// evidence does not decide, nothing of the flight is paired (`undecided` says why): a photo is
// never guessed onto a trigger. Copies are written in parallel on `io_workers` threads under names
// that never overwrite an existing file; sources are only read. Per-photo failures become reason
// codes; a full output disk stops the remaining copies (`stopped`); a throwing progress callback
// ends the call after the running copies finished.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

#include "photos/quality.h"
#include "ppk/events_types.h"

namespace corvane::photos {

// Inserted between a copy's stem and extension: empty, a copy keeps its source's name.
inline constexpr std::string_view SUFFIX = "";

using PhotoEvent = std::pair<std::filesystem::path, ppk::EventSolution>;
using PhotoReason = std::pair<std::filesystem::path, SkipReason>;

struct TagResult {
  std::vector<PhotoEvent> tagged;    // (copy, event) in the output folder
  std::vector<PhotoEvent> culled;    // (copy, event) of blurred photos in the culled folder
  std::vector<PhotoReason> skipped;  // (source, reason) of photos without a copy
  std::optional<std::filesystem::path> output_dir;
  std::map<std::filesystem::path, std::filesystem::path> sources;  // copy -> source
  // Copies delivered with less than asked (a TIFF whose embedded position had to be removed), one
  // text each naming the file, in job order.
  std::vector<std::string> warnings;
  // Set when the copies stopped early because the output had no room left (the system's text);
  // the photos not copied are in `skipped` as TagFailed, and every written copy is whole.
  std::optional<std::string> stopped;
  // Set when the photos could not be paired with the triggers beyond doubt (why, in English);
  // then no photo of the call was copied and each is in `skipped`.
  std::optional<std::string> undecided;
  // Triggers without a paired photo, in the events' order (the camera did not save one, or its
  // photo was unusable or unmatched); empty without photos or when pairing was undecided.
  std::vector<ppk::EventSolution> triggers_without_photo;

  // Tagged copies per solution status (culled copies not counted).
  ppk::StatusCounts status_counts() const;
};

// Largest distance (m) between a photo's own EXIF position and its trigger's, and largest gap (s)
// between their dates, for the pair to be believed.
inline constexpr double MAX_EXIF_DISTANCE_M = 50.0;
inline constexpr double MAX_DATE_GAP_S = 86400.0;

struct MatchResult {
  std::vector<PhotoEvent> matched;  // (photo, event) in capture-time order
  // NoExifTime first, then Unmatched, then the pairs that failed a cross-check (SequenceMismatch,
  // FarFromTrigger, DateMismatch); when undecided, every photo with a time as PairingUndecided.
  std::vector<PhotoReason> skipped;
  std::optional<double> clock_offset;    // camera clock minus GPS time, s, when one was found
  std::optional<std::string> undecided;  // why nothing was paired although photos and events exist
};

// What matching knows of one photo: capture seconds on the camera clock's continuous scale (only
// differences matter), the sequence number in its file name, its EXIF position (degrees).
struct PhotoFacts {
  std::filesystem::path path;
  std::optional<double> time;
  std::optional<long> number;
  std::optional<std::pair<double, double>> position;
};

// Capture time of a photo as seconds on a continuous scale (only differences matter).
std::optional<double> _capture_seconds(const std::filesystem::path& photo);
// The photo number of camera file names: "DJI_0050.JPG", "DJI_20260607045947_0050_D.JPG" and the
// like (letters, an optional 14-digit date, the number, an optional letter suffix).
std::optional<long> _photo_number(const std::filesystem::path& photo);
PhotoFacts _photo_facts(const std::filesystem::path& photo);

MatchResult match_photos_to_events(const std::vector<std::filesystem::path>& photos,
                                   const std::vector<ppk::EventSolution>& events,
                                   double tolerance = 2.0);
// The same on facts already read (no file access); the cost grows as n log n.
MatchResult _match_facts(std::vector<PhotoFacts> photos,
                         const std::vector<ppk::EventSolution>& events, double tolerance = 2.0);

// Thrown by tag_photos when its progress callback stops the job (throws corvane::Cancelled): the
// copies written before the stop, every one of them whole, so the caller can still count them.
class TaggingCancelled : public corvane::Cancelled {
 public:
  explicit TaggingCancelled(TagResult partial) : partial(std::move(partial)) {}
  TagResult partial;
};

// `quality`: screening records of these photos or null. `used_names` (flat output mode): file
// names shared across flights, updated in place. `culled_dir` defaults to the job's culled
// folder rule, core::culled_folder(output_dir). `ortho_datum` names the geoid of the events'
// orthometric heights.
TagResult tag_photos(const std::vector<std::filesystem::path>& photos,
                     const std::vector<ppk::EventSolution>& events,
                     const std::filesystem::path& output_dir,
                     const std::vector<PhotoQuality>* quality = nullptr,
                     const PhotoProgress& progress = {},
                     std::set<std::string>* used_names = nullptr,
                     const std::string& name_prefix = "",
                     const std::optional<std::filesystem::path>& culled_dir = std::nullopt,
                     std::size_t io_workers = 0, const std::string& ortho_datum = "TG20");

}  // namespace corvane::photos
