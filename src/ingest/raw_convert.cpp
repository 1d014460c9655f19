/*
 * Chooses one raw log of a flight, converts it to a RINEX observation file in the cache folder and
 * returns the scan record for it. The path variant reads the first MRK file and hands its events
 * to the log variant, which does the checks and the conversion. The returned pair has three
 * outcomes: a record, an error text, or neither when there is no log to convert.
 */
#include "ingest/raw_convert.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "mark/mrk.h"
#include "rinex/rtcm_rinex.h"

namespace corvane::ingest {

namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 code point at s[i] (advancing i); invalid bytes count as one character.
char32_t next_code_point(const std::string& s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the sequence length; 0 marks a byte that cannot start
  // one. For "ç" (C3 A7) the length is 2, the mask 0x7F >> 2 = 0x1F leaves 3, and (3 << 6) | 0x27
  // gives U+00E7.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the string is caught here too, before the loop below could
  // read past it. Advancing by one byte guarantees that the caller's loop ends.
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

}  // namespace

std::string ascii_marker_name(const std::string& name) {
  std::string out;
  // Each code point adds exactly one output character, so the limit of 20 counts characters, not
  // UTF-8 bytes: "Uçuş" is 6 bytes but yields the 4 characters "Ucus".
  for (std::size_t i = 0; i < name.size() && out.size() < 20;) {
    const char32_t cp = next_code_point(name, i);
    switch (cp) {
      case U'ç':
        out += 'c';
        break;
      case U'Ç':
        out += 'C';
        break;
      case U'ğ':
        out += 'g';
        break;
      case U'Ğ':
        out += 'G';
        break;
      case U'ı':
        out += 'i';
        break;
      case U'İ':
        out += 'I';
        break;
      case U'ö':
        out += 'o';
        break;
      case U'Ö':
        out += 'O';
        break;
      case U'ş':
        out += 's';
        break;
      case U'Ş':
        out += 'S';
        break;
      case U'ü':
        out += 'u';
        break;
      case U'Ü':
        out += 'U';
        break;
      default:
        out += cp < 0x80 ? static_cast<char>(cp) : '_';
    }
  }
  return out;
}

namespace {

// The log to convert: the .bin log (the aircraft's own conversion keeps only L1/L2; the .bin log
// also carries L5/E5a/E6/E5b), else the .rtk log when the flight has no observation file.
std::optional<fs::path> pick_log(const std::vector<fs::path>& raw_logs, bool has_obs) {
  std::optional<fs::path> log;
  for (const auto& p : raw_logs)
    if (core::ascii_lower(p.extension().string()) == ".bin") {
      log = p;
      break;
    }
  // Reached without a .bin log only; an existing observation file then makes the .rtk log
  // unnecessary.
  if (!log && !has_obs) {
    for (const auto& p : raw_logs)
      if (core::ascii_lower(p.extension().string()) == ".rtk") {
        log = p;
        break;
      }
  }
  return log;
}

}  // namespace

std::pair<std::optional<ScannedFile>, std::optional<std::string>> convert_raw_rover_paths(
    const std::vector<fs::path>& raw_logs, const std::vector<fs::path>& mrk_paths,
    const std::string& flight_name, const fs::path& cache_dir, bool has_obs) {
  // Tested before the MRK file is opened, so a flight with nothing to convert costs no read and
  // reports no error.
  if (!pick_log(raw_logs, has_obs)) return {std::nullopt, std::nullopt};
  std::vector<mark::TriggerEvent> events;
  if (!mrk_paths.empty()) {
    // A read failure leaves events empty, which convert_raw_rover_logs turns into its "has no
    // readable events" text.
    try {
      events = mark::read_mrk(mrk_paths.front());
    } catch (const std::exception&) {
    }
  }
  return convert_raw_rover_logs(
      raw_logs, mrk_paths.empty() ? std::string() : mrk_paths.front().filename().string(), events,
      flight_name, cache_dir, has_obs);
}

std::pair<std::optional<ScannedFile>, std::optional<std::string>> convert_raw_rover_logs(
    const std::vector<fs::path>& raw_logs, const std::string& first_mrk_name,
    const std::vector<mark::TriggerEvent>& events, const std::string& flight_name,
    const fs::path& cache_dir, bool has_obs) {
  const auto log = pick_log(raw_logs, has_obs);
  if (!log) return {std::nullopt, std::nullopt};
  const std::string log_name = log->filename().string();
  if (first_mrk_name.empty()) return {std::nullopt, log_name + ": no .MRK to anchor the GPS week"};
  if (events.empty())
    return {std::nullopt, log_name + ": " + first_mrk_name + " has no readable events"};

  std::error_code ec;
  // The error_code overload keeps a failed creation from throwing, since this call stands outside
  // the try block.
  fs::create_directories(cache_dir, ec);
  // The flight's folder path keeps two flights with the same folder name apart.
  const std::string folder_key = fmt::format(
      "{:08x}", static_cast<unsigned>(std::hash<std::string>{}(log->parent_path().string())));
  const fs::path out =
      cache_dir / (flight_name + "_" + folder_key + "_" + log->stem().string() + ".obs");
  // Takes the earliest trigger by time, whatever the order of the list. The dereference relies on
  // events being non-empty, as checked above.
  const auto anchor =
      std::min_element(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return a.time < b.time;
      })->time;
  rinex::RinexConversion conv;
  try {
    // The converter replaces an earlier conversion of the same log: it is redone on every run.
    std::error_code rm;
    fs::remove(out, rm);
    conv = rinex::convert_rtk_log(*log, out, anchor, ascii_marker_name(flight_name));
  } catch (const std::exception& e) {
    return {std::nullopt, log_name + ": RTCM3 conversion failed: " + e.what()};
  }
  core::logger("ingest.raw")
      ->info("{}: converted {} -> {} epochs ({})", flight_name, log_name, conv.epochs,
             out.filename().string());
  // The header comes from the converter's result, so the new file is not parsed again; it is moved
  // out last, after the log line has used conv.
  return {_converted_rinex(out, std::move(conv.header)), std::nullopt};
}

}  // namespace corvane::ingest
