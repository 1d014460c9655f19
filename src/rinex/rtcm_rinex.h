// Conversion of an RTCM 3 raw rover log into a RINEX 3.04 mixed observation file (GPS, Galileo
// and BeiDou MSM4/MSM5 observations), so that every RINEX consumer reads it unchanged.
//
// The file is written to a temporary name in the destination folder and renamed into place when
// complete. Throws corvane::Error: "<log name>: no MSM observations decoded (not a supported
// RTCM3 stream?)" when nothing decodes, and a clear message when the log cannot be read, the
// marker name is not ASCII, the output would replace the log itself, or writing fails.
// Safe from any thread for distinct output files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/gps_time.h"
#include "rinex/header.h"
#include "rinex/observation.h"

namespace corvane::rinex {

// What a conversion wrote: the epoch count, the file's header as parsed from the text written
// (its first and last epoch times filled in), so that nobody has to read the file back for them.
struct RinexConversion {
  int epochs = 0;
  RinexHeader header;
};

// `progress` (optional) gets the fraction of the log decoded and answers false to stop; a stop
// throws corvane::Cancelled before anything is written.
RinexConversion convert_rtk_log(const std::filesystem::path& log_path,
                                const std::filesystem::path& out_path, core::GPSTime approx_time,
                                const std::string& marker_name = "ROVER",
                                const std::function<bool(double)>& progress = {});

// The same, returning the number of epochs written.
int convert_rtk_to_rinex(const std::filesystem::path& log_path,
                         const std::filesystem::path& out_path, core::GPSTime approx_time,
                         const std::string& marker_name = "ROVER",
                         const std::function<bool(double)>& progress = {});

// The RINEX 3.04 text of decoded epochs (the file's whole content). Epochs must not be empty.
std::string rinex304_text(const std::vector<EpochObs>& epochs, const std::string& marker_name);

}  // namespace corvane::rinex
