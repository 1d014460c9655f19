/*
 * Simulates a GPS flight from known geometry and writes it out as text files together with its
 * truth. generate() picks the satellites that are high enough at both ends of the recording, draws
 * one integer ambiguity per satellite, receiver and band, and then writes the base, rover,
 * navigation and trigger files in that order. rover_position() is the single source of the
 * trajectory, so observations, truth and camera events agree at any instant. One random generator
 * feeds the ambiguities and all the noise, so changing the order of draws changes the files even
 * for the same seed.
 */
#include "selftest/synthetic.h"

#include <cmath>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "core/constants.h"
#include "core/error.h"
#include "core/gps_time.h"
#include "ppk/atmosphere.h"
#include "ppk/ephemeris.h"
#include "rinex/header.h"

namespace corvane::selftest {

namespace fs = std::filesystem;
using core::Vec3;

namespace {

// Receiver clock offsets in seconds, constant over the recording. Multiplied by the speed of light
// they add about +60 m at the base and -45 m at the rover to each range.
constexpr double BASE_CLOCK = 2e-07;
constexpr double ROVER_CLOCK = -1.5e-07;

using rinex::header_line;

std::string program_line() {
  return header_line(
      fmt::format("{:<20}{:<20}{:<20}", "Corvane-SYN", "Talvik", "20260722 000000 UTC"),
      "PGM / RUN BY / DATE");
}

core::GPSTime at(double tow) {
  return core::GPSTime::from_week_tow(WEEK, tow);
}

// The stream is closed before the test so that a failed flush is reported too.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.close();
  if (!f) throw corvane::Error("cannot write " + path.string());
}

// Index 0 is the first band and 1 the second; code is in metres and phase in cycles.
struct Obs {
  double code[2], phase[2];
};

}  // namespace

std::string nav_value(double v) {
  // "%.12E" with the exponent letter D, right-aligned in 19 columns.
  std::string s = fmt::format("{:.12E}", v);
  auto e = s.find('E');
  if (e != std::string::npos) s[e] = 'D';
  // A negative value such as -1.234567890123D-05 fills all 19 columns, while a positive one gets a
  // leading blank. Adjacent fields can therefore touch and have to be read by column.
  return fmt::format("{:>19}", s);
}

std::vector<rinex::KeplerEphemeris> build_constellation() {
  std::vector<rinex::KeplerEphemeris> out;
  const double deg = core::DEG2RAD;
  for (int plane = 0; plane < 6; ++plane) {
    for (int slot = 0; slot < 4; ++slot) {
      // Numbers run from 1 to 24 plane by plane. Plane 2, slot 1 is G10, with its node at 120
      // degrees, mean anomaly 90 + 30 = 120 degrees and clock offset (10 - 16) * 0.00002 =
      // -0.00012 s.
      const int prn = plane * 4 + slot + 1;
      rinex::KeplerEphemeris k;
      k.sat = rinex::SatId(fmt::format("G{:02d}", prn));
      k.toc = at(T0_TOW + 600.0);
      k.toe = T0_TOW + 600.0;
      k.toe_gps = k.toc;
      k.af0 = (prn - 16) * 0.00002;
      k.af1 = 1e-12;
      k.af2 = 0.0;
      k.iode = 10;
      k.m0 = (90.0 * slot + 15.0 * plane) * deg;
      k.e = 0.01;
      k.sqrt_a = std::sqrt(26559710.0);
      k.omega0 = 60.0 * plane * deg;
      k.i0 = 55.0 * deg;
      k.omega = 0.0;
      k.omega_dot = -8e-09;
      k.week = WEEK;
      k.sv_health = 0.0;
      k.tgd = 0.0;
      out.push_back(k);
    }
  }
  return out;
}

// A 50 m circle flown in 120 s, centred 200 m north of the base and 100 m above it, with a 5 m
// height swing over 300 s. At t = 0 the offset is 50 m east, 200 m north, 100 m up; at t = 30 it
// is 0, 250 and about 102.9 m.
Vec3 rover_position(double tow, const Vec3& base_pos) {
  const double t = tow - T0_TOW;
  const double angle = 2 * core::PI * t / 120.0;
  const Vec3 enu(50.0 * std::cos(angle), 200.0 + 50.0 * std::sin(angle),
                 100.0 + 5.0 * std::sin(2 * core::PI * t / 300.0));
  const auto g = core::ecef_to_geodetic(base_pos);
  return base_pos + core::enu_to_ecef(enu, g.lat, g.lon);
}

