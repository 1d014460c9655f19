/*
 * Carries one task from a parent process to a child and its messages back, as length-prefixed CBOR
 * frames over the child's standard streams. On the parent side start() launches the program, names
 * the task in the environment and writes the input frame; run() then polls next_message(), which
 * cuts whole frames out of buffer_. On the child side run_worker_child_if_requested() reads that
 * frame, looks the name up in the registry and sends progress, result or error frames. The child
 * must have registered the task before its entry runs, as the name crosses over but not the
 * function.
 */
#include "pipeline/worker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/error.h"
#include "core/log.h"

namespace corvane::pipeline {

namespace {

// A function-local static is built at the first call, so a registration made while other globals
// are still being initialised finds a ready map.
std::map<std::string, WorkerTask>& registry() {
  static std::map<std::string, WorkerTask> tasks;
  return tasks;
}

bool send(const std::vector<std::uint8_t>& frame) {
  return core::platform::write_std_output(frame.data(), frame.size());
}

class StdoutContext : public WorkerContext {
 public:
  bool progress(double fraction, const nlohmann::json& info) override {
    return send(encode_frame({{"type", "progress"}, {"fraction", fraction}, {"info", info}}));
  }
};

// Largest task input the child accepts, 2^30 bytes, compared before the body is allocated so that
// a garbled length cannot ask for more.
constexpr std::uint32_t MAX_FRAME = 1u << 30;

}  // namespace

namespace {
std::filesystem::path& worker_exe_override() {
  static std::filesystem::path p;
  return p;
}
}  // namespace

void set_worker_executable(const std::filesystem::path& exe) {
  worker_exe_override() = exe;
}

std::filesystem::path worker_executable() {
  const auto& p = worker_exe_override();
  return p.empty() ? core::platform::executable_path() : p;
}

void register_worker_task(const std::string& name, WorkerTask task) {
  registry()[name] = std::move(task);
}

// The pointer stays valid when other tasks are added, since a std::map does not move its entries;
// registering the same name again replaces the function behind it.
const WorkerTask* find_worker_task(const std::string& name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : &it->second;
}

std::vector<std::uint8_t> encode_frame(const nlohmann::json& message) {
  std::vector<std::uint8_t> body = nlohmann::json::to_cbor(message);
  std::vector<std::uint8_t> frame(4 + body.size());
  // The length counts the body without these 4 bytes, lowest byte first: a body of 300 bytes gives
  // 44, 1, 0, 0.
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i)
    frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(frame.data() + 4, body.data(), body.size());
  return frame;
}

std::optional<int> run_worker_child_if_requested() {
  const char* marker = std::getenv(WORKER_ENV);
  // An empty marker counts as unset, and the program carries on as a normal start.
  if (!marker || !*marker) return std::nullopt;
  core::configure_headless_logging();
  auto log = core::logger("pipeline.worker");
  const std::string name = marker;
  // A worker never outlives the job that started it.
  const char* parent = std::getenv(WORKER_PARENT_ENV);
  if (!core::platform::tie_to_parent(parent ? std::atol(parent) : 0L)) return 1;

  // Returns the exit status, so that each failure can report and leave in one statement; whether
  // the send worked makes no difference to it.
  auto send_error = [](const std::string& text) {
    send(encode_frame({{"type", "error"}, {"error", text}}));
    return 1;
  };

  std::uint8_t header[4];
  if (!core::platform::read_std_input(header, 4))
    return send_error("worker received no task input");
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(header[i]) << (8 * i);
  if (n > MAX_FRAME) return send_error("worker task input too large");
  std::vector<std::uint8_t> body(n);
  if (!core::platform::read_std_input(body.data(), n))
    return send_error("worker task input truncated");
  // The parent holds the pipe open while it needs this worker: its end means stop now.
  core::platform::exit_when_input_ends(1);

  const WorkerTask* task = find_worker_task(name);
  if (!task) return send_error("unknown worker task: " + name);
  try {
    // Parsed inside the try block, so malformed CBOR is reported as an error frame like a failure
    // of the task itself.
    nlohmann::json input = nlohmann::json::from_cbor(body);
    StdoutContext ctx;
    nlohmann::json result = (*task)(input, ctx);
    if (!send(encode_frame({{"type", "result"}, {"result", result}}))) return 1;
    return 0;
  } catch (const std::exception& e) {
    log->error("worker task {} failed: {}", name, e.what());
    return send_error(e.what());
  } catch (const corvane::Cancelled&) {
    // Stopped by a termination request: the parent has gone or is stopping the job.
    return send_error("cancelled");
  }
}

