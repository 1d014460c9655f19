// The solve stage: every flight that can be solved, through one flight solver with two
// implementations, in-process (on the pipeline's thread) and in a worker process of this
// executable (the "solve_group" task, wire format in wire.h).
//
// Flights sharing a base file form a group, so that the base is read once. Several flights go to
// worker processes (one per group, at most one per CPU, each with threads for its flights) when
// more than one flight is solved and more than one CPU is there; otherwise the groups are solved
// in turn in-process. A stop answer
// during the parallel solve lets the running solves finish, starts no new one and then cancels
// (corvane::Cancelled), while an interrupt or termination request of the process
// (core::platform::termination_request) kills the workers and cancels at once; a failing flight
// fails the job (corvane::Error "<flight>: <reason>") and
// kills the other workers. No worker process outlives solve_flights, on any path.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>

#include "pipeline/job.h"
#include "pipeline/prepare.h"
#include "pipeline/progress.h"
#include "pipeline/wire.h"
#include "rinex/antex.h"

namespace corvane::pipeline {

// Progress of one flight's solve: (fraction, counts); the answer is not examined.
using FlightProgress = std::function<void(double, const ppk::StatusCounts&)>;
// Progress of a group: (position of the flight in the group, fraction, counts).
using GroupProgress = std::function<void(std::size_t, double, const ppk::StatusCounts&)>;

// Job indices of flights that share one base file (by resolved path), in job order.
using BaseGroup = std::vector<std::size_t>;
std::vector<BaseGroup> group_by_base(const MultiJob& job, const std::vector<std::size_t>& flights);

// Flights sharing one base file, on up to `threads` threads of the calling process: every rover
// file is read once, the base file once (keeping only the epochs inside some flight's window),
// then each flight's track is solved against `nav`. Results in task order. A failure is
// rethrown; with `name_failures` as corvane::Error "<flight>: <reason>".
std::vector<SolvedFlight> solve_group(const std::vector<SolveTask>& tasks,
                                      const rinex::NavData& nav, const rinex::AntexTable* antex,
                                      const GroupProgress& progress, int threads,
                                      bool name_failures);

// Every flight marked for solving in `prep`, by job index.
std::map<std::size_t, SolvedFlight> solve_flights(const MultiJob& job, const PreparedJob& prep,
                                                  Progress& progress);

// Worker count rule: max(1, min(flights solved, cpus)), cpus 4 when unknown.
int _parallel_workers(int flights_with_base, std::optional<int> cpus);

// Registers the "solve_group" worker task (called by the entry before the worker check).
void register_pipeline_workers();

}  // namespace corvane::pipeline
