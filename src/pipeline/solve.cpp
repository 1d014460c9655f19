#include "pipeline/solve.h"

#include "pipeline/diagnostics_stage.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "core/error.h"
#include "core/log.h"
#include "core/platform.h"
#include "pipeline/worker.h"
#include "ppk/track.h"
#include "rinex/obs_reader.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

auto plog() {
  return core::logger("pipeline.solve");
}

SolveTask task_for(const MultiJob& job, const PreparedJob& prep, std::size_t i) {
  SolveTask t;
  t.index = i;
  t.spec = job.flights[i];
  t.own_nav = prep.flights[i].own_nav;
  t.engine = job.engine;
  t.antex_path = job.antex_path;
  t.use_antex = job.antex != nullptr;
  return t;
}

std::shared_ptr<const rinex::AntexTable> antex_for(const std::optional<fs::path>& path,
                                                   bool wanted) {
  if (!wanted) return nullptr;
  if (path) return std::make_shared<const rinex::AntexTable>(rinex::parse_antex(*path));
  return rinex::load_bundled_antex();
}

// The worker-process side: the task comes in on standard input, the answer goes back framed.
json solve_flight_task(const json& input, WorkerContext& ctx) {
  const SolveTask task = solve_task_from_json(input);
  const auto antex = antex_for(task.antex_path, task.use_antex);
  double last_sent = -1.0;
  const SolvedFlight out =
      solve_flight(task, antex.get(), [&](double f, const ppk::StatusCounts& c) {
        // Enough for a smooth bar without flooding the pipe.
        if (f - last_sent < 0.002 && f < 1.0) return;
        last_sent = f;
        ctx.progress(f, {{"index", task.index}, {"counts", to_json(c)}});
      });
  return to_json(out);
}

// Flights one after another on this thread, each mapped onto the whole solve range.
std::map<std::size_t, SolvedFlight> solve_in_process(const MultiJob& job, const PreparedJob& prep,
                                                     const std::vector<std::size_t>& flights,
                                                     Progress& progress) {
  std::map<std::size_t, SolvedFlight> solved;
  for (std::size_t i : flights) {
    SolveTask task = task_for(job, prep, i);
    // The pool is shared here rather than copied into the task.
    const FlightProgress direct = [&](double f, const ppk::StatusCounts& c) {
      if (progress.wanted())
        progress.report(solve_position(f), Stage::Ppk, {{"counts", to_json(c)}});
    };
    solved[i] = solve_flight(task, prep.nav, job.antex.get(), direct);
  }
  return solved;
}

// Flights in worker processes, at most `workers` at a time.
std::map<std::size_t, SolvedFlight> solve_in_workers(const MultiJob& job, const PreparedJob& prep,
                                                     const std::vector<std::size_t>& flights,
                                                     int workers, Progress& progress) {
  progress.tick(BAR_SOLVE_START, Stage::Ppk, {{"parallel", workers}, {"total", flights.size()}});
  std::map<std::size_t, SolvedFlight> solved;
  const json nav_json = to_json(prep.nav);
  std::deque<std::size_t> pending(flights.begin(), flights.end());
  std::map<std::size_t, WorkerProcess> running;
  std::map<std::size_t, double> fractions;
  std::optional<std::string> failure;
  bool stop = false;
  auto launch = [&]() {
    const std::size_t i = pending.front();
    pending.pop_front();
    SolveTask task = task_for(job, prep, i);
    json input = to_json(task);
    input["nav"] = nav_json;
    running.emplace(i, WorkerProcess::start("solve_flight", input));
  };
  try {
    while (!pending.empty() && running.size() < static_cast<std::size_t>(workers)) launch();
    while (!running.empty()) {
      // The process was asked to end: its workers end now, not after their solves.
      if (core::platform::termination_request()) throw corvane::Cancelled();
      if (failure) {
        // One flight failed: the job fails, so the other solves are not waited for.
        for (auto& [k, w] : running) w.kill();
        running.clear();
        break;
      }
      const auto slice =
          std::chrono::milliseconds(std::max<long>(1, 200 / static_cast<long>(running.size())));
      for (auto it = running.begin(); it != running.end();) {
        const std::size_t i = it->first;
        auto msg = it->second.next_message(slice);
        if (!msg) {
          ++it;
          continue;
        }
        if (msg->kind == WorkerMessage::Kind::Progress) {
          fractions[i] = msg->fraction;
          double sum = 0.0;
          for (std::size_t k : flights) sum += fractions.count(k) ? fractions[k] : 0.0;
          if (!stop) {
            try {
              progress.tick(solve_position(sum / static_cast<double>(flights.size())), Stage::Ppk,
                            {{"counts", msg->payload.value("counts", json::object())}});
            } catch (const corvane::Cancelled&) {
              // Running solves finish; nothing new starts; the stop takes effect after them.
              stop = true;
              pending.clear();
            }
          }
          ++it;
          continue;
        }
        if (msg->kind == WorkerMessage::Kind::Result) {
          it->second.wait();
          solved[i] = solved_flight_from_json(msg->payload);
        } else {
          it->second.kill();
          if (!failure) failure = job.flights[i].name + ": " + msg->error;
          pending.clear();
        }
        it = running.erase(it);
        if (!pending.empty() && !stop && !failure) launch();
      }
    }
  } catch (...) {
    for (auto& [i, w] : running) w.kill();
    throw;
  }
  if (failure) throw corvane::Error(*failure);
  if (stop) throw corvane::Cancelled();
  return solved;
}

}  // namespace

