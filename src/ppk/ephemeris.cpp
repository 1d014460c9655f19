/*
 * Evaluates a broadcast record at a requested time and works back from a received signal to where
 * its satellite was when it sent it. satellite_state chooses the record by constellation and
 * passes it to the Keplerian, GLONASS or SBAS propagator, which all return the same SatState.
 * transmit_state_unrotated calls it up to twice to settle the transmit time, and
 * rotate_to_reception must come after that, since it needs both the position and the clock found
 * there. No state is kept between calls.
 */
#include "ppk/ephemeris.h"

#include <cmath>

#include "core/constants.h"

namespace corvane::ppk {

using core::Vec3;

// std::sqrt makes this a run-time initialisation, so static initialisers in other translation
// units cannot rely on its value. The extern declaration in the header gives the constant external
// linkage.
const double kFRel = -2.0 * std::sqrt(core::GM_GPS) / (core::CLIGHT * core::CLIGHT);

namespace {

constexpr double kGloStep = 60.0;

// a - b in seconds, weeks and seconds of week taken apart so that no precision
// is lost to the size of the continuous count (1e9 s keeps only about 0.2
// microseconds).
inline double seconds_between(const core::GPSTime& a, const core::GPSTime& b) {
  // A week boundary needs no special case: second 10 of one week against second 604790 of the week
  // before gives 604800 - 604780 = 20 s.
  return (a.week() - b.week()) * core::GPS_SECONDS_PER_WEEK + (a.tow() - b.tow());
}
// Remainders up to this many seconds are dropped; at an orbital speed near 4 km/s that is about 4
// micrometres.
constexpr double kGloStepEnd = 1e-9;

struct GloState {
  Vec3 r;
  Vec3 v;
};

// Equations of motion of the GLONASS ICD in the rotating PZ-90 frame.
GloState glonass_deriv(const GloState& s, const Vec3& acc) {
  constexpr double mu = core::GM_GLO;
  constexpr double j2 = core::J2_GLO;
  constexpr double re = core::RE_GLO;
  constexpr double w = core::OMEGA_E_GLO;
  const double r2 = s.r.squaredNorm();
  const double r = std::sqrt(r2);
  const double r3 = r2 * r;
  // Factor shared by the three oblateness terms. The z equation takes 3 - q where x and y take 1 -
  // q, and it has no centrifugal or Coriolis term because the frame turns about z.
  const double k = 1.5 * j2 * mu * re * re / (r3 * r2);
  const double q = 5.0 * s.r.z() * s.r.z() / r2;
  const double x = s.r.x(), y = s.r.y(), z = s.r.z();
  GloState d;
  d.r = s.v;
  d.v.x() = -mu * x / r3 - k * x * (1.0 - q) + w * w * x + 2.0 * w * s.v.y() + acc.x();
  d.v.y() = -mu * y / r3 - k * y * (1.0 - q) + w * w * y - 2.0 * w * s.v.x() + acc.y();
  d.v.z() = -mu * z / r3 - k * z * (3.0 - q) + acc.z();
  return d;
}

// A negative h integrates backwards with the same formulas, which is how times before toc are
// reached.
GloState rk4_step(const GloState& s, const Vec3& acc, double h) {
  const GloState k1 = glonass_deriv(s, acc);
  const GloState k2 = glonass_deriv({s.r + 0.5 * h * k1.r, s.v + 0.5 * h * k1.v}, acc);
  const GloState k3 = glonass_deriv({s.r + 0.5 * h * k2.r, s.v + 0.5 * h * k2.v}, acc);
  const GloState k4 = glonass_deriv({s.r + h * k3.r, s.v + h * k3.v}, acc);
  return {s.r + h / 6.0 * (k1.r + 2.0 * k2.r + 2.0 * k3.r + k4.r),
          s.v + h / 6.0 * (k1.v + 2.0 * k2.v + 2.0 * k3.v + k4.v)};
}

// Next step towards the end: a full step with the sign of the remainder, or the
// remainder itself.
inline double next_step(double remaining) {
  // For example, 150 s is covered as 60, 60, 30 and -90 s as -60, -30. The last step equals the
  // remainder, so the subtraction in the callers' loops ends at exactly zero.
  return std::fabs(remaining) < kGloStep ? remaining : std::copysign(kGloStep, remaining);
}

}  // namespace

bool is_beidou_geo(rinex::SatId sat) {
  if (sat.system() != core::SYS_BDS) return false;
  const int prn = sat.prn();
  return prn <= 5 || prn >= 59;
}

SatState kepler_position(const rinex::KeplerEphemeris& eph, const core::GPSTime& t) {
  const char sys = eph.sat.system();
  // The GPS constants also serve every system not named below.
  double mu = core::GM_GPS;
  double omge = core::OMEGA_E_GPS;
  if (sys == core::SYS_GAL) {
    mu = core::GM_GAL;
  } else if (sys == core::SYS_BDS) {
    mu = core::GM_BDS;
    omge = core::OMEGA_E_BDS;
  }

  const double A = eph.sqrt_a * eph.sqrt_a;
  const double n0 = std::sqrt(mu / (A * A * A));
  // Signed, so times before the reference epoch work too; a record without toe_gps is referred to
  // its clock epoch instead.
  const double tk = seconds_between(t, eph.toe_gps ? *eph.toe_gps : eph.toc);
  const double n = n0 + eph.delta_n;
  const double M = eph.m0 + n * tk;

  // Newton's iteration on Kepler's equation, started from the mean anomaly. The 1e-13 rad limit is
  // about 3 micrometres at 26,600 km, and the cap of 30 passes ends the loop even if a NaN never
  // meets the limit.
  double E = M;
  for (int i = 0; i < 30; ++i) {
    const double dE = (M - E + eph.e * std::sin(E)) / (1.0 - eph.e * std::cos(E));
    E += dE;
    if (std::fabs(dE) < 1e-13) break;
  }
  const double sinE = std::sin(E);
  const double cosE = std::cos(E);

  // atan2 keeps the quadrant. Its jump at pi is harmless because the angle is used only through
  // sines and cosines.
  const double nu = std::atan2(std::sqrt(1.0 - eph.e * eph.e) * sinE, cosE - eph.e);
  const double phi = nu + eph.omega;
  const double s2 = std::sin(2.0 * phi);
  const double c2 = std::cos(2.0 * phi);
  const double u = phi + eph.cus * s2 + eph.cuc * c2;
  const double r = A * (1.0 - eph.e * cosE) + eph.crs * s2 + eph.crc * c2;
  const double i = eph.i0 + eph.idot * tk + eph.cis * s2 + eph.cic * c2;
  const double xp = r * std::cos(u);
  const double yp = r * std::sin(u);
  const double cosi = std::cos(i);
  const double sini = std::sin(i);

  SatState st;
  if (is_beidou_geo(eph.sat)) {
    // GEO elements are broadcast in an inertial-like frame: rotate by -5 deg
    // about X, then by the Earth rotation since toe about Z.
    const double Om = eph.omega0 + eph.omega_dot * tk - omge * eph.toe;
    const double cO = std::cos(Om), sO = std::sin(Om);
    const double xg = xp * cO - yp * cosi * sO;
    const double yg = xp * sO + yp * cosi * cO;
    const double zg = yp * sini;
    const double c5 = std::cos(-5.0 * core::DEG2RAD);
    const double s5 = std::sin(-5.0 * core::DEG2RAD);
    const double y2 = c5 * yg + s5 * zg;
    const double z2 = -s5 * yg + c5 * zg;
    // The node angle above leaves out omge * tk. It is applied here, after the tilt, because the
    // two rotations do not commute.
    const double ph = omge * tk;
    const double cp = std::cos(ph), sp = std::sin(ph);
    st.pos = Vec3(cp * xg + sp * y2, -sp * xg + cp * y2, z2);
  } else {
    // The node longitude refers to the start of the week, hence the rotation over eph.toe itself
    // besides the one over tk.
    const double Om = eph.omega0 + (eph.omega_dot - omge) * tk - omge * eph.toe;
    const double cO = std::cos(Om), sO = std::sin(Om);
    st.pos = Vec3(xp * cO - yp * cosi * sO, xp * sO + yp * cosi * cO, yp * sini);
  }

  // The clock polynomial counts from toc, not from the orbit's reference time. The last term is
  // the relativistic one: with e = 0.01 and sqrt_a = 5154 it reaches about 23 ns, or 7 m of range.
  const double dt = seconds_between(t, eph.toc);
  st.clock = eph.af0 + eph.af1 * dt + eph.af2 * dt * dt + kFRel * eph.e * eph.sqrt_a * sinE;
  return st;
}

// Stops at max even when dt is not yet covered: 150 s with max 2 writes 60, 60 and leaves 30 s
// out. The loop in glonass_position has no such cap; both must keep the same end test and
// next_step to agree.
int _glonass_steps(double dt, double* steps, int max) {
  int count = 0;
  double remaining = dt;
  while (std::fabs(remaining) > kGloStepEnd && count < max) {
    const double h = next_step(remaining);
    steps[count++] = h;
    remaining -= h;
  }
  return count;
}

SatState glonass_position(const rinex::GlonassEphemeris& eph, const core::GPSTime& t) {
  const double dt = seconds_between(t, eph.toc);
  GloState s{eph.pos, eph.vel};
  double remaining = dt;
  while (std::fabs(remaining) > kGloStepEnd) {
    const double h = next_step(remaining);
    s = rk4_step(s, eph.acc, h);
    remaining -= h;
  }
  // No relativistic term is added, because the broadcast GLONASS clock parameters already include
  // it.
  return {s.r, eph.clock_bias + eph.gamma_n * dt};
}

SatState sbas_position(const rinex::GlonassEphemeris& eph, const core::GPSTime& t) {
  const double dt = seconds_between(t, eph.toc);
  return {eph.pos + eph.vel * dt + 0.5 * eph.acc * dt * dt, eph.clock_bias + eph.gamma_n * dt};
}

std::optional<SatState> satellite_state(const rinex::NavData& nav, rinex::SatId sat,
                                        const core::GPSTime& t) {
  const char sys = sat.system();
  if (sys == core::SYS_GLO || sys == core::SYS_SBS) {
    const rinex::GlonassEphemeris* eph = nav.select_glonass(sat, t);
    if (!eph) return std::nullopt;
    return sys == core::SYS_GLO ? glonass_position(*eph, t) : sbas_position(*eph, t);
  }
  const rinex::KeplerEphemeris* eph = nav.select_kepler(sat, t);
  if (!eph) return std::nullopt;
  return kepler_position(*eph, t);
}

std::optional<SatState> transmit_state_unrotated(const rinex::NavData& nav, rinex::SatId sat,
                                                 const core::GPSTime& t_rx, double pseudorange) {
  const double tau = pseudorange / core::CLIGHT;
  // t_rx - tau is the transmit time as the satellite clock read it. The receiver clock offset
  // cancels, being in both the time tag and the pseudorange.
  std::optional<SatState> st = satellite_state(nav, sat, t_rx.add_seconds(-tau));
  if (!st) return std::nullopt;
  // Taking off the satellite clock offset gives GPS time; 1 ms of offset would otherwise move the
  // satellite about 4 m along its orbit. If no record is selected for the shifted time, the first
  // state stands.
  if (auto again = satellite_state(nav, sat, t_rx.add_seconds(-tau - st->clock))) st = again;
  return st;
}

SatState rotate_to_reception(SatState st, rinex::SatId sat, double pseudorange,
                             const Vec3* receiver) {
  const double tau = pseudorange / core::CLIGHT;
  // The Earth turns while the signal travels: express the position in the frame
  // of reception.
  const double we = sat.system() == core::SYS_BDS ? core::OMEGA_E_BDS : core::OMEGA_E_GPS;
  // The unrotated position is kept apart so that each pass below turns it by the full angle
  // instead of adding to the previous rotation.
  const Vec3 p = st.pos;
  // A flight of 0.07 s turns the frame by about 5.1e-6 rad, some 136 m at 26,600 km from the axis.
  auto rotated = [&p](double th) {
    const double c = std::cos(th), s = std::sin(th);
    return Vec3(c * p.x() + s * p.y(), -s * p.x() + c * p.y(), p.z());
  };
  if (receiver && receiver->squaredNorm() > 1e12) {
    // The pseudorange holds the receiver clock offset, which is no part of the
    // flight time: take the time from the geometric range. Two passes converge
    // well below a millimetre (the angle changes the range by metres at most).
    double flight = (p - *receiver).norm() / core::CLIGHT;
    for (int i = 0; i < 2; ++i) flight = (rotated(we * flight) - *receiver).norm() / core::CLIGHT;
    st.pos = rotated(we * flight);
  } else {
    // The clock is added because a satellite clock that is ahead shortens the pseudorange.
    st.pos = rotated(we * (tau + st.clock));
  }
  return st;
}

std::optional<SatState> transmit_state(const rinex::NavData& nav, rinex::SatId sat,
                                       const core::GPSTime& t_rx, double pseudorange,
                                       const Vec3* receiver) {
  auto st = transmit_state_unrotated(nav, sat, t_rx, pseudorange);
  if (!st) return std::nullopt;
  return rotate_to_reception(*st, sat, pseudorange, receiver);
}

}  // namespace corvane::ppk
