// Judging our track against another engine's: reading its plain-text track and the double-
// difference integer its position implies for each pair we fixed.
//
// The text form has one line per epoch, "YYYY/MM/DD HH:MM:SS.sss lat lon h Q ..." in GPS time,
// latitude and longitude in degrees (WGS-84), ellipsoidal height in metres and the quality Q
// (1 fixed, 2 float, others worse); lines starting with '%' are comments, lines that do not parse
// are skipped. Positions are ECEF in metres. Pure functions; safe on any thread.
// read_reference_track throws corvane::Error when the file cannot be opened.
#pragma once

#include <filesystem>
#include <map>

#include "core/frames.h"
#include "core/gps_time.h"
#include "ppk/engine.h"

namespace corvane::ppk {

struct ReferenceEpoch {
  core::Vec3 position = core::Vec3::Zero();  // ECEF, m
  bool fixed = false;
};

// Epochs keyed by their GPS time in whole milliseconds (reference_key).
using ReferenceTrack = std::map<long long, ReferenceEpoch>;

long long reference_key(const core::GPSTime& t);
ReferenceTrack read_reference_track(const std::filesystem::path& path);

// The integer (cycles) the position `at` implies for a fixed pair: the measured double-difference
// phase minus the double-difference range model at `at`, in wavelengths, rounded.
double implied_integer(const FixedPairAudit& pair, const core::Vec3& at);

}  // namespace corvane::ppk