int _parallel_workers(int flights_with_base, std::optional<int> cpus) {
  return std::max(1, std::min(flights_with_base, cpus.value_or(4)));
}

SolvedFlight solve_flight(const SolveTask& task, const rinex::AntexTable* antex,
                          const FlightProgress& progress) {
  return solve_flight(task, task.nav, antex, progress);
}

SolvedFlight solve_flight(const SolveTask& task, const rinex::NavData& nav,
                          const rinex::AntexTable* antex, const FlightProgress& progress) {
  const FlightSpec& spec = task.spec;
  SolvedFlight out;
  out.index = task.index;
  // The marker position is the antenna position as the user entered it: no height is added.
  out.antenna_ecef = spec.base_marker_ecef;

  rinex::ObsReader base_reader(*spec.base_obs);
  const std::vector<rinex::EpochObs> rover = rinex::read_all_epochs(*spec.rover_obs);

  const ppk::EngineProgress eng_progress = [&](double f, const ppk::StatusCounts& c,
                                               const ppk::SolutionEpoch*) {
    // An interrupt or termination request of the process ends the solve at once.
    if (core::platform::termination_request()) throw corvane::Cancelled();
    if (!progress) return true;
    try {
      progress(f, c);
    } catch (const std::exception& e) {
      plog()->debug("progress report failed: {}", e.what());
    }
    return true;
  };
  ppk::TrackInputs in;
  in.rover = rover;
  in.base = &base_reader;
  in.nav = &nav;
  in.own_nav = &task.own_nav;
  in.base_position = spec.base_marker_ecef;
  in.antex = antex;
  in.rover_antenna = spec.rover_antenna;
  in.base_antenna = spec.base_antenna;
  ppk::Track track = ppk::solve_track(in, task.engine, eng_progress);
  out.solutions = std::move(track.solutions);
  out.counts = track.counts;
  out.diagnostics =
      flight_diagnostics(rover, out.solutions, nav, spec.base_marker_ecef, task.engine.systems);

  const auto& bh = base_reader.header();
  out.header_fields = {{"marker_name", bh.marker_name},
                       {"receiver_type", bh.receiver_type},
                       {"antenna_type", bh.antenna_type}};
  if (!rover.empty()) out.logging_min = (rover.back().time - rover.front().time) / 60.0;
  return out;
}

std::map<std::size_t, SolvedFlight> solve_flights(const MultiJob& job, const PreparedJob& prep,
                                                  Progress& progress) {
  std::vector<std::size_t> flights;
  for (const auto& f : prep.flights)
    if (f.solve) flights.push_back(f.index);
  const int workers = _parallel_workers(static_cast<int>(flights.size()), job.hardware.cpu_count);
  auto solved = flights.size() > 1 && workers > 1
                    ? solve_in_workers(job, prep, flights, workers, progress)
                    : solve_in_process(job, prep, flights, progress);
  progress.mark(Stage::Ppk);
  return solved;
}

void register_pipeline_workers() {
  register_worker_task("solve_flight", solve_flight_task);
}

}  // namespace corvane::pipeline
