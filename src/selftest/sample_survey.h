// A sample survey folder as a drone and a base station leave it: three flights of different
// lengths (4, 6 and 3 minutes at 1 Hz) flown one after the other above one static base, each in a
// DJI-style folder with its rover observation file, its trigger file and one small JPEG per
// trigger, and a "Base" folder with the base observation file and the navigation file.
//
// Photos carry EXIF DateTimeOriginal/SubSecTimeOriginal in UTC at the trigger instants (GPS time
// minus the leap seconds), a DJI camera make and model and a focal length. The data come from the
// synthetic flight generator, so the truth is known. Throws corvane::Error when a file cannot be
// written; deterministic for a given root.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/gps_time.h"
#include "selftest/synthetic.h"

namespace corvane::selftest {

struct SampleFlight {
  std::string name;  // the flight folder's name
  std::filesystem::path folder;
  std::filesystem::path rover_obs;
  std::filesystem::path mrk;
  std::vector<std::filesystem::path> photos;
  std::size_t epochs = 0;
  double start_tow = 0.0, end_tow = 0.0;
};

struct SampleSurvey {
  std::filesystem::path root;
  std::filesystem::path base_obs;
  std::filesystem::path nav;
  std::vector<SampleFlight> flights;
  Scenario scenario;  // truth of the whole recording
};

// Writes the survey into `root` (created). `with_photos` false leaves the photos out.
SampleSurvey generate_sample_survey(const std::filesystem::path& root, bool with_photos = true);

// A small textured greyscale JPEG with EXIF capture time `utc` (microsecond resolution kept to
// milliseconds), make "DJI", model "FC6310R" and focal length 8.8 mm.
std::string sample_photo(const core::DateTime& utc, int width = 320, int height = 240);

}  // namespace corvane::selftest
