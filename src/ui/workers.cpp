#include "ui/workers.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <typeinfo>
#include <vector>

#include <cxxabi.h>

#include <QCoreApplication>
#include <QPointer>

#include "core/log.h"
#include "pipeline/progress.h"
#include "pipeline/run.h"
#include "rinex/antex.h"

namespace corvane::ui {

namespace {

// The registry: (thread, stop flag) pairs whose thread has not finished. Only the UI thread adds
// and removes; the lock keeps running_workers() honest from anywhere.
struct Registry {
  std::mutex mutex;
  // The worker's stop flag, not the worker: it deletes itself on its own thread as that ends,
  // before the thread leaves the registry on the UI thread.
  std::vector<std::pair<QThread*, std::shared_ptr<std::atomic<bool>>>> pairs;
};

Registry& registry() {
  static Registry r;
  return r;
}

void forget(QThread* thread) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.pairs, [&](const auto& p) { return p.first == thread; });
}

void register_types() {
  static const bool done = [] {
    qRegisterMetaType<nlohmann::json>("nlohmann::json");
    qRegisterMetaType<corvane::pipeline::MultiResult>("corvane::pipeline::MultiResult");
    return true;
  }();
  (void)done;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type.name();
}

}  // namespace

void BackgroundWorker::work() {
  try {
    run();
  } catch (const std::exception& e) {
    // Each worker turns its failures into its failed signal; this is the last guard.
    core::logger("ui.workers")->error("worker ended by an uncaught failure: {}", e.what());
  } catch (...) {
    core::logger("ui.workers")->error("worker ended by an unknown failure");
  }
  emit ended();
}

QThread* start_in_thread(BackgroundWorker* worker) {
  register_types();
  auto* thread = new QThread();
  worker->moveToThread(thread);
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.pairs.emplace_back(thread, worker->stop_flag());
  }
  QObject::connect(thread, &QThread::started, worker, &BackgroundWorker::work);
  // Directly on the worker's thread (quit is thread-safe): a UI thread waiting for the end in
  // shutdown_workers could not deliver a queued quit.
  QObject::connect(worker, &BackgroundWorker::ended, thread, &QThread::quit, Qt::DirectConnection);
  // The worker's deferred deletion runs as its thread winds down; the thread object itself lives
  // on the UI thread and goes through the UI event loop.
  QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
  QObject::connect(thread, &QThread::finished, thread, [thread] {
    forget(thread);
    thread->deleteLater();
  });
  thread->start();
  return thread;
}

int running_workers() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return static_cast<int>(r.pairs.size());
}

bool shutdown_workers(int timeout_ms) {
  std::vector<std::pair<QThread*, std::shared_ptr<std::atomic<bool>>>> pairs;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    pairs = r.pairs;
  }
  for (const auto& [thread, stop] : pairs) *stop = true;
  const auto start = std::chrono::steady_clock::now();
  bool all = true;
  for (const auto& [thread, stop] : pairs) {
    if (timeout_ms < 0) {
      thread->wait();
      continue;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    const auto left = std::max<long long>(0, timeout_ms - spent);
    all = thread->wait(QDeadlineTimer(left)) && all;
  }
  return all;
}

void CallWorker::run() {
  try {
    const QVariant result = call_();
    emit finished(result);
  } catch (const CodedError& e) {
    emit failed(QString::fromStdString(e.code()), QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    emit failed(QStringLiteral("server"), QString::fromStdString(e.what()));
  }
}

void DownloadWorker::run() {
  try {
    const auto path =
        download_(address_, destination_, [this](std::uint64_t done, std::uint64_t total) {
          emit progressed(static_cast<qint64>(done), static_cast<qint64>(total));
          return !cancelled_->load();
        });
    if (*cancelled_) {
      emit failed(QStringLiteral("download"), QStringLiteral("cancelled"));
      return;
    }
    emit finished(QString::fromStdString(path.string()));
  } catch (const std::exception& e) {
    emit failed(QStringLiteral("download"), QString::fromStdString(e.what()));
  }
}

bool ProgressGate::pass(double fraction, const nlohmann::json& info, Clock::time_point now,
                        int outstanding) {
  const auto text = [&](const char* key) {
    return info.is_object() && info.contains(key) && info[key].is_string()
               ? info[key].get<std::string>()
               : std::string();
  };
  const std::string stage = text("stage"), step = text("step"), flight = text("flight");
  bool must = fraction >= 1.0 || !passed_at_;
  if (stage != stage_ || step != step_) {
    if (stage != stage_) flights_.clear();
    stage_ = stage;
    step_ = step;
    must = true;
  }
  if (!flight.empty() && flights_.insert(flight).second) must = true;
  if (!must && (outstanding > 0 || now - *passed_at_ < interval_)) return false;
  passed_at_ = now;
  return true;
}

PipelineWorker::PipelineWorker(pipeline::MultiJob job, const i18n::Translator& translator,
                               std::filesystem::path antex_path)
    : job_(std::move(job)), translator_(translator), antex_path_(std::move(antex_path)) {
  register_types();
  // Queued to the application's (the UI) thread: it runs as each report is taken off that
  // thread's queue, just before the window's own handler.
  if (auto* app = QCoreApplication::instance())
    connect(this, &PipelineWorker::progressed, app, [n = outstanding_] { --*n; });
}

void PipelineWorker::run() {
  std::string stage(pipeline::stage_name(pipeline::Stage::Antex));
  ProgressGate gate;
  const pipeline::ProgressFn progress = [&](double fraction, const nlohmann::json& info) {
    if (info.is_object() && info.contains("stage") && info["stage"].is_string())
      stage = info["stage"].get<std::string>();
    if (gate.pass(fraction, info, ProgressGate::Clock::now(), outstanding_->load())) {
      ++*outstanding_;
      emit progressed(fraction, info);
    }
    return !cancelled_->load();
  };
  try {
    // The first report only paints the stage; a cancel before it is honoured by the pipeline's
    // first checkpoint.
    progress(0.0, {{"stage", stage}});
    if (!antex_path_.empty()) {
      job_.antex = std::make_shared<const rinex::AntexTable>(rinex::parse_antex(antex_path_));
      job_.antex_path = antex_path_;
    } else if (!job_.antex) {
      job_.antex = rinex::load_bundled_antex();
    }
    auto result = pipeline::run_pipeline(job_, translator_, progress);
    emit finished(result);
  } catch (const std::exception& e) {
    // C++ keeps no call trace; the stage reached and the failure's kind say where it happened.
    const std::string where = "stage " + stage + ", " + type_name(typeid(e));
    core::logger("ui.workers")->error("processing failed ({}): {}", where, e.what());
    emit failed(QString::fromStdString(std::string(e.what()) + "\n" + where));
  }
}

}  // namespace corvane::ui
