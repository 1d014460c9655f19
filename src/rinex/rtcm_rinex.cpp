/*
 * Converts a raw RTCM log into one RINEX 3.04 text and writes it in a single step. Epochs are all
 * decoded into memory first, because the header must list every observation code before the first
 * data row. The sorted code list per system then fixes both the header lines and the columns of
 * each row, so the two must keep coming from the same list. Refusals and cancellation happen
 * before the output is touched, and the returned header is parsed from the text just written.
 */
#include "rinex/rtcm_rinex.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/log.h"
#include "rinex/header.h"
#include "rinex/rtcm_stream.h"
#include "rinex/text_reader.h"

namespace corvane::rinex {

namespace fs = std::filesystem;

namespace {

using Buf = fmt::memory_buffer;

void add_header_line(Buf& b, std::string_view content, std::string_view label) {
  const std::string line = rinex::header_line(content, label);
  b.append(line.data(), line.data() + line.size());
}

// Order of the systems in the header. A system whose letter is absent here gets no code lines,
// though its satellites would still get rows, so a new system must be added here too.
constexpr std::string_view SYSTEM_ORDER = "GEC";

// Fills one 16-character column: 14 for the value, one each for the loss-of-lock and strength
// digits. A null pointer means the satellite lacks this code; blanks keep the following columns in
// place.
void write_value(Buf& b, const ObsValue* v) {
  constexpr std::string_view blank16 = "                ";
  if (!v || !std::isfinite(v->value)) {
    b.append(blank16);
    return;
  }
  char field[64];
  const auto r = fmt::format_to_n(field, sizeof field, "{:14.3f}", v->value);
  // The reported size is the full length needed, so an over-wide number shows up here:
  // 12345678901.123 needs 15 characters and becomes blank.
  if (r.size != 14) {  // does not fit the column: left out rather than shifting the line
    b.append(blank16);
    return;
  }
  b.append(field, field + 14);
  // Zero is written as a blank, as is anything outside 1 to 9.
  const auto digit = [](int d) { return d > 0 && d <= 9 ? static_cast<char>('0' + d) : ' '; };
  b.push_back(digit(v->lli));
  b.push_back(digit(v->snr));
}

}  // namespace

std::string rinex304_text(const std::vector<EpochObs>& epochs, const std::string& marker_name) {
  // Codes per system, alphabetical.
  std::map<char, std::vector<ObsCode>> codes;
  // Collects the union over all epochs, so a code seen only once still gets a column throughout.
  for (const EpochObs& e : epochs)
    for (const SatObs& s : e.sats)
      for (const CodedObs& co : e.obs(s)) {
        auto& list = codes[s.sat.system()];
        if (std::find(list.begin(), list.end(), co.code) == list.end()) list.push_back(co.code);
      }
  for (auto& [sys, list] : codes)
    std::sort(list.begin(), list.end(),
              [](const ObsCode& a, const ObsCode& b) { return a.view() < b.view(); });

  Buf b;
  add_header_line(b, "     3.04           OBSERVATION DATA    M (MIXED)", "RINEX VERSION / TYPE");
  add_header_line(b, fmt::format("{:<20}{}", "Corvane", "RTCM3->RINEX conv."),
                  "PGM / RUN BY / DATE");
  add_header_line(b, marker_name, "MARKER NAME");
  add_header_line(b, "", "OBSERVER / AGENCY");
  add_header_line(b, "", "REC # / TYPE / VERS");
  add_header_line(b, "", "ANT # / TYPE");
  add_header_line(b, fmt::format("{:14.4f}{:14.4f}{:14.4f}", 0.0, 0.0, 0.0), "APPROX POSITION XYZ");
  add_header_line(b, fmt::format("{:14.4f}{:14.4f}{:14.4f}", 0.0, 0.0, 0.0),
                  "ANTENNA: DELTA H/E/N");
  for (char sys : SYSTEM_ORDER) {
    const auto it = codes.find(sys);
    if (it == codes.end() || it->second.empty()) continue;
    const auto& list = it->second;
    // Each line holds 13 codes: 6 characters of prefix plus 13 * 4 makes 58, within the 60 columns
    // before the label. With 14 codes, a second line starts with six spaces instead of the system
    // and count.
    for (std::size_t i = 0; i < list.size(); i += 13) {
      std::string line = i == 0 ? fmt::format("{}  {:3d}", sys, list.size()) : std::string(6, ' ');
      for (std::size_t k = i; k < std::min(list.size(), i + 13); ++k) line += " " + list[k].str();
      add_header_line(b, line, "SYS / # / OBS TYPES");
    }
  }
  // Takes the first epoch in the list, which is why the list must not be empty.
  const core::CalendarFields first = core::calendar_fields(epochs.front().time.to_datetime());
  add_header_line(b,
                  fmt::format("{:6d}{:>6}{:>6}{:>6}{:>6}{:13.7f}     GPS", first.year,
                              fmt::format("{:02d}", first.month), fmt::format("{:02d}", first.day),
                              fmt::format("{:02d}", first.hour),
                              fmt::format("{:02d}", first.minute), first.second),
                  "TIME OF FIRST OBS");
  add_header_line(b, "", "END OF HEADER");

  std::vector<const SatObs*> order;
  for (const EpochObs& e : epochs) {
    const core::CalendarFields c = core::calendar_fields(e.time.to_datetime());
    order.clear();
    // Sorting pointers gives rows by satellite name, C before E before G, without altering the
    // caller's epochs. They stay valid only while this epoch is being written.
    for (const SatObs& s : e.sats) order.push_back(&s);
    std::sort(order.begin(), order.end(),
              [](const SatObs* a, const SatObs* b) { return a->sat.view() < b->sat.view(); });
    fmt::format_to(std::back_inserter(b),
                   "> {:4d} {:02d} {:02d} {:02d} {:02d}{:11.7f}  {:1d}{:3d}\n", c.year, c.month,
                   c.day, c.hour, c.minute, c.second, e.flag, order.size());
    for (const SatObs* s : order) {
      b.append(s->sat.view());
      const auto it = codes.find(s->sat.system());
      // Walks the system's full code list, not the satellite's own values, so that each value
      // lands under its header code.
      if (it != codes.end())
        for (const ObsCode& code : it->second) write_value(b, e.find(*s, code));
      b.push_back('\n');
    }
  }
  return fmt::to_string(b);
}

int convert_rtk_to_rinex(const fs::path& log_path, const fs::path& out_path,
                         core::GPSTime approx_time, const std::string& marker_name,
                         const std::function<bool(double)>& progress) {
  return convert_rtk_log(log_path, out_path, approx_time, marker_name, progress).epochs;
}

RinexConversion convert_rtk_log(const fs::path& log_path, const fs::path& out_path,
                                core::GPSTime approx_time, const std::string& marker_name,
                                const std::function<bool(double)>& progress) {
  // The bytes are taken as unsigned so that those from 0x80 up are caught even where char is
  // signed.
  for (unsigned char c : marker_name)
    if (c >= 0x80 || c < 0x20)
      throw Error(log_path.filename().string() + ": marker name \"" + marker_name +
                  "\" is not plain ASCII and cannot be written to RINEX");
  std::error_code ec;
  // Compares the files themselves, not the path text, so another spelling or a link to the log is
  // caught as well. This must come before the write, which replaces an existing file.
  if (fs::exists(out_path, ec) && fs::equivalent(out_path, log_path, ec))
    throw Error(log_path.filename().string() + ": the RINEX output would replace the log itself");

  RtcmObsStream stream(log_path, approx_time);
  std::vector<EpochObs> epochs;
  EpochObs e;
  std::size_t last_report = 0;
  while (stream.next(e)) {
    epochs.push_back(e);
    // Reports only after more than 1 MiB (1 << 20 bytes) of further input, which keeps the
    // callback rare on long logs.
    if (progress && stream.position() - last_report > (1u << 20)) {
      last_report = stream.position();
      if (!progress(static_cast<double>(last_report) / static_cast<double>(stream.size_bytes())))
        throw Cancelled();
    }
  }
  // Both the text writer and the search for the earliest and latest epoch below need at least one
  // epoch.
  if (epochs.empty())
    throw Error(log_path.filename().string() +
                ": no MSM observations decoded (not a supported RTCM3 stream?)");

  const std::string text = rinex304_text(epochs, marker_name);
  core::write_file_atomic(out_path, text, core::Existing::Replace);
  // The answer is ignored here, since the file is already in place and there is nothing left to
  // stop.
  if (progress) progress(1.0);
  core::logger("rinex.rtcm")
      ->info("{}: {} epochs written to {}", log_path.filename().string(), epochs.size(),
             out_path.string());
  RinexConversion out;
  out.epochs = static_cast<int>(epochs.size());
  // The 14 characters kept are the 13 of the label and the line break after it; the data rows are
  // not parsed.
  const std::size_t end = text.find("END OF HEADER");
  auto header_text =
      TextReader::from_string(text.substr(0, end == std::string::npos ? text.size() : end + 14));
  out.header = parse_header(header_text);
  // Searches by time rather than taking the ends of the list, so the range holds even if epochs
  // are out of order.
  const auto [first, last] =
      std::minmax_element(epochs.begin(), epochs.end(),
                          [](const EpochObs& a, const EpochObs& b) { return a.time < b.time; });
  out.header.time_first = first->time;
  out.header.time_last = last->time;
  return out;
}

}  // namespace corvane::rinex
