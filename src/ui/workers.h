// Background workers: long operations (the processing job, a server call, a download) run on a
// thread of their own and report back through Qt signals, which reach the UI thread as queued
// calls. No worker touches a widget; cancellation is a flag the operation's progress callback
// reads.
//
// Every started worker sits in a process-wide registry until its thread has finished, so it
// lives on even when its starter keeps no reference, and quitting can cancel and wait for every
// running worker (shutdown_workers) instead of cutting a job off in the middle of a file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <QObject>
#include <QString>
#include <QThread>
#include <QVariant>

#include <nlohmann/json.hpp>

#include "pipeline/job.h"

namespace corvane::i18n {
class Translator;
}

namespace corvane::ui {

// The base of every worker: run() does the whole job once on the worker's thread; ended is
// emitted after it, whatever happened, and tells the thread to quit.
class BackgroundWorker : public QObject {
  Q_OBJECT
 public:
  BackgroundWorker() = default;
  // Asks the running operation to stop at its next checkpoint; no effect after the end.
  void cancel() { *cancelled_ = true; }
  bool cancel_requested() const { return *cancelled_; }
  // The stop flag itself, shared: the worker deletes itself on its own thread as it ends, before
  // its last queued signal reaches the starter, so a starter that may still ask for a stop holds
  // this instead of the worker.
  std::shared_ptr<std::atomic<bool>> stop_flag() const { return cancelled_; }

 public slots:
  void work();

 signals:
  void ended();

 protected:
  virtual void run() = 0;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// Moves `worker` (no parent) to a new thread, registers the pair, and starts the thread. The
// caller connects its handlers before this call. The pair leaves the registry when the thread
// has finished; both objects are then deleted through the event loop.
QThread* start_in_thread(BackgroundWorker* worker);

// Number of workers whose threads have not finished yet.
int running_workers();

// Cancels every running worker and waits for their threads, at most `timeout_ms` in total
// (negative: without limit). True when all have ended. For the end of the program.
bool shutdown_workers(int timeout_ms = -1);

// A failure that carries an error code for the caller (a server's own codes).
class CodedError : public std::runtime_error {
 public:
  CodedError(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// Runs one callable off the UI thread.
class CallWorker : public BackgroundWorker {
  Q_OBJECT
 public:
  explicit CallWorker(std::function<QVariant()> call) : call_(std::move(call)) {}

 signals:
  void finished(const QVariant& result);
  // code: the failure's own code (CodedError), else "server".
  void failed(const QString& code, const QString& message);

 protected:
  void run() override;

 private:
  std::function<QVariant()> call_;
};

// Downloads one file with the given download operation, which calls the progress callback after
// every block (bytes so far, total or 0 when unknown) and stops when it answers false.
class DownloadWorker : public BackgroundWorker {
  Q_OBJECT
 public:
  using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;
  using DownloadFn = std::function<std::filesystem::path(
      const std::string& address, const std::filesystem::path& destination, const Progress&)>;
  DownloadWorker(std::string address, std::filesystem::path destination, DownloadFn download)
      : address_(std::move(address)),
        destination_(std::move(destination)),
        download_(std::move(download)) {}

 signals:
  void progressed(qint64 done, qint64 total);
  void finished(const QString& path);
  void failed(const QString& code, const QString& message);

 protected:
  void run() override;

 private:
  std::string address_;
  std::filesystem::path destination_;
  DownloadFn download_;
};

// Which of the pipeline's progress reports reach the window. The pipeline reports every epoch of
// every flight, and flights solved side by side interleave their reports; the window must show
// the job's state of now, not work through a backlog. A report passes when it starts a stage or a
// step, is the first of a flight within its stage, or ends the job (fraction 1); any other passes
// only when `interval` has gone by since the last one passed and the window has taken every
// report sent before (`outstanding` is 0). Plain value; one caller thread.
class ProgressGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressGate(std::chrono::milliseconds interval = std::chrono::milliseconds(40))
      : interval_(interval) {}
  bool pass(double fraction, const nlohmann::json& info, Clock::time_point now, int outstanding);

 private:
  std::chrono::milliseconds interval_;
  std::string stage_, step_;
  std::set<std::string> flights_;  // seen within the current stage
  std::optional<Clock::time_point> passed_at_;
};

// Runs the processing job: the antenna table (the given file, else the bundled one when the job
// carries none), then run_pipeline with a progress callback that answers stop once cancel() was
// called. Reports reach progressed through a ProgressGate, so the window follows the job without a
// backlog however many flights report at once. A cancelled job ends with finished (result marked
// cancelled), every failure with failed (message, a line break, where it failed).
class PipelineWorker : public BackgroundWorker {
  Q_OBJECT
 public:
  PipelineWorker(pipeline::MultiJob job, const i18n::Translator& translator,
                 std::filesystem::path antex_path);

 signals:
  void progressed(double fraction, const nlohmann::json& info);
  void finished(const corvane::pipeline::MultiResult& result);
  void failed(const QString& message);

 protected:
  void run() override;

 private:
  pipeline::MultiJob job_;
  const i18n::Translator& translator_;
  std::filesystem::path antex_path_;
  // Reports emitted and not yet taken off the UI thread's queue (counted down there).
  std::shared_ptr<std::atomic<int>> outstanding_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace corvane::ui

Q_DECLARE_METATYPE(nlohmann::json)
Q_DECLARE_METATYPE(corvane::pipeline::MultiResult)
