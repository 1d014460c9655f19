// Writes a survey folder with one long 10 Hz flight for timed runs of the whole job
// (`/usr/bin/time -v corvane --process FOLDER`): the hard synthetic flight (GPS and Galileo, three
// bands, satellites rising and setting, phase multipath, slips and dropouts; 3 km from the base)
// over MINUTES minutes, its base logging every second, the broadcast records of both systems and a
// trigger file with one trigger every 2 s. No photos: the figure measured is the solve and the
// track's deliverables.
//
// usage: long_flight_survey MINUTES FOLDER [RATE_HZ]
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "core/frames.h"
#include "core/gps_time.h"
#include "rinex/rtcm_rinex.h"
#include "selftest/hard_flight.h"
#include "selftest/synthetic.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string header_line(const std::string& content, const std::string& label) {
  return fmt::format("{:<60}{:<20}\n", content, label);
}

// RINEX 3.04 navigation text of the flight's Keplerian records (GPS and Galileo layouts share
// the eight lines).
std::string nav_text(const rinex::NavData& nav) {
  std::string t;
  t += header_line("     3.04           N: GNSS NAV DATA    M: MIXED", "RINEX VERSION / TYPE");
  t += header_line("    18", "LEAP SECONDS");
  t += header_line("", "END OF HEADER");
  for (const auto& [sat, list] : nav.kepler)
    for (const auto& k : list) {
      const auto f = core::calendar_fields(k.toc.to_datetime());
      t += fmt::format("{} {:04d} {:02d} {:02d} {:02d} {:02d} {:02d}", sat.str(), f.year, f.month,
                       f.day, f.hour, f.minute, static_cast<int>(f.second));
      t += selftest::nav_value(k.af0) + selftest::nav_value(k.af1) + selftest::nav_value(k.af2) +
           "\n";
      auto line = [&](double a, double b, double c, double d) {
        t += "    " + selftest::nav_value(a) + selftest::nav_value(b) + selftest::nav_value(c) +
             selftest::nav_value(d) + "\n";
      };
      const bool gal = sat.system() == 'E';
      line(k.iode, k.crs, k.delta_n, k.m0);
      line(k.cuc, k.e, k.cus, k.sqrt_a);
      line(k.toe, k.cic, k.omega0, k.cis);
      line(k.i0, k.crc, k.omega, k.omega_dot);
      line(k.idot, gal ? static_cast<double>(k.data_sources) : 0.0, static_cast<double>(k.week),
           0.0);
      line(2.0, k.sv_health, k.tgd, gal ? k.tgd2 : k.iode);
      line(k.toe - 3600.0, 4.0, 0.0, 0.0);
    }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: long_flight_survey MINUTES FOLDER [RATE_HZ]\n";
    return 2;
  }
  const double minutes = std::atof(argv[1]);
  const fs::path root = argv[2];
  const double rate = argc > 3 ? std::atof(argv[3]) : 10.0;
  if (!(minutes > 0) || !(rate > 0)) {
    std::cerr << "MINUTES and RATE_HZ must be positive\n";
    return 2;
  }
  try {
    selftest::HardFlightOptions o;
    o.duration = 60.0 * minutes;
    o.rover_interval = 1.0 / rate;
    // A flight the engine can fix (as a survey flight mostly is): 3 km from the base, no
    // differential ionosphere or code multipath; phase multipath, slips and dropouts stay.
    o.baseline_m = 3000.0;
    o.iono_diff_m = 0.0;
    o.multipath_sigma = 0.0;
    auto flight = selftest::make_hard_flight(o);
    const auto base = selftest::thin_base(flight.base, 1.0);
    flight.base.clear();
    flight.base.shrink_to_fit();

    const auto f0 = core::calendar_fields(flight.rover.front().time.to_datetime());
    const std::string name = fmt::format("DJI_{:04d}{:02d}{:02d}{:02d}{:02d}_001", f0.year,
                                         f0.month, f0.day, f0.hour, f0.minute);
    const fs::path fdir = root / name, bdir = root / "Base";
    fs::create_directories(fdir);
    fs::create_directories(bdir);
    write_text(fdir / (name + "_Rinex.obs"), rinex::rinex304_text(flight.rover, "ROVER"));
    // The base file carries its surveyed position, as a base receiver's header does.
    std::string base_text = rinex::rinex304_text(base, "BASE");
    const std::string approx = "APPROX POSITION XYZ";
    if (const auto at = base_text.find(approx); at != std::string::npos && at >= 60)
      base_text.replace(at - 60, 60,
                        fmt::format("{:14.4f}{:14.4f}{:14.4f}{:18}", flight.base_pos.x(),
                                    flight.base_pos.y(), flight.base_pos.z(), ""));
    write_text(bdir / "BASE.obs", base_text);
    write_text(bdir / "BASE.nav", nav_text(flight.nav));

    // Triggers every 2 s, at the truth (the camera is the antenna here).
    std::string mrk;
    int seq = 0;
    for (std::size_t k = 0; k < flight.truth.size(); k += static_cast<std::size_t>(2 * rate)) {
      const auto& [t, pos] = flight.truth[k];
      const auto g = core::ecef_to_geodetic(pos);
      mrk += fmt::format(
          "{}\t{:.6f}\t[{}]\t0.00,N\t0.00,E\t0.00,V\t{:.10f},Lat\t{:.10f},Lon\t{:.3f},Ellh\t"
          "1.2,1.2,2.1\t50,Q\n",
          ++seq, t.tow(), t.week(), g.lat * core::RAD2DEG, g.lon * core::RAD2DEG, g.height);
    }
    write_text(fdir / (name + "_Timestamp.MRK"), mrk);
    std::cout << name << ": " << flight.rover.size() << " rover epochs, " << base.size()
              << " base epochs, " << seq << " triggers -> " << root.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
