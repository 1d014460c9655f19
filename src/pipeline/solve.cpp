#include "pipeline/solve.h"

#include "pipeline/diagnostics_stage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "core/output_rules.h"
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

// The worker-process side: a group of flights sharing one base comes in on standard input
// ({"tasks": [...], "nav": pool, "threads": n}); progress and the answer go back framed.
json solve_group_task(const json& input, WorkerContext& ctx) {
  std::vector<SolveTask> tasks;
  for (const auto& t : input.at("tasks")) tasks.push_back(solve_task_from_json(t));
  const rinex::NavData nav = nav_from_json(input.at("nav"));
  const int threads = input.value("threads", 1);
  const auto antex = antex_for(tasks.front().antex_path, tasks.front().use_antex);
  std::mutex send;
  std::vector<double> last_sent(tasks.size(), -1.0);
  const auto out = solve_group(
      tasks, nav, antex.get(),
      [&](std::size_t k, double f, const ppk::StatusCounts& c) {
        // Enough for a smooth bar without flooding the pipe.
        std::lock_guard lock(send);
        if (f - last_sent[k] < 0.002 && f < 1.0) return;
        last_sent[k] = f;
        ctx.progress(f, {{"index", tasks[k].index}, {"counts", to_json(c)}});
      },
      threads, true);
  json solved = json::array();
  for (const auto& f : out) solved.push_back(to_json(f));
  return solved;
}

// Groups in turn on this thread, every flight mapped onto the whole solve range.
std::map<std::size_t, SolvedFlight> solve_in_process(const MultiJob& job, const PreparedJob& prep,
                                                     const std::vector<BaseGroup>& groups,
                                                     Progress& progress) {
  std::map<std::size_t, SolvedFlight> solved;
  for (const auto& g : groups) {
    std::vector<SolveTask> tasks;
    for (std::size_t i : g) tasks.push_back(task_for(job, prep, i));
    const GroupProgress direct = [&](std::size_t k, double f, const ppk::StatusCounts& c) {
      // tick, not report: the caller's answer is heard at every epoch, so a cancel stops the
      // solve at once rather than after it.
      if (progress.wanted())
        progress.tick(
            solve_position(f), Stage::Ppk,
            {{"counts", to_json(c)}, {"flight", tasks[k].spec.name}, {"flight_fraction", f}});
    };
    // The pool is shared here rather than copied into the tasks.
    for (auto& f : solve_group(tasks, prep.nav, job.antex.get(), direct, 1, false))
      solved[f.index] = std::move(f);
  }
  return solved;
}