WorkerProcess WorkerProcess::start(const std::string& task, const nlohmann::json& input,
                                   const std::filesystem::path& exe) {
  WorkerProcess w;
  const auto program = exe.empty() ? worker_executable() : exe;
  w.child_ = core::platform::ChildProcess::start(
      program, {},
      {{WORKER_ENV, task}, {WORKER_PARENT_ENV, std::to_string(core::platform::process_id())}});
  auto frame = encode_frame(input);
  if (!w.child_.write_stdin(frame.data(), frame.size())) {
    // The child is already running, and the throw leaves the caller no object to stop it with.
    w.child_.kill();
    throw corvane::Error("cannot send its task to worker " + task);
  }
  // Standard input stays open: the worker ends by itself when it closes (see the child's entry).
  return w;
}

// Looks in buffer_ before reading, as one read can bring several frames or part of one. Whole
// frames left over are handed out by the next calls without a read; a part waits there for its
// remaining bytes.
std::optional<WorkerMessage> WorkerProcess::next_message(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (buffer_.size() >= 4) {
      std::uint32_t n = 0;
      for (int i = 0; i < 4; ++i)
        n |= static_cast<std::uint32_t>(buffer_[static_cast<std::size_t>(i)]) << (8 * i);
      // With n = 300, nothing is taken until 304 bytes have arrived.
      if (buffer_.size() >= 4 + static_cast<std::size_t>(n)) {
        nlohmann::json msg =
            nlohmann::json::from_cbor(buffer_.begin() + 4, buffer_.begin() + 4 + n);
        buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + n);
        WorkerMessage m;
        const auto type = msg.value("type", std::string());
        if (type == "progress") {
          m.kind = WorkerMessage::Kind::Progress;
          m.fraction = msg.value("fraction", 0.0);
          m.payload = msg.value("info", nlohmann::json::object());
        } else if (type == "result") {
          m.kind = WorkerMessage::Kind::Result;
          m.payload = std::move(msg["result"]);
          finished_ = true;
        } else {
          // An unknown or absent type lands here too, so a message that is not understood ends the
          // exchange as an error.
          m.kind = WorkerMessage::Kind::Error;
          m.error = msg.value("error", std::string("worker failed"));
          finished_ = true;
        }
        return m;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast cuts towards zero: a deadline passed by 0.4 ms gives 0, not a negative count, and
    // still allows one more read.
    if (left.count() < 0) return std::nullopt;
    std::uint8_t chunk[65536];
    long got = child_.read_stdout(chunk, sizeof(chunk), static_cast<int>(left.count()));
    if (got < 0) return std::nullopt;
    if (got == 0) {
      // End of stream without a final message: the worker crashed or was killed.
      int status = child_.wait();
      finished_ = true;
      WorkerMessage m;
      m.kind = WorkerMessage::Kind::Error;
      m.error = "worker process ended unexpectedly (exit status " + std::to_string(status) + ")";
      return m;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + got);
  }
}

// Progress messages and empty polls keep the loop going; a result or an error ends it. keep_going
// is asked when a poll brings no message, on_progress at each progress message, and an empty
// function counts as consent.
nlohmann::json WorkerProcess::run(
    const std::function<bool(double, const nlohmann::json&)>& on_progress,
    const std::function<bool()>& keep_going) {
  for (;;) {
    auto m = next_message(std::chrono::milliseconds(200));
    if (!m) {
      // No message within the poll interval: give the caller a chance to stop.
      if (keep_going && !keep_going()) {
        kill();
        throw corvane::Cancelled();
      }
      continue;
    }
    switch (m->kind) {
      case WorkerMessage::Kind::Progress:
        if (on_progress && !on_progress(m->fraction, m->payload)) {
          kill();
          throw corvane::Cancelled();
        }
        break;
      case WorkerMessage::Kind::Result:
        wait();
        return std::move(m->payload);
      case WorkerMessage::Kind::Error:
        kill();
        throw corvane::Error(m->error);
    }
  }
}

}  // namespace corvane::pipeline
