/*
 * Gives out named spdlog loggers that all write through one shared stderr sink, with the chosen
 * format and level held in a single mutex-guarded state. Both configure functions go through
 * apply(), which stores the choice, swaps the sink's formatter and re-levels the loggers already
 * registered. logger() takes its level from the same state, so a logger created after a configure
 * call matches the earlier ones.
 */
#include "core/log.h"

#include <mutex>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace corvane::core {

namespace {

const char* level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

// "%*" prints the level as Python-style upper-case word padded to seven columns.
class LevelWordFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // The width is a minimum: "INFO" gains three spaces, while the eight letters of "CRITICAL" are
    // kept whole and push the rest of the line by one column.
    auto text = fmt::format("{:<7}", level_word(msg.level));
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelWordFlag>();
  }
};

struct LogState {
  std::mutex mutex;
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::warn;
  bool desktop = false;
};

LogState& state() {
  static LogState s;
  return s;
}

std::unique_ptr<spdlog::formatter> make_formatter(bool desktop) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  if (desktop) {
    f->add_flag<LevelWordFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
  } else {
    f->set_pattern("%v");
  }
  return f;
}

void apply(bool desktop, spdlog::level::level_enum level) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.desktop = desktop;
  s.level = level;
  s.sink->set_formatter(make_formatter(desktop));
  // A logger carries its own level, so the registered ones must be changed one by one; the
  // formatter belongs to the shared sink and was replaced once above.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  static std::once_flag formatter_once;
  // Without a configure call the sink would still print in spdlog's default pattern. If apply()
  // ran first, s.desktop already holds its choice and the same format is set again.
  std::call_once(formatter_once, [&] { s.sink->set_formatter(make_formatter(s.desktop)); });
  auto l = std::make_shared<spdlog::logger>(name, s.sink);
  l->set_level(s.level);
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered the same name between get() and here.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return l;
}

void configure_headless_logging() {
  apply(false, spdlog::level::warn);
}

void configure_desktop_logging() {
  apply(true, spdlog::level::info);
}

}  // namespace corvane::core
