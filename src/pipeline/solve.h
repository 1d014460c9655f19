// The solve stage: every flight that can be solved, through one flight solver with two
// implementations, in-process (on the pipeline's thread) and in a worker process of this
// executable (the "solve_flight" task, wire format in wire.h).
//
// Several flights go to worker processes, at most one per CPU, when more than one flight is solved
// and more than one CPU is there; otherwise they are solved in turn in-process. A stop answer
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

// One flight, on the calling thread: reads its rover and base files and solves its track against
// the task's navigation pool, or against `nav` (the job's pool, shared instead of copied).
SolvedFlight solve_flight(const SolveTask& task, const rinex::AntexTable* antex,
                          const FlightProgress& progress);
SolvedFlight solve_flight(const SolveTask& task, const rinex::NavData& nav,
                          const rinex::AntexTable* antex, const FlightProgress& progress);

// Every flight marked for solving in `prep`, by job index.
std::map<std::size_t, SolvedFlight> solve_flights(const MultiJob& job, const PreparedJob& prep,
                                                  Progress& progress);

// Worker count rule: max(1, min(flights solved, cpus)), cpus 4 when unknown.
int _parallel_workers(int flights_with_base, std::optional<int> cpus);

// Registers the "solve_flight" worker task (called by the entry before the worker check).
void register_pipeline_workers();

}  // namespace corvane::pipeline
