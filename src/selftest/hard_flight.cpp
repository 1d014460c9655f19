#include "selftest/hard_flight.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "core/constants.h"
#include "ppk/atmosphere.h"
#include "ppk/ephemeris.h"

namespace corvane::selftest {

using core::Vec3;
using rinex::ObsCode;
using rinex::SatId;

namespace {

// Scenario: a Wednesday morning in week 2360 above central Europe, chosen so that several
// satellites cross the 10 degree mask within the first twenty minutes.
constexpr int kWeek = 2360;
constexpr double kT0 = 295200.0;  // 10:00:00 GPS on day 3 of the week
constexpr double kBaseLat = 47.05 * core::DEG2RAD;
constexpr double kBaseLon = 8.31 * core::DEG2RAD;
constexpr double kBaseHeight = 440.0;
constexpr double kRxMask = 5.0 * core::DEG2RAD;  // receivers track down to this elevation

// Survey pattern in a frame at the flight area's centre (metres, heights above the base).
constexpr double kAreaBearing = 60.0 * core::DEG2RAD;  // azimuth of the area seen from the base
constexpr double kLineHeading = 35.0 * core::DEG2RAD;
constexpr double kLineLength = 500.0;
constexpr double kLineSpacing = 40.0;  // turns are half circles of half this radius
constexpr double kGroundUp = 2.3;      // antenna on the landed drone
constexpr double kFlightUp = 110.0;
constexpr double kNominalSpeed = 10.0;  // m/s
constexpr double kAccel = 2.0;          // m/s^2 at the start and end of the pattern

constexpr double kIonoShell = 350000.0;  // m, single-layer height of the mapping function
constexpr double kEphSpacing = 7200.0;   // s between broadcast records of one satellite

// One signal of one band: index 0 the base's codes, 1 the rover's.
struct Signal {
  char band;
  ObsCode code[2], phase[2], snr[2];
  double snr_zenith[2];  // dB-Hz
};

constexpr Signal kGpsSignals[] = {
    {'1', {"C1C", "C1C"}, {"L1C", "L1C"}, {"S1C", "S1C"}, {49.0, 46.0}},
    {'2', {"C2X", "C2W"}, {"L2X", "L2W"}, {"S2X", "S2W"}, {46.0, 42.0}},
    {'5', {"C5X", "C5Q"}, {"L5X", "L5Q"}, {"S5X", "S5Q"}, {50.0, 47.0}},
};
constexpr Signal kGalSignals[] = {
    {'1', {"C1X", "C1C"}, {"L1X", "L1C"}, {"S1X", "S1C"}, {48.0, 45.0}},
    {'5', {"C5X", "C5Q"}, {"L5X", "L5Q"}, {"S5X", "S5Q"}, {50.0, 47.0}},
    {'7', {"C7X", "C7Q"}, {"L7X", "L7Q"}, {"S7X", "S7Q"}, {49.0, 46.0}},
};
constexpr int kMaxSignals = 3;

// Portable pseudo-random numbers: the engine of the standard library has a fixed sequence, the
// deviates are drawn here so that every platform gets the same flight for a seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : g_(seed) {}
  double uniform() { return static_cast<double>(g_() >> 11) * 0x1.0p-53; }
  double uniform(double a, double b) { return a + (b - a) * uniform(); }
  // Integer in [lo, hi].
  long long integer(long long lo, long long hi) {
    return lo + static_cast<long long>(g_() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u1 = uniform();
    while (u1 <= 0.0) u1 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double a = 2.0 * core::PI * uniform();
    spare_ = r * std::sin(a);
    has_spare_ = true;
    return r * std::cos(a);
  }

 private:
  std::mt19937_64 g_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// Independent streams per purpose, so that e.g. a different rover rate leaves the base unchanged.
std::uint64_t stream_seed(unsigned seed, std::uint64_t stream) {
  std::uint64_t z =
      static_cast<std::uint64_t>(seed) * 0x9E3779B97F4A7C15ULL + stream * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct SimSat {
  SatId id;
  const Signal* signals = nullptr;
  int nsig = 0;
  double lam[kMaxSignals] = {};
  double iono_factor[kMaxSignals] = {};  // (f1 / f)^2
  // Shape of the differential ionosphere, in units of iono_diff_m at zenith.
  double iono_bias = 0.0, iono_amp = 0.0, iono_period = 1.0, iono_phase = 0.0;
  double mp_tau[2] = {60.0, 60.0};  // s, multipath correlation time per receiver
};

// Keplerian records of one satellite every kEphSpacing seconds, propagated from one reference
// record so that consecutive records describe the same orbit and clock.
void add_records(rinex::NavData& nav, rinex::KeplerEphemeris k, double first_toe, double last_t) {
  const double mu = k.sat.system() == core::SYS_GAL ? core::GM_GAL : core::GM_GPS;
  const double a = k.sqrt_a * k.sqrt_a;
  const double n = std::sqrt(mu / (a * a * a));
  const double m0 = k.m0, omega0 = k.omega0, af0 = k.af0;
  auto& list = nav.kepler[k.sat];
  for (int i = 0;; ++i) {
    const double toe = first_toe + i * kEphSpacing;
    const double dt = toe - first_toe;
    k.toc = core::GPSTime(kWeek, toe);
    k.toe = toe;
    k.toe_gps = k.toc;
    k.m0 = std::remainder(m0 + n * dt, 2.0 * core::PI);
    k.omega0 = std::remainder(omega0 + k.omega_dot * dt, 2.0 * core::PI);
    k.af0 = af0 + k.af1 * dt;
    k.iode = static_cast<double>((10 + i) % 1024);
    list.push_back(k);
    if (toe + 0.5 * kEphSpacing >= last_t) break;
  }
}

// GPS: 30 satellites in six planes at 55 degrees; Galileo: 24 in three planes at 56 degrees,
// a = 29600 km. The constellation is the same for every seed.
std::vector<SimSat> build_sky(rinex::NavData& nav, bool galileo, double duration) {
  std::vector<SimSat> sats;
  Rng rng(20260101);
  const double deg = core::DEG2RAD;
  const double first_toe = kT0 + 3600.0;
  const double last_t = kT0 + duration;
  auto finish = [&](SimSat& s) {
    const char sys = s.id.system();
    for (int b = 0; b < s.nsig; ++b) {
      const int band = s.signals[b].band - '0';
      s.lam[b] = core::wavelength(sys, band);
      const double r = core::FREQ_G1 / core::carrier_frequency(sys, band);
      s.iono_factor[b] = r * r;
    }
    sats.push_back(s);
  };
  for (int plane = 0; plane < 6; ++plane)
    for (int slot = 0; slot < 5; ++slot) {
      const int prn = plane * 5 + slot + 1;
      rinex::KeplerEphemeris k;
      k.sat = SatId(fmt::format("G{:02d}", prn));
      k.sqrt_a = std::sqrt(26559700.0 + rng.uniform(-20000.0, 20000.0));
      k.e = rng.uniform(0.002, 0.015);
      k.i0 = (55.0 + rng.uniform(-1.5, 1.5)) * deg;
      k.omega0 = (60.0 * plane + rng.uniform(-2.0, 2.0)) * deg;
      k.omega = rng.uniform(-core::PI, core::PI);
      k.m0 = (72.0 * slot + 23.0 * plane + rng.uniform(-8.0, 8.0)) * deg - k.omega;
      k.omega_dot = -8.2e-9;
      k.af0 = rng.uniform(-3e-4, 3e-4);
      k.af1 = rng.uniform(-5e-12, 5e-12);
      k.week = kWeek;
      add_records(nav, k, first_toe, last_t);
      SimSat s;
      s.id = k.sat;
      s.signals = kGpsSignals;
      s.nsig = prn % 3 == 1 ? 2 : 3;  // about a third of the satellites have no L5
      finish(s);
    }
  if (galileo)
    for (int plane = 0; plane < 3; ++plane)
      for (int slot = 0; slot < 8; ++slot) {
        const int prn = plane * 8 + slot + 1;
        rinex::KeplerEphemeris k;
        k.sat = SatId(fmt::format("E{:02d}", prn));
        k.sqrt_a = std::sqrt(29600000.0 + rng.uniform(-5000.0, 5000.0));
        k.e = rng.uniform(0.0002, 0.001);
        k.i0 = (56.0 + rng.uniform(-0.5, 0.5)) * deg;
        k.omega0 = (120.0 * plane + 40.0 + rng.uniform(-1.0, 1.0)) * deg;
        k.omega = rng.uniform(-core::PI, core::PI);
        k.m0 = (45.0 * slot + 15.0 * plane + rng.uniform(-3.0, 3.0)) * deg - k.omega;
        k.omega_dot = -5.5e-9;
        k.af0 = rng.uniform(-5e-4, 5e-4);
        k.af1 = rng.uniform(-8e-12, 8e-12);
        k.week = kWeek;
        k.data_sources = 517;  // I/NAV
        add_records(nav, k, first_toe, last_t);
        SimSat s;
        s.id = k.sat;
        s.signals = kGalSignals;
        s.nsig = 3;
        finish(s);
      }
  return sats;
}

// ---- rover path ---------------------------------------------------------------------------------

// Take-off, climb, lawnmower lines with half-circle turns, return, descent, landing; positions
// in a local East/North/Up frame at the area centre, heights above the base's height.
class Track {
 public:
  Track(const Vec3& base_pos, double baseline, double duration) {
    const Vec3 c_enu(baseline * std::sin(kAreaBearing), baseline * std::cos(kAreaBearing), 0.0);
    const auto g = core::ecef_to_geodetic(base_pos + core::enu_to_ecef(c_enu, kBaseLat, kBaseLon));
    lat_ = g.lat;
    lon_ = g.lon;
    centre_ = core::geodetic_to_ecef(lat_, lon_, kBaseHeight);

    t_static_ = std::min(30.0, 0.04 * duration);
    t_climb_ = std::min(40.0, 0.06 * duration);
    t_pattern_ = std::max(1.0, duration - 2.0 * (t_static_ + t_climb_));
    const double budget = kNominalSpeed * (t_pattern_ - kNominalSpeed / kAccel);
    int n = std::max(1, static_cast<int>(budget / (kLineLength + core::PI * kLineSpacing / 2)));
    build(n);
    while (n > 1 && length_ > budget) build(--n);

    // Trapezoidal speed: accelerate, cruise, brake (a shorter time than the path needs gets a
    // triangle with a larger acceleration).
    accel_ = kAccel;
    double disc = accel_ * accel_ * t_pattern_ * t_pattern_ - 4.0 * accel_ * length_;
    if (disc < 0.0) {
      accel_ = 4.0 * length_ / (t_pattern_ * t_pattern_);
      disc = 0.0;
    }
    speed_ = (accel_ * t_pattern_ - std::sqrt(disc)) / 2.0;
  }

  Vec3 at(double t) const {
    const Vec3 enu = local(t);
    return centre_ + core::enu_to_ecef(enu, lat_, lon_);
  }
  bool turning(double t) const {
    const double tau = t - t_static_ - t_climb_;
    if (tau <= 0.0 || tau >= t_pattern_) return false;
    return segment(arc_length(tau)).arc;
  }

 private:
  struct Seg {
    bool arc = false;
    double e = 0.0, n = 0.0;    // line start, or arc centre (pattern frame)
    double de = 0.0, dn = 0.0;  // line direction
    double radius = 0.0, a0 = 0.0, sweep = 0.0;
    double s0 = 0.0, length = 0.0;
  };

  // Pattern frame: x along the lines, y across them.
  void build(int nlines) {
    segs_.clear();
    double s = 0.0;
    auto line = [&](double x0, double y0, double x1, double y1) {
      Seg g;
      g.e = x0;
      g.n = y0;
      g.length = std::hypot(x1 - x0, y1 - y0);
      g.de = g.length > 0 ? (x1 - x0) / g.length : 1.0;
      g.dn = g.length > 0 ? (y1 - y0) / g.length : 0.0;
      g.s0 = s;
      s += g.length;
      segs_.push_back(g);
    };
    const double half = kLineLength / 2, r = kLineSpacing / 2;
    auto y_of = [&](int k) { return (k - (nlines - 1) / 2.0) * kLineSpacing; };
    home_x_ = -half - 40.0;
    home_y_ = y_of(0);
    line(home_x_, home_y_, -half, y_of(0));
    for (int k = 0; k < nlines; ++k) {
      const double x0 = k % 2 == 0 ? -half : half;
      line(x0, y_of(k), -x0, y_of(k));
      if (k + 1 == nlines) break;
      Seg g;
      g.arc = true;
      g.e = -x0;
      g.n = y_of(k) + r;
      g.radius = r;
      g.a0 = -core::PI / 2;                         // from the end of line k ...
      g.sweep = k % 2 == 0 ? core::PI : -core::PI;  // ... outwards round to line k + 1
      g.length = core::PI * r;
      g.s0 = s;
      s += g.length;
      segs_.push_back(g);
    }
    const double xe = nlines % 2 == 1 ? half : -half;
    line(xe, y_of(nlines - 1), home_x_, home_y_);
    length_ = s;
  }

  const Seg& segment(double s) const {
    auto it = std::upper_bound(segs_.begin(), segs_.end(), s,
                               [](double v, const Seg& g) { return v < g.s0; });
    return it == segs_.begin() ? segs_.front() : *(it - 1);
  }

  double arc_length(double tau) const {
    const double tr = speed_ / accel_;
    if (tau <= 0.0) return 0.0;
    if (tau >= t_pattern_) return length_;
    if (tau < tr) return 0.5 * accel_ * tau * tau;
    if (tau > t_pattern_ - tr) {
      const double rest = t_pattern_ - tau;
      return length_ - 0.5 * accel_ * rest * rest;
    }
    return 0.5 * accel_ * tr * tr + speed_ * (tau - tr);
  }

  // Pattern-frame point at arc length s.
  std::pair<double, double> point(double s) const {
    const Seg& g = segment(s);
    const double u = std::clamp(s - g.s0, 0.0, g.length);
    if (!g.arc) return {g.e + g.de * u, g.n + g.dn * u};
    // Arc from angle a0 about the centre, sweeping towards +x on the right end and -x on the
    // left end: mirror the angle for the left-hand turns.
    const double a = g.a0 + (std::fabs(g.sweep) / g.length) * u;
    const double side = g.sweep > 0 ? 1.0 : -1.0;
    return {g.e + side * g.radius * std::cos(a), g.n + g.radius * std::sin(a)};
  }

  double pattern_up(double tau) const {
    return kFlightUp + 1.5 * std::sin(2.0 * core::PI * tau / 97.0);
  }

  Vec3 local(double t) const {
    double x = home_x_, y = home_y_, up = kGroundUp;
    const double t1 = t_static_, t2 = t1 + t_climb_, t3 = t2 + t_pattern_, t4 = t3 + t_climb_;
    auto smooth = [](double f) {
      return 0.5 * (1.0 - std::cos(core::PI * std::clamp(f, 0.0, 1.0)));
    };
    if (t > t1 && t <= t2) {
      up = kGroundUp + (kFlightUp - kGroundUp) * smooth((t - t1) / t_climb_);
    } else if (t > t2 && t <= t3) {
      std::tie(x, y) = point(arc_length(t - t2));
      up = pattern_up(t - t2);
    } else if (t > t3 && t < t4) {
      const double top = pattern_up(t_pattern_);
      up = top + (kGroundUp - top) * smooth((t - t3) / t_climb_);
    }
    const double c = std::cos(kLineHeading), s = std::sin(kLineHeading);
    // x along the heading (clockwise from north), y to its left.
    return Vec3(x * s - y * c, x * c + y * s, up);
  }

  double lat_ = 0.0, lon_ = 0.0;
  Vec3 centre_ = Vec3::Zero();
  double t_static_ = 0.0, t_climb_ = 0.0, t_pattern_ = 0.0;
  double home_x_ = 0.0, home_y_ = 0.0;
  std::vector<Seg> segs_;
  double length_ = 0.0, speed_ = 0.0, accel_ = kAccel;
};

// ---- observation model ---------------------------------------------------------------------

struct Geometry {
  bool ok = false;
  double range = 0.0;      // m, geometric, at transmit time, Earth rotation included
  double sat_clock = 0.0;  // s
  double el = 0.0;
  Vec3 sat = Vec3::Zero();  // in the frame of reception
};

// Light-time iteration for a signal received at the true time t_rx; absent below the tracking
// mask (with a margin, checked after the first iteration to save the remaining ones).
Geometry geometry(const rinex::NavData& nav, SatId sat, const core::GPSTime& t_rx, const Vec3& rx) {
  Geometry g;
  double tau = 0.075;
  for (int i = 0; i < 3; ++i) {
    const auto st = ppk::satellite_state(nav, sat, t_rx.add_seconds(-tau));
    if (!st) return g;
    const double th = core::OMEGA_E_GPS * tau;
    const double c = std::cos(th), s = std::sin(th);
    g.sat =
        Vec3(c * st->pos.x() + s * st->pos.y(), -s * st->pos.x() + c * st->pos.y(), st->pos.z());
    g.range = (g.sat - rx).norm();
    g.sat_clock = st->clock;
    tau = g.range / core::CLIGHT;
    if (i == 0 && core::elevation_azimuth(rx, g.sat).first < kRxMask - 0.02) return g;
  }
  g.el = core::elevation_azimuth(rx, g.sat).first;
  g.ok = g.el >= kRxMask;
  return g;
}

// Noise and multipath grow towards the horizon: 1 at zenith, 3 at the lowest elevations.
double elevation_factor(double el) {
  return std::min(3.0, 1.0 / std::sqrt(std::max(std::sin(el), 1e-3)));
}

double iono_mapping(double el) {
  const double x = core::WGS84_A * std::cos(el) / (core::WGS84_A + kIonoShell);
  return 1.0 / std::sqrt(1.0 - x * x);
}

struct Lock {
  bool tracked = false, ever = false;
  double amb[kMaxSignals] = {};
  double mp_code[kMaxSignals] = {}, mp_phase[kMaxSignals] = {};  // unit Gauss-Markov states
  double last_t = 0.0;
};

struct Receiver {
  int index = 0;  // 0 base, 1 rover
  double clock0 = 0.0, drift = 0.0, wobble = 0.0, wobble_period = 1.0;
  std::vector<Lock> locks;
  Rng noise, amb;

  Receiver(int i, unsigned seed, std::size_t nsats)
      : index(i),
        locks(nsats),
        noise(stream_seed(seed, 10 + static_cast<std::uint64_t>(i))),
        amb(stream_seed(seed, 20 + static_cast<std::uint64_t>(i))) {}
  double clock(double t) const {
    return clock0 + drift * t + wobble * std::sin(2.0 * core::PI * t / wobble_period);
  }
};

// One slip to apply at an epoch: which tracked satellite (a fraction of the list), which signal,
// how many cycles.
struct SlipPlan {
  double pick = 0.0, signal = 0.0;
  long long cycles = 0;
};

class Generator {
 public:
  Generator(const HardFlightOptions& o, HardFlight& out)
      : o_(o), out_(out), events_(stream_seed(o.seed, 1)) {
    out_.base_pos = core::geodetic_to_ecef(kBaseLat, kBaseLon, kBaseHeight);
    sats_ = build_sky(out_.nav, o.galileo, o.duration);
    Rng setup(stream_seed(o.seed, 2));
    for (auto& s : sats_) {
      s.iono_bias = setup.uniform(-0.6, 0.6);
      s.iono_amp = setup.uniform(0.1, 0.4);
      s.iono_period = setup.uniform(900.0, 3600.0);
      s.iono_phase = setup.uniform(0.0, 2.0 * core::PI);
      s.mp_tau[0] = setup.uniform(30.0, 120.0);
      s.mp_tau[1] = setup.uniform(30.0, 120.0);
    }
  }

  void run() {
    const double dur = o_.duration;
    const Track track(out_.base_pos, o_.baseline_m, dur);

    Receiver base(0, o_.seed, sats_.size());
    base.clock0 = 4.0e-7;
    base.drift = -3.0e-10;
    Receiver rover(1, o_.seed, sats_.size());
    rover.clock0 = -2.5e-7;
    rover.drift = 5.0e-10;
    rover.wobble = 8.0e-8;
    rover.wobble_period = 450.0;

    const auto nbase = static_cast<std::size_t>(std::floor(dur + 1e-9)) + 1;
    out_.base.resize(nbase);
    for (std::size_t k = 0; k < nbase; ++k)
      epoch(base, static_cast<double>(k), out_.base_pos, nullptr, out_.base[k]);

    const auto nrover = static_cast<std::size_t>(std::floor(dur / o_.rover_interval + 1e-9)) + 1;
    // Slips in the middle 80 % of the recording.
    std::vector<std::pair<std::size_t, SlipPlan>> slips;
    for (int i = 0; i < o_.cycle_slips; ++i) {
      const auto k =
          static_cast<std::size_t>(events_.uniform(0.1, 0.9) * static_cast<double>(nrover));
      SlipPlan p{events_.uniform(), events_.uniform(), events_.integer(1, 40)};
      if (events_.uniform() < 0.5) p.cycles = -p.cycles;
      slips.emplace_back(k, p);
    }
    absent_until_.assign(sats_.size(), -1.0);
    double dropout_start = -1.0;
    int dropout_count = 0;
    double dropout_len = 0.0;
    bool was_turning = false;

    out_.rover.resize(nrover);
    out_.truth.resize(nrover);
    for (std::size_t k = 0; k < nrover; ++k) {
      const double t = static_cast<double>(k) * o_.rover_interval;
      const bool turning = track.turning(t);
      if (o_.dropouts && turning && !was_turning && events_.uniform() < 0.5) {
        dropout_start = t + static_cast<double>(events_.integer(0, 3));
        dropout_len = static_cast<double>(events_.integer(2, 6));
        dropout_count = static_cast<int>(events_.integer(1, 3));
      }
      was_turning = turning;

      RoverEvents ev;
      for (const auto& [at, p] : slips)
        if (at == k) ev.slip = &p;
      if (dropout_start >= 0.0 && t >= dropout_start) {
        ev.drop_count = dropout_count;
        ev.drop_until = t + dropout_len;
        dropout_start = -1.0;
      }
      // The tag is receiver time: the signals arrived at tag - clock, where the antenna was then.
      epoch(rover, t, track.at(t - rover.clock(t)), &ev, out_.rover[k]);
      out_.truth[k] = {out_.rover[k].time, track.at(t)};
    }
  }

 private:
  // What happens to the rover at one epoch: a slip, and satellites whose signal is lost now.
  struct RoverEvents {
    const SlipPlan* slip = nullptr;
    int drop_count = 0;
    double drop_until = 0.0;
  };

  // One epoch of one receiver at `t` seconds after the start (time tag), the antenna at `pos`
  // when the signals arrived; `ev` only for the rover.
  void epoch(Receiver& rx, double t, const Vec3& pos, const RoverEvents* ev, rinex::EpochObs& ep) {
    ep.clear();
    ep.time = core::GPSTime(kWeek, kT0 + t);
    const double clk = rx.clock(t);
    const core::GPSTime t_rx(kWeek, kT0 + t - clk);
    const double height = core::ecef_to_geodetic(pos).height;
    const bool is_rover = ev != nullptr;

    geo_.assign(sats_.size(), Geometry{});
    visible_.clear();
    for (std::size_t s = 0; s < sats_.size(); ++s) {
      geo_[s] = geometry(out_.nav, sats_[s].id, t_rx, pos);
      if (geo_[s].ok && !(is_rover && t < absent_until_[s])) visible_.push_back(s);
    }
    // Signal losses (rover, in turns) and the slip take satellites among those in view now.
    if (is_rover)
      for (int i = 0; i < ev->drop_count && !visible_.empty(); ++i) {
        const auto j = static_cast<std::size_t>(
            events_.integer(0, static_cast<long long>(visible_.size()) - 1));
        absent_until_[visible_[j]] = ev->drop_until;
        visible_.erase(visible_.begin() + static_cast<std::ptrdiff_t>(j));
      }
    const SlipPlan* slip = is_rover ? ev->slip : nullptr;
    std::size_t slip_sat = sats_.size();
    int slip_sig = -1;
    if (slip && !visible_.empty()) {
      slip_sat = visible_[std::min(
          visible_.size() - 1,
          static_cast<std::size_t>(slip->pick * static_cast<double>(visible_.size())))];
      slip_sig =
          std::min(sats_[slip_sat].nsig - 1, static_cast<int>(slip->signal * sats_[slip_sat].nsig));
    }

    std::size_t vi = 0;
    for (std::size_t s = 0; s < sats_.size(); ++s) {
      Lock& lock = rx.locks[s];
      const bool in_view = vi < visible_.size() && visible_[vi] == s;
      if (!in_view) {
        lock.tracked = false;
        continue;
      }
      ++vi;
      const SimSat& sat = sats_[s];
      const Geometry& g = geo_[s];
      bool lost = false;
      if (!lock.tracked) {
        // (Re)acquisition: new ambiguities; the receiver flags the lock it lost before.
        for (int b = 0; b < sat.nsig; ++b) {
          lock.amb[b] = static_cast<double>(rx.amb.integer(-500000, 499999));
          lock.mp_code[b] = rx.noise.normal();
          lock.mp_phase[b] = rx.noise.normal();
        }
        lost = lock.ever;
        lock.tracked = lock.ever = true;
      } else {
        const double phi = std::exp(-(t - lock.last_t) / sat.mp_tau[rx.index]);
        const double q = std::sqrt(std::max(0.0, 1.0 - phi * phi));
        for (int b = 0; b < sat.nsig; ++b) {
          lock.mp_code[b] = phi * lock.mp_code[b] + q * rx.noise.normal();
          lock.mp_phase[b] = phi * lock.mp_phase[b] + q * rx.noise.normal();
        }
      }
      lock.last_t = t;
      if (s == slip_sat && slip_sig >= 0) lock.amb[slip_sig] += static_cast<double>(slip->cycles);

      const double kf = elevation_factor(g.el);
      const double trop = ppk::tropo_saastamoinen(g.el, height);
      // The common ionosphere is mapped with the base's elevation at both receivers, so that it
      // cancels exactly between them; the differential part is the rover's alone.
      const double el_base = is_rover ? core::elevation_azimuth(out_.base_pos, g.sat).first : g.el;
      double iono1 = o_.iono_zenith_m * iono_mapping(el_base);
      if (is_rover)
        iono1 += o_.iono_diff_m * iono_mapping(g.el) *
                 (sat.iono_bias +
                  sat.iono_amp * std::sin(2.0 * core::PI * t / sat.iono_period + sat.iono_phase));
      const double common = g.range + core::CLIGHT * (clk - g.sat_clock) + trop;

      ep.begin_sat(sat.id);
      for (int b = 0; b < sat.nsig; ++b) {
        const Signal& sig = sat.signals[b];
        const double iono = iono1 * sat.iono_factor[b];
        const double code = common + iono + o_.multipath_sigma * kf * lock.mp_code[b] +
                            o_.code_noise * kf * rx.noise.normal();
        const double phase_m = common - iono + o_.phase_multipath * kf * lock.mp_phase[b] +
                               o_.phase_noise * kf * rx.noise.normal();
        const double snr = std::clamp(
            sig.snr_zenith[rx.index] - 30.0 * std::log10(kf) + 0.7 * rx.noise.normal(), 30.0, 50.0);
        const int ssi = std::clamp(static_cast<int>(snr / 6.0), 1, 9);
        const int lli = (lost || (s == slip_sat && b == slip_sig)) ? 1 : 0;
        ep.add(sig.code[rx.index], {code, 0, ssi});
        ep.add(sig.phase[rx.index], {phase_m / sat.lam[b] + lock.amb[b], lli, ssi});
        ep.add(sig.snr[rx.index], {std::round(snr * 1000.0) / 1000.0, 0, 0});
      }
    }
  }

  const HardFlightOptions& o_;
  HardFlight& out_;
  Rng events_;
  std::vector<SimSat> sats_;
  std::vector<Geometry> geo_;
  std::vector<std::size_t> visible_;
  std::vector<double> absent_until_;  // rover: signal lost until this time (s after the start)
};

}  // namespace

HardFlight make_hard_flight(const HardFlightOptions& options) {
  HardFlightOptions o = options;
  o.duration = std::clamp(o.duration, 60.0, 86400.0 * 2.0);
  o.rover_interval = std::clamp(o.rover_interval, 0.05, 60.0);
  o.baseline_m = std::clamp(o.baseline_m, 0.0, 100000.0);
  o.cycle_slips = std::max(0, o.cycle_slips);
  HardFlight out;
  Generator gen(o, out);
  gen.run();
  return out;
}

std::vector<rinex::EpochObs> thin_base(std::span<const rinex::EpochObs> base, double interval) {
  if (!(interval > 0.0)) return {base.begin(), base.end()};
  std::vector<rinex::EpochObs> out;
  std::size_t last_kept = 0;
  for (std::size_t j = 0; j < base.size(); ++j) {
    const double r = std::fmod(base[j].time.tow(), interval);
    if (r > 1e-3 && interval - r > 1e-3) continue;
    rinex::EpochObs e = base[j];
    if (!out.empty())
      for (const auto& s : e.sats)
        for (auto& co : e.obs(s)) {
          if (co.code.type() != 'L') continue;
          for (std::size_t k = last_kept + 1; k < j; ++k) {
            const auto* v = base[k].find(s.sat, co.code);
            if (!v || (v->lli & 1)) {
              co.obs.lli |= 1;
              break;
            }
          }
        }
    out.push_back(std::move(e));
    last_kept = j;
  }
  return out;
}

std::vector<rinex::EpochObs> shade_satellites(std::span<const rinex::EpochObs> rover,
                                              const core::GPSTime& from, const core::GPSTime& to,
                                              std::string_view systems) {
  std::vector<rinex::EpochObs> out(rover.begin(), rover.end());
  std::vector<SatId> shaded;
  bool chosen = false;
  std::vector<SatId> gone;  // shaded satellites not yet seen again after the span
  for (auto& e : out) {
    const bool inside = from <= e.time && e.time < to;
    if (inside && !chosen) {
      chosen = true;
      std::vector<SatId> ids;
      for (const auto& s : e.sats)
        if (systems.find(s.sat.system()) != std::string_view::npos) ids.push_back(s.sat);
      std::sort(ids.begin(), ids.end());
      for (std::size_t k = 1; k < ids.size(); k += 2) shaded.push_back(ids[k]);
      gone = shaded;
    }
    if (shaded.empty()) continue;
    if (!inside && e.time < to) continue;
    const auto is = [](const std::vector<SatId>& v, SatId s) {
      return std::find(v.begin(), v.end(), s) != v.end();
    };
    rinex::EpochObs n;
    n.time = e.time;
    n.flag = e.flag;
    for (const auto& s : e.sats) {
      if (inside && is(shaded, s.sat)) continue;
      const bool back = !inside && is(gone, s.sat);
      n.begin_sat(s.sat);
      for (const auto& co : e.obs(s)) {
        rinex::ObsValue v = co.obs;
        if (back && co.code.type() == 'L') v.lli |= 1;
        n.add(co.code, v);
      }
      if (back) gone.erase(std::find(gone.begin(), gone.end(), s.sat));
    }
    e = std::move(n);
    if (!inside && gone.empty()) break;
  }
  return out;
}

}  // namespace corvane::selftest
