/*
 * Simulates one continuous 900 s recording in a work folder and cuts it into three flight folders
 * beside a shared base folder. generate() must run first, since the base and navigation files are
 * moved out of its output and the rover and trigger files are read back as text. For each time
 * window, slice_obs() copies the matching observation records, and the trigger loop picks the
 * matching lines and has sample_photo() make an image for each. The cuts share one simulation, so
 * the returned scenario's truth covers the flights and the breaks between them.
 */
#include "selftest/sample_survey.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <turbojpeg.h>
#include <exiv2/exiv2.hpp>

#include "core/error.h"

namespace corvane::selftest {

namespace fs = std::filesystem;

namespace {

// A file that did not open leaves `f` failed and throws. An empty file sets the fail bit of `ss`
// instead, so it comes back as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  if (!f) throw corvane::Error("cannot read " + p.string());
  return ss.str();
}

// Closing before the check flushes the buffer, so an error that appears only at the final flush,
// such as a full disk, still throws.
void write_all(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  f.close();
  if (!f) throw corvane::Error("cannot write " + p.string());
}

core::CalendarFields fields_at(double tow) {
  return core::calendar_fields(core::GPSTime::from_week_tow(WEEK, tow).to_datetime());
}

// Epoch-line time of an observation record "> 2026 06 07 05 00 00.0000000  0  8" as seconds of
// week.
double epoch_tow(const std::string& line) {
  int y, mo, d, h, mi;
  double s;
  // -1 lies before any window used here, so a record whose epoch line does not parse is left out
  // of the slice.
  if (std::sscanf(line.c_str(), "> %d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s) != 6) return -1.0;
  const double t0 = T0_TOW;
  const auto f0 = fields_at(t0);
  // Same day as the start of the recording: seconds since its midnight.
  const double day0 = t0 - (f0.hour * 3600.0 + f0.minute * 60.0 + f0.second);
  // With the start at 18000 s on day 7 at 05:00, day0 is 0, and a record at 05:05:00 gives 5 *
  // 3600 + 5 * 60 = 18300. The day difference is taken within one month.
  return day0 + (d - f0.day) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
}

// The observation file restricted to epochs in [from, to], with its first-epoch header line.
std::pair<std::string, std::size_t> slice_obs(const std::string& text, double from, double to) {
  const std::size_t end_header = text.find("END OF HEADER");
  const std::size_t body = text.find('\n', end_header) + 1;
  std::string header = text.substr(0, body);
  const auto f = fields_at(from);
  std::string first =
      fmt::format("  {:04d}    {:02d}    {:02d}    {:02d}    {:02d}   {:02d}.0000000     GPS",
                  f.year, f.month, f.day, f.hour, f.minute, static_cast<int>(f.second));
  // The label must keep its place at column 60, so the new time is padded to exactly the width of
  // the text it replaces.
  first.resize(60, ' ');
  const std::size_t tfo = header.find("TIME OF FIRST OBS");
  const std::size_t line_start = header.rfind('\n', tfo) + 1;
  header.replace(line_start, tfo - line_start, first);

  std::string out = header;
  std::size_t count = 0;
  std::size_t pos = body;
  while (pos < text.size()) {
    // A record runs from its ">" to the next ">" at a line start. The last one has no successor
    // and runs to the end of the text.
    std::size_t next = text.find("\n>", pos);
    next = next == std::string::npos ? text.size() : next + 1;
    const std::size_t eol = text.find('\n', pos);
    const double t = epoch_tow(text.substr(pos, eol - pos));
    // Both ends count, so a 240 s window at 1 s steps holds 241 records. The small tolerance
    // absorbs rounding in the summed seconds.
    if (t >= from - 1e-6 && t <= to + 1e-6) {
      out.append(text, pos, next - pos);
      ++count;
    }
    pos = next;
  }
  return {out, count};
}

}  // namespace

std::string sample_photo(const core::DateTime& utc, int width, int height) {
  // A texture with edges everywhere, so blur screening scores it sharp.
  std::vector<unsigned char> px(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const auto seed = static_cast<unsigned>(utc.time_since_epoch().count() / 1000);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Squares of 6 pixels alternate between 50 and 200, and an odd seed swaps them. The added
      // ripple is at most 22, so the brightest pixel is 222 and fits a byte.
      const unsigned v = (static_cast<unsigned>(x / 6 + y / 6) + seed) % 2 ? 200u : 50u;
      px[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
         static_cast<std::size_t>(x)] =
          static_cast<unsigned char>(v + static_cast<unsigned>((x * 7 + y * 13) % 23));
    }
  tjhandle tj = tjInitCompress();
  if (!tj) throw corvane::Error("cannot start the JPEG encoder");
  // A null buffer makes the encoder allocate the output, which tjFree must release. The result is
  // copied and both resources are freed before the failure check, so the throw leaks nothing.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(tj, px.data(), width, 0, height, TJPF_GRAY, &buf, &size, TJSAMP_GRAY, 85, 0);
  std::string jpeg = rc == 0 ? std::string(reinterpret_cast<char*>(buf), size) : std::string();
  tjFree(buf);
  tjDestroy(tj);
  if (jpeg.empty()) throw corvane::Error("cannot encode a sample photo");

  const auto f = core::calendar_fields(utc);
  const auto ms = static_cast<int>(
      (std::chrono::duration_cast<std::chrono::microseconds>(utc.time_since_epoch()).count() %
       1000000) /
      1000);
  Exiv2::ExifData ed;
  ed["Exif.Image.Make"] = "DJI";
  ed["Exif.Image.Model"] = "FC6310R";
  ed["Exif.Photo.DateTimeOriginal"] =
      fmt::format("{:04d}:{:02d}:{:02d} {:02d}:{:02d}:{:02d}", f.year, f.month, f.day, f.hour,
                  f.minute, static_cast<int>(f.second));
  // The tag holds the digits after the decimal point, so the zero padding matters: 45 ms must be
  // "045", as "45" would read as 0.45 s.
  ed["Exif.Photo.SubSecTimeOriginal"] = fmt::format("{:03d}", ms);
  ed["Exif.Photo.FocalLength"] = Exiv2::URational(88, 10);
  auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()),
                                         static_cast<long>(jpeg.size()));
  image->setExifData(ed);
  image->writeMetadata();
  // Writing the metadata changes the size of the in-memory image, so the size is taken afterwards,
  // and the position is reset to read from the first byte.
  auto& io = image->io();
  io.seek(0, Exiv2::BasicIo::beg);
  std::string out(static_cast<std::size_t>(io.size()), '\0');
  io.read(reinterpret_cast<Exiv2::byte*>(out.data()), static_cast<long>(out.size()));
  return out;
}