// Groups in worker processes, at most `workers` at a time; each worker solves its group's
// flights on `threads` threads.
std::map<std::size_t, SolvedFlight> solve_in_workers(const MultiJob& job, const PreparedJob& prep,
                                                     const std::vector<BaseGroup>& groups,
                                                     std::size_t nflights, int workers, int threads,
                                                     Progress& progress) {
  progress.tick(BAR_SOLVE_START, Stage::Ppk, {{"parallel", workers}, {"total", nflights}});
  std::map<std::size_t, SolvedFlight> solved;
  const json nav_json = to_json(prep.nav);
  std::deque<std::size_t> pending;  // group positions
  for (std::size_t g = 0; g < groups.size(); ++g) pending.push_back(g);
  std::map<std::size_t, WorkerProcess> running;
  std::map<std::size_t, double> fractions;  // by job index
  std::optional<std::string> failure;
  bool stop = false;
  auto launch = [&]() {
    const std::size_t g = pending.front();
    pending.pop_front();
    json tasks = json::array();
    for (std::size_t i : groups[g]) {
      json t = to_json(task_for(job, prep, i));
      t.erase("nav");  // the pool travels once per group
      tasks.push_back(std::move(t));
    }
    const int n = std::min<int>(threads, static_cast<int>(groups[g].size()));
    running.emplace(g, WorkerProcess::start(
                           "solve_group",
                           json{{"tasks", std::move(tasks)}, {"nav", nav_json}, {"threads", n}}));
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
        auto msg = it->second.next_message(slice);
        if (!msg) {
          ++it;
          continue;
        }
        if (msg->kind == WorkerMessage::Kind::Progress) {
          fractions[msg->payload.value("index", std::size_t{0})] = msg->fraction;
          double sum = 0.0;
          for (const auto& [i, f] : fractions) sum += f;
          if (!stop) {
            try {
              const std::size_t at = msg->payload.value("index", std::size_t{0});
              progress.tick(solve_position(sum / static_cast<double>(nflights)), Stage::Ppk,
                            {{"counts", msg->payload.value("counts", json::object())},
                             {"flight", at < job.flights.size() ? job.flights[at].name : ""},
                             {"flight_fraction", msg->fraction}});
            } catch (const corvane::Cancelled&) {
              // A cancel ends the running solves now (their workers are killed below), rather
              // than after them: a job must stop within a second of being asked.
              stop = true;
              pending.clear();
              throw;
            }
          }
          ++it;
          continue;
        }
        if (msg->kind == WorkerMessage::Kind::Result) {
          it->second.wait();
          for (const auto& f : msg->payload) {
            SolvedFlight one = solved_flight_from_json(f);
            solved[one.index] = std::move(one);
          }
        } else {
          it->second.kill();
          if (!failure) failure = msg->error;
          pending.clear();
        }
        it = running.erase(it);
        if (!pending.empty() && !stop && !failure) launch();
      }
    }
  } catch (...) {
    for (auto& [g, w] : running) w.kill();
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

namespace {

// One flight against its rover epochs and the group's base epochs.
SolvedFlight solve_one(const SolveTask& task, const rinex::ObsEpochIndex& rover,
                       const rinex::RinexHeader& base_header, std::span<const rinex::EpochObs> base,
                       const rinex::NavData& nav, const rinex::AntexTable* antex,
                       const FlightProgress& progress) {
  const FlightSpec& spec = task.spec;
  SolvedFlight out;
  out.index = task.index;
  // The marker position is the antenna position as the user entered it: no height is added.
  out.antenna_ecef = spec.base_marker_ecef;

  const ppk::EngineProgress eng_progress = [&](double f, const ppk::StatusCounts& c,
                                               const ppk::SolutionEpoch*) {
    // An interrupt or termination request of the process ends the solve at once.
    if (core::platform::termination_request()) throw corvane::Cancelled();
    if (!progress) return true;
    try {
      progress(f, c);
    } catch (const corvane::Cancelled&) {
      // A stop asked by the caller ends the solve at this epoch.
      throw;
    } catch (const std::exception& e) {
      plog()->debug("progress report failed: {}", e.what());
    }
    return true;
  };
  ppk::TrackInputs in;
  in.rover_index = &rover;
  in.base_header = &base_header;
  in.base_epochs = base;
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

  out.header_fields = {{"marker_name", base_header.marker_name},
                       {"receiver_type", base_header.receiver_type},
                       {"antenna_type", base_header.antenna_type}};
  if (!rover.empty()) out.logging_min = (rover.times().back() - rover.times().front()) / 60.0;
  return out;
}

// Runs f(k) for k in [0, n) on up to `threads` threads; the first exception is rethrown after
// every started call has ended.
void for_each_parallel(std::size_t n, int threads, const std::function<void(std::size_t)>& f) {
  if (threads <= 1 || n <= 1) {
    for (std::size_t k = 0; k < n; ++k) f(k);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::exception_ptr first;
  auto loop = [&] {
    for (std::size_t k; (k = next++) < n;) {
      try {
        f(k);
      } catch (...) {
        std::lock_guard lock(m);
        if (!first) first = std::current_exception();
        next = n;
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < std::min<int>(threads, static_cast<int>(n)); ++t) pool.emplace_back(loop);
  loop();
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace

std::vector<BaseGroup> group_by_base(const MultiJob& job, const std::vector<std::size_t>& flights) {
  std::vector<BaseGroup> groups;
  std::map<fs::path, std::size_t> at;
  for (std::size_t i : flights) {
    const auto& base = job.flights[i].base_obs;
    const fs::path key = base ? core::resolved_path(*base) : fs::path();
    auto [it, fresh] = at.emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

std::vector<SolvedFlight> solve_group(const std::vector<SolveTask>& tasks,
                                      const rinex::NavData& nav, const rinex::AntexTable* antex,
                                      const GroupProgress& progress, int threads,
                                      bool name_failures) {
  auto named = [&](std::size_t k, auto&& f) {
    if (!name_failures) return f();
    try {
      return f();
    } catch (const std::exception& e) {
      throw corvane::Error(tasks[k].spec.name + ": " + e.what());
    }
  };
  // Every rover file indexed once; the passes and the diagnostics walk it, so a flight's epochs
  // are never all in memory.
  std::vector<std::optional<rinex::ObsEpochIndex>> rovers(tasks.size());
  for_each_parallel(tasks.size(), threads, [&](std::size_t k) {
    named(k, [&] { rovers[k].emplace(*tasks[k].spec.rover_obs); });
  });

  // The base once: only the epochs inside some flight's window are kept.
  std::optional<rinex::ObsReader> reader;
  named(0, [&] { reader.emplace(*tasks.front().spec.base_obs); });
  const rinex::RinexHeader& header = reader->header();
  const double interval = header.interval.value_or(1.0);
  std::vector<std::pair<core::GPSTime, core::GPSTime>> windows;
  for (const auto& r : rovers)
    if (const auto span = ppk::rover_span(r->times()))
      windows.push_back(ppk::base_window(span->first, span->second, interval));
  std::vector<rinex::EpochObs> base;
  if (!windows.empty()) {
    core::GPSTime from = windows.front().first, to = windows.front().second;
    for (const auto& [a, b] : windows) {
      if (a < from) from = a;
      if (to < b) to = b;
    }
    named(0, [&] {
      reader->epochs(from, to);
      rinex::EpochObs e;
      while (reader->next(e)) {
        const bool used = std::any_of(windows.begin(), windows.end(), [&](const auto& w) {
          return e.time - w.first >= -1e-4 && e.time - w.second <= 1e-4;
        });
        if (used) base.push_back(e);
      }
    });
    reader->close();
    std::stable_sort(
        base.begin(), base.end(),
        [](const rinex::EpochObs& a, const rinex::EpochObs& b) { return a.time < b.time; });
  }

  std::vector<SolvedFlight> out(tasks.size());
  for_each_parallel(tasks.size(), threads, [&](std::size_t k) {
    const FlightProgress one = [&](double f, const ppk::StatusCounts& c) {
      if (progress) progress(k, f, c);
    };
    out[k] =
        named(k, [&] { return solve_one(tasks[k], *rovers[k], header, base, nav, antex, one); });
    rovers[k].reset();  // its memory is no longer needed
  });
  return out;
}

std::map<std::size_t, SolvedFlight> solve_flights(const MultiJob& job, const PreparedJob& prep,
                                                  Progress& progress) {
  std::vector<std::size_t> flights;
  for (const auto& f : prep.flights)
    if (f.solve) flights.push_back(f.index);
  // Flights sharing a base file are solved together, so that the base is read once.
  const auto groups = group_by_base(job, flights);
  const int flight_workers =
      _parallel_workers(static_cast<int>(flights.size()), job.hardware.cpu_count);
  const int workers = std::min<int>(flight_workers, static_cast<int>(groups.size()));
  const int threads = std::max(1, flight_workers / std::max(1, workers));
  auto solved =
      flights.size() > 1 && flight_workers > 1
          ? solve_in_workers(job, prep, groups, flights.size(), workers, threads, progress)
          : solve_in_process(job, prep, groups, progress);
  progress.mark(Stage::Ppk);
  return solved;
}

void register_pipeline_workers() {
  register_worker_task("solve_group", solve_group_task);
}

}  // namespace corvane::pipeline
