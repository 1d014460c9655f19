// A worker executable for the worker-process tests: the product's worker entry with one task of
// its own, "echo", which reports two progress steps and sends its input back; on request it
// fails, crashes, or stays busy (a worker whose parent is gone must still end).
#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "core/error.h"
#include "pipeline/worker.h"

int main() {
  using corvane::pipeline::WorkerContext;
  corvane::pipeline::register_worker_task(
      "echo", [](const nlohmann::json& input, WorkerContext& ctx) {
        ctx.progress(0.5, {{"stage", "echo"}});
        ctx.progress(1.0, {{"stage", "echo"}});
        if (input.contains("fail")) throw corvane::Error(input["fail"].get<std::string>());
        if (input.contains("crash")) std::abort();
        if (input.contains("hold"))
          std::this_thread::sleep_for(std::chrono::duration<double>(input["hold"].get<double>()));
        return nlohmann::json{{"echo", input}, {"pid", static_cast<long>(::getpid())}};
      });
  if (auto status = corvane::pipeline::run_worker_child_if_requested()) return *status;
  return 2;  // started without the worker marker
}