Scenario generate(const fs::path& folder, double duration, double interval, double noise_code,
                  double noise_phase, unsigned seed, double event_every) {
  fs::create_directories(folder);
  Scenario sc;
  sc.folder = folder;
  sc.duration = duration;
  sc.base_pos = core::geodetic_to_ecef(BASE_LAT_DEG * core::DEG2RAD, BASE_LON_DEG * core::DEG2RAD,
                                       BASE_HEIGHT);

  const auto constellation = build_constellation();
  // These pointers refer into `constellation`, which must stay alive and unchanged until the files
  // are written. The scenario itself keeps just the names.
  std::vector<const rinex::KeplerEphemeris*> visible;
  for (const auto& k : constellation) {
    const auto p0 = ppk::kepler_position(k, at(T0_TOW)).pos;
    const auto p1 = ppk::kepler_position(k, at(T0_TOW + duration)).pos;
    const double el0 = core::elevation_azimuth(sc.base_pos, p0).first;
    const double el1 = core::elevation_azimuth(sc.base_pos, p1).first;
    // Elevation is tested at the first and last instant, and the list then stays fixed, so each
    // epoch record carries the same satellites in the same order.
    if (el0 >= 20.0 * core::DEG2RAD && el1 >= 20.0 * core::DEG2RAD) {
      visible.push_back(&k);
      sc.visible.push_back(k.sat.str());
    }
  }
  if (visible.size() < 6)
    throw corvane::Error(fmt::format("only {} satellites visible", visible.size()));

  // The engine's sequence is fixed by the standard but the distributions are not, so one seed can
  // give different files with another standard library.
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<long> amb_dist(-500000, 499999);
  std::normal_distribution<double> normal(0.0, 1.0);
  // [receiver][sat][band]
  std::vector<std::array<std::array<long, 2>, 2>> amb(visible.size());
  for (std::size_t s = 0; s < visible.size(); ++s)
    for (int rx = 0; rx < 2; ++rx)
      for (int b = 0; b < 2; ++b)
        amb[s][static_cast<std::size_t>(rx)][static_cast<std::size_t>(b)] = amb_dist(rng);

  std::vector<double> epochs;
  // The small margin keeps the final epoch despite rounding: 240 s at 1 s steps gives 241 epochs.
  // `interval` must be positive for the loop to end.
  for (double t = T0_TOW; t <= T0_TOW + duration + 1e-9; t += interval) epochs.push_back(t);
  // Keys are rounded to the millisecond, which removes the drift of repeated addition. Look up an
  // epoch with a time rounded the same way.
  for (double t : epochs)
    sc.truth[std::round(t * 1000.0) / 1000.0] = rover_position(t, sc.base_pos);

  const double lam[2] = {core::wavelength('G', 1), core::wavelength('G', 2)};
  auto observe = [&](const Vec3& rx, double rx_clock, int rx_index, double t, std::size_t s) {
    const auto& eph = *visible[s];
    double tau = 0.075, range = 0.0, clock = 0.0;
    // The travel time depends on where the satellite was at transmission, which depends on the
    // travel time, so both are refined together from a 75 ms guess.
    for (int i = 0; i < 4; ++i) {
      auto st = ppk::kepler_position(eph, at(t - tau));
      const double th = core::OMEGA_E_GPS * tau;
      // Turns the satellite into the Earth-fixed frame at reception. In 75 ms the Earth turns
      // about 5.5e-6 rad, which moves a satellite at this orbit radius by up to 145 m.
      const Vec3 rot(std::cos(th) * st.pos.x() + std::sin(th) * st.pos.y(),
                     -std::sin(th) * st.pos.x() + std::cos(th) * st.pos.y(), st.pos.z());
      range = (rot - rx).norm();
      clock = st.clock;
      tau = range / core::CLIGHT;
    }
    const auto now = ppk::kepler_position(eph, at(t)).pos;
    const double el = core::elevation_azimuth(rx, now).first;
    const double h = core::ecef_to_geodetic(rx).height;
    const double model =
        range - core::CLIGHT * clock + core::CLIGHT * rx_clock + ppk::tropo_saastamoinen(el, h);
    Obs o{};
    for (int b = 0; b < 2; ++b) {
      o.code[b] = model + noise_code * normal(rng);
      // Noise is added in metres before the division by the wavelength, the ambiguity in whole
      // cycles after it. The ambiguity never changes during the recording, so the phase has no
      // cycle slips.
      o.phase[b] = (model + noise_phase * normal(rng)) / lam[b] +
                   static_cast<double>(
                       amb[s][static_cast<std::size_t>(rx_index)][static_cast<std::size_t>(b)]);
    }
    return o;
  };

  auto write_obs = [&](const std::string& file, const std::string& marker, const Vec3& approx,
                       bool base) {
    std::string text;
    text += header_line("     3.04           OBSERVATION DATA    G (GPS)", "RINEX VERSION / TYPE");
    text += program_line();
    text += header_line(marker, "MARKER NAME");
    text += header_line("SYN-001             SIMREC              1.0", "REC # / TYPE / VERS ");
    text += header_line("0                   SIMANT          NONE", "ANT # / TYPE");
    text += header_line(fmt::format("{:14.4f}{:14.4f}{:14.4f}", approx.x(), approx.y(), approx.z()),
                        "APPROX POSITION XYZ");
    text += header_line("        0.0000        0.0000        0.0000", "ANTENNA: DELTA H/E/N");
    // This order is a contract with the value loop below, which writes code then phase for each
    // band.
    text += header_line("G    4 C1C L1C C2W L2W", "SYS / # / OBS TYPES");
    text += header_line(fmt::format("{:10.3f}", interval), "INTERVAL");
    const auto f0 = core::calendar_fields(at(epochs.front()).to_datetime());
    text += header_line(
        fmt::format("  {:04d}    {:02d}    {:02d}    {:02d}    {:02d}   {:02d}.0000000     GPS",
                    f0.year, f0.month, f0.day, f0.hour, f0.minute, static_cast<int>(f0.second)),
        "TIME OF FIRST OBS");
    if (base) text += header_line("SYNTHETIC BASE STATION", "COMMENT");
    text += header_line("", "END OF HEADER");
    const Vec3 base_pos = sc.base_pos;
    for (double t : epochs) {
      const auto f = core::calendar_fields(at(t).to_datetime());
      text += fmt::format("> {:04d} {:02d} {:02d} {:02d} {:02d}{:11.7f}  0 {:2d}\n", f.year,
                          f.month, f.day, f.hour, f.minute, f.second, visible.size());
      const Vec3 rx = base ? base_pos : rover_position(t, base_pos);
      for (std::size_t s = 0; s < visible.size(); ++s) {
        const Obs o = observe(rx, base ? BASE_CLOCK : ROVER_CLOCK, base ? 0 : 1, t, s);
        text += visible[s]->sat.str();
        // Each value takes 14 columns, then a blank loss-of-lock flag and signal strength digit 7.
        for (double v : {o.code[0], o.phase[0], o.code[1], o.phase[1]})
          text += fmt::format("{:14.3f} 7", v);
        text += "\n";
      }
    }
    write_text(folder / file, text);
  };
  // All base epochs draw their noise first, then the rover's.
  write_obs("BASE.obs", "SYNBASE", sc.base_pos, true);
  // The map is ordered by time, so its first entry is the rover's position at the first epoch.
  write_obs("ROVER.obs", "SYNROVER", sc.truth.begin()->second, false);

  // Navigation file.
  std::string nav;
  nav += header_line("     3.04           N: GNSS NAV DATA    G: GPS", "RINEX VERSION / TYPE");
  nav += program_line();
  nav += header_line("    18", "LEAP SECONDS");
  nav += header_line("", "END OF HEADER");
  for (const auto* k : visible) {
    const auto f = core::calendar_fields(k->toc.to_datetime());
    nav += fmt::format("{} {:04d} {:02d} {:02d} {:02d} {:02d} {:02d}", k->sat.str(), f.year,
                       f.month, f.day, f.hour, f.minute, static_cast<int>(f.second));
    nav += nav_value(k->af0) + nav_value(k->af1) + nav_value(k->af2) + "\n";
    // Seven calls follow the clock line, and a reader knows each value by its position alone, so
    // unused slots are still written as zeros.
    auto line = [&](double a, double b, double c, double d) {
      nav += "    " + nav_value(a) + nav_value(b) + nav_value(c) + nav_value(d) + "\n";
    };
    line(k->iode, k->crs, k->delta_n, k->m0);
    line(k->cuc, k->e, k->cus, k->sqrt_a);
    line(k->toe, k->cic, k->omega0, k->cis);
    line(k->i0, k->crc, k->omega, k->omega_dot);
    line(k->idot, 0.0, static_cast<double>(k->week), 0.0);
    // The issue number is repeated here and matches the one in the first orbit line, marking clock
    // and orbit as one data set.
    line(2.0, k->sv_health, k->tgd, k->iode);
    line(k->toe - 3600.0, 4.0, 0.0, 0.0);
  }
  write_text(folder / "BRDC.nav", nav);

  // Trigger file: the camera 0.15 m below the antenna along the base's local vertical.
  const auto bg = core::ecef_to_geodetic(sc.base_pos);
  // The 0.15 m matches the 150.00,V field in each trigger line, which is in millimetres.
  const Vec3 down = core::enu_to_ecef(Vec3(0, 0, -0.15), bg.lat, bg.lon);
  std::string mrk;
  int seq = 1;
  // With whole-second epochs and spacing, triggers fall 0.3 s after an epoch, and the last one
  // stays more than 5 s before the end. The defaults give 23 triggers, from 5.3 s to 225.3 s.
  for (double t = T0_TOW + 5.3; t < T0_TOW + duration - 5.0; t += event_every, ++seq) {
    const Vec3 cam = rover_position(t, sc.base_pos) + down;
    sc.events.push_back({seq, t, cam});
    const auto g = core::ecef_to_geodetic(cam);
    // The coordinates written are the camera's, not the antenna's. Tabs separate the number, the
    // time and the rest, which lets a reader renumber a line without touching its other fields.
    mrk += fmt::format(
        "{}\t{:.6f}\t[{}]\t0.00,N\t0.00,E\t150.00,V\t{:.10f},Lat\t{:.10f},Lon\t{:.3f},Ellh\t1.2,1."
        "2,2.1\t50,Q\n",
        seq, t, WEEK, g.lat_deg(), g.lon_deg(), g.height);
  }
  write_text(folder / "FLIGHT_Timestamp.MRK", mrk);
  return sc;
}

}  // namespace corvane::selftest
