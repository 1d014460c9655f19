// Pairs the photos of a flight with its positioned triggers and writes geotagged copies.
//
// Photos are ordered by EXIF capture time, events by continuous GPS time (week and seconds of
// week). Equal counts pair one to one in order; otherwise the camera clock offset is the median of
// the paired differences and each photo takes the nearest free event strictly within the tolerance
// (seconds). Unpaired photos get a reason code and are never guessed. Copies are written in
// parallel on `io_workers` threads under names that never overwrite an existing file; sources are
// only read. Per-photo failures become reason codes; a full output disk stops the remaining copies
// (`stopped`); a throwing progress callback ends the call after the running copies finished.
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
using PhotoReason = std::pair<std::filesystem::path, std::string>;

struct TagResult {
  std::vector<PhotoEvent> tagged;    // (copy, event) in the output folder
  std::vector<PhotoEvent> culled;    // (copy, event) of blurred photos in the culled folder
  std::vector<PhotoReason> skipped;  // (source, reason code) of photos without a copy
  std::optional<std::filesystem::path> output_dir;
  std::map<std::filesystem::path, std::filesystem::path> sources;  // copy -> source
  // Copies delivered with less than asked (a TIFF whose embedded position had to be removed), one
  // text each naming the file, in job order.
  std::vector<std::string> warnings;
  // Set when the copies stopped early because the output had no room left (the system's text);
  // the photos not copied are in `skipped` as "tag_failed", and every written copy is whole.
  std::optional<std::string> stopped;

  // Tagged copies per solution status (culled copies not counted).
  ppk::StatusCounts status_counts() const;
};

struct MatchResult {
  std::vector<PhotoEvent> matched;   // (photo, event) in the order found
  std::vector<PhotoReason> skipped;  // "photo_no_exif_time" first, then "photo_unmatched"
};

// Capture time of a photo as seconds on a continuous scale (only differences matter).
std::optional<double> _capture_seconds(const std::filesystem::path& photo);

MatchResult match_photos_to_events(const std::vector<std::filesystem::path>& photos,
                                   const std::vector<ppk::EventSolution>& events,
                                   double tolerance = 2.0);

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
