// Worker processes: this same executable started fresh as a child that does one task.
//
// Mechanism: the parent starts the executable with CORVANE_WORKER=<task name> in the environment
// (no options). The child's entry sees the marker before anything else, reads one framed task
// input from standard input, runs the task, and writes framed messages to standard output:
// any number of progress messages, then exactly one result or one error. A frame is a 4-byte
// little-endian length followed by that many bytes of CBOR (nlohmann::json::to_cbor). The child
// never parses the command line and never touches the GUI. Its logging goes to standard error.
// The parent keeps the child's standard input open until it has reaped it; the child ends at
// once when that input ends or (Linux) when its parent dies, so no worker outlives its job.
//
// Thread-safety: a WorkerProcess belongs to one thread; distinct objects are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform.h"

namespace corvane::pipeline {

inline constexpr const char* WORKER_ENV = "CORVANE_WORKER";
// The parent's process id, so that a worker can tell when it has been orphaned.
inline constexpr const char* WORKER_PARENT_ENV = "CORVANE_WORKER_PARENT";

// What a task may send back while it runs. progress() answers false when sending failed (the
// parent is gone); the task should then stop.
class WorkerContext {
 public:
  virtual ~WorkerContext() = default;
  virtual bool progress(double fraction, const nlohmann::json& info) = 0;
};

using WorkerTask = std::function<nlohmann::json(const nlohmann::json& input, WorkerContext& ctx)>;

// Registers a task under a name (call before workers are started; process-wide, not locked).
void register_worker_task(const std::string& name, WorkerTask task);
// The task of that name, if registered.
const WorkerTask* find_worker_task(const std::string& name);

// Entry duty: when CORVANE_WORKER is set, runs the worker and returns its exit status
// (0 after a result, 1 after an error); otherwise returns absent and does nothing.
std::optional<int> run_worker_child_if_requested();

// The program started for workers when no executable is named: this executable, unless set
// otherwise (test programs point it at the corvane executable). Set it before starting workers.
void set_worker_executable(const std::filesystem::path& exe);
std::filesystem::path worker_executable();

// Frame helpers, also used by tests.
std::vector<std::uint8_t> encode_frame(const nlohmann::json& message);

struct WorkerMessage {
  enum class Kind { Progress, Result, Error };
  Kind kind = Kind::Progress;
  double fraction = 0.0;   // Progress
  nlohmann::json payload;  // Progress info or Result value
  std::string error;       // Error text
};

// Parent side of one worker process.
class WorkerProcess {
 public:
  // Starts `exe` (default: this executable) as worker `task` and sends it `input`. Throws
  // corvane::Error when it cannot be started.
  static WorkerProcess start(const std::string& task, const nlohmann::json& input,
                             const std::filesystem::path& exe = {});

  // The next message, waiting at most `timeout`. Absent on timeout. When the child ends without
  // a result or error, an Error message naming the exit status is returned.
  std::optional<WorkerMessage> next_message(std::chrono::milliseconds timeout);

  // Runs to completion: forwards progress to `on_progress` and asks `keep_going` at least every
  // 0.2 s; returns the result, or throws corvane::Error with the child's error text. A false
  // answer of either kills the child and throws corvane::Cancelled.
  nlohmann::json run(const std::function<bool(double, const nlohmann::json&)>& on_progress = {},
                     const std::function<bool()>& keep_going = {});

  bool finished() const { return finished_; }
  long pid() const { return child_.pid(); }
  // Kills and reaps the child (safe to call more than once).
  void kill() { child_.kill(); }
  // Waits for the child to end after its final message and reaps it.
  int wait() { return child_.wait(); }

 private:
  core::platform::ChildProcess child_;
  std::vector<std::uint8_t> buffer_;
  bool finished_ = false;
};

}  // namespace corvane::pipeline
