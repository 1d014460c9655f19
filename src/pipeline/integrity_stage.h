// The integrity checks in the job's stages: before solving, every flight's base and rover time
// stamps against the satellites and its base position against the base file's own single-point
// average (a base shared by flights is read once); after its triggers are positioned and before
// any of its outputs is written, the flight against the aircraft's own positions. A refused flight
// is not solved (before) or gets no outputs (after); every finding goes into the flight's result,
// and the ones that need attention also into the job's warnings, so that the console, the report
// and the window say them.
//
// Runs on the pipeline's thread. A file that cannot be read gives a not-checked finding (the solve
// reports the file itself); nothing here throws for bad data.
#pragma once

#include <span>
#include <string>

#include "mark/mrk.h"
#include "pipeline/integrity.h"
#include "pipeline/job.h"
#include "pipeline/prepare.h"

namespace corvane::pipeline {

// Fills PreparedFlight::integrity of every flight marked for solving; a refused one is no longer
// marked for solving.
void check_before_solving(const MultiJob& job, PreparedJob& prep);

// The check against the aircraft, added to `fr.integrity`.
void check_against_aircraft(const MultiJob& job, std::span<const mark::TriggerEvent> triggers,
                            FlightResult& fr);

// What a refused flight leaves in the job's result: its photos counted as refused, the failure
// line naming its reason (the job is incomplete), and the findings that need attention as
// warnings. Also adds the warnings of a flight that was not refused.
void record_findings(const FlightSpec& spec, FlightResult& fr, MultiResult& result);

}  // namespace corvane::pipeline
