// The figures of a solved flight that the report shows (time in the air, distance and height
// above the base, rough photo overlaps), the ground footprints of its photos, and the job's
// flight window.
//
// Times are continuous GPS seconds (week and seconds of week together), so a flight through the
// Saturday/Sunday midnight of a GPS week keeps its order and its durations. Distances in metres,
// angles in degrees at this interface. Nothing here throws for bad data: a flight without
// positioned triggers keeps its defaults. Pure functions, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/gps_time.h"
#include "photos/camera.h"
#include "pipeline/job.h"

namespace corvane::pipeline {

// Nominal across-track half field of view of a survey camera (74 degrees in all), degrees.
inline constexpr double kHalfFovDeg = 37.0;

// Fills airborne_min, baseline_m, mean_agl and the two overlaps from the flight's events whose
// status is not none and its base antenna position `fr.base_ecef`.
void _flight_metrics(FlightResult& fr);

// Fills fwd_overlap and side_overlap from the positioned triggers (in time order) and
// fr.mean_agl; leaves both absent when the figures do not allow an estimate.
void _overlap_estimate(FlightResult& fr, std::span<const ppk::EventSolution> positioned);

// Footprint circles by flight index: two flights of the same name stay two flights.
using Footprints = std::vector<std::vector<photos::FootprintCircle>>;
// One list of footprint circles per flight (flights and specs in the same order; empty for a
// flight without events), from the camera of the flight's first photo; absent for the whole job
// when a flight's photos are missing on disk or its camera cannot be resolved, or when no circle
// results.
std::optional<Footprints> _build_footprints(std::span<const FlightResult> flights,
                                            std::span<const FlightSpec> specs);

// The earliest and the latest solution of all flights; absent without any solution.
std::optional<std::pair<core::GPSTime, core::GPSTime>> _job_window(
    std::span<const FlightResult> flights);

// UTC calendar date "YYYY-MM-DD" of the earliest solution of all flights; "" without any.
std::string _job_date(std::span<const FlightResult> flights);

}  // namespace corvane::pipeline