SampleSurvey generate_sample_survey(const fs::path& root, bool with_photos) {
  struct Slice {
    double from, to;
  };
  // Offsets from the start of the recording, seconds: 4, 6 and 3 minute flights with breaks.
  const std::array<Slice, 3> slices = {Slice{0.0, 240.0}, Slice{300.0, 660.0}, Slice{720.0, 900.0}};

  fs::create_directories(root);
  // Lying inside `root`, the work folder normally shares its file system, which the renames below
  // need.
  const fs::path work = root / ".corvane-sample-work";
  SampleSurvey out;
  out.root = root;
  out.scenario = generate(work, slices.back().to, 1.0, 0.3, 0.002, 7, 5.0);
  // The work folder is deleted at the end, so the scenario is pointed at the folder that remains.
  out.scenario.folder = root;

  const fs::path base_dir = root / "Base";
  fs::create_directories(base_dir);
  const auto doy = [] {
    const auto f = fields_at(T0_TOW);
    static const int cum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    // For 7 June 2026 this is 151 + 7 = 158 with no leap day, giving the name SYNB1580.26O.
    return cum[f.month - 1] + f.day + (leap && f.month > 2 ? 1 : 0);
  }();
  const auto yy = fields_at(T0_TOW).year % 100;
  out.base_obs = base_dir / fmt::format("SYNB{:03d}0.{:02d}O", doy, yy);
  out.nav = base_dir / fmt::format("SYNB{:03d}0.{:02d}N", doy, yy);
  fs::rename(work / "BASE.obs", out.base_obs);
  fs::rename(work / "BRDC.nav", out.nav);

  const std::string rover = read_all(work / "ROVER.obs");
  const std::string mrk = read_all(work / "FLIGHT_Timestamp.MRK");
  for (std::size_t k = 0; k < slices.size(); ++k) {
    const double from = T0_TOW + slices[k].from, to = T0_TOW + slices[k].to;
    const auto f = fields_at(from);
    SampleFlight fl;
    fl.name = fmt::format("DJI_{:04d}{:02d}{:02d}{:02d}{:02d}_{:03d}", f.year, f.month, f.day,
                          f.hour, f.minute, k + 1);
    fl.folder = root / fl.name;
    fl.start_tow = from;
    fl.end_tow = to;
    fs::create_directories(fl.folder);
    auto [obs, epochs] = slice_obs(rover, from, to);
    fl.epochs = epochs;
    fl.rover_obs = fl.folder / (fl.name + "_Rinex.obs");
    write_all(fl.rover_obs, obs);

    // Triggers of this flight, renumbered from 1 as the camera does for each flight.
    std::string flight_mrk;
    int seq = 0;
    std::istringstream lines(mrk);
    for (std::string line; std::getline(lines, line);) {
      const auto tab1 = line.find('\t');
      const auto tab2 = line.find('\t', tab1 + 1);
      if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
      const double tow = std::stod(line.substr(tab1 + 1, tab2 - tab1 - 1));
      // Triggers in the breaks match no window and vanish. The first flight keeps those from 5.3 s
      // to 235.3 s, which is 47.
      if (tow < from || tow > to) continue;
      ++seq;
      flight_mrk += std::to_string(seq) + line.substr(tab1) + "\n";
      if (with_photos) {
        // Photo names and EXIF use UTC while folder names use GPS time, so a trigger at 05:00:05.3
        // GPS is stamped 04:59:47.3, 18 s earlier.
        const auto utc = core::GPSTime::from_week_tow(WEEK, tow).to_utc_datetime();
        const auto pf = core::calendar_fields(utc);
        const fs::path photo =
            fl.folder / fmt::format("DJI_{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}_{:04d}_D.JPG",
                                    pf.year, pf.month, pf.day, pf.hour, pf.minute,
                                    static_cast<int>(pf.second), seq);
        write_all(photo, sample_photo(utc));
        fl.photos.push_back(photo);
      }
    }
    fl.mrk = fl.folder / (fl.name + "_Timestamp.MRK");
    write_all(fl.mrk, flight_mrk);
    out.flights.push_back(std::move(fl));
  }
  // The survey is complete by now, so a failure to delete the work folder is ignored rather than
  // thrown.
  std::error_code ec;
  fs::remove_all(work, ec);
  return out;
}

}  // namespace corvane::selftest
