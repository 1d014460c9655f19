#include "ppk/spp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "core/constants.h"
#include "ppk/atmosphere.h"
#include "ppk/ephemeris.h"

namespace corvane::ppk {

using core::Vec3;
using rinex::ObsCode;

namespace {

constexpr ObsCode kPrefG[] = {"C1C", "C1W", "C1P", "C1X", "C1", "P1", "C2W", "C2C", "C2"};
constexpr ObsCode kPrefR[] = {"C1C", "C1P", "C1", "P1", "C2C", "C2P"};
constexpr ObsCode kPrefE[] = {"C1C", "C1X", "C1B", "C1", "C5Q", "C5X"};
constexpr ObsCode kPrefC[] = {"C2I", "C1I", "C1X", "C1", "C7I", "C6I"};
constexpr ObsCode kPrefJ[] = {"C1C", "C1X", "C1", "C2X", "C5X"};
constexpr ObsCode kPrefI[] = {"C5A", "C5X", "C5", "C9A", "C9X"};
constexpr ObsCode kPrefS[] = {"C1C", "C1", "C5I", "C5Q", "C5X"};
constexpr ObsCode kPrefOther[] = {"C1C", "C1"};

constexpr int kMaxIter = 10;
constexpr double kMinRange = 1000000.0;
// In metres, like kMinRange; a pseudorange outside the two limits is dropped before the
// satellite's orbit is computed.
constexpr double kMaxRange = 60000000.0;
constexpr double kConverged = 1e-4;  // m
constexpr double kMaxSigma = 30.0;   // m
constexpr int kMaxSystems = 8;

// One accepted satellite in one pass. The rows are rebuilt in each pass, because the satellite
// state, the corrections and the column numbers depend on the current position.
struct Row {
  rinex::SatId sat;
  Vec3 pos;
  int sys_col = 0;
  // Pseudorange minus everything modelled except the receiver clock, in metres; the clock is taken
  // off later, when y is filled.
  double prefit = 0.0;
  double weight = 1.0;
};

// Per-thread storage of the least-squares system: it only grows, so an epoch allocates nothing
// here once a thread has seen its largest epoch.
// One usable pseudorange of the epoch with what does not change between iterations: the
// satellite's state at the transmit time (before the Earth's rotation, which depends on the
// receiver position) and the code's group delay.
struct Signal {
  rinex::SatId sat;
  ObsCode code;
  double range = 0.0;        // m
  SatState state;            // not yet rotated into the frame of reception
  double group_delay = 0.0;  // s
};

struct Work {
  std::vector<Signal> signals;
  std::vector<Row> rows;
  std::vector<double> H, w, y, N, b, d, v;
};

// Returns storage for at least `size` values without clearing what an earlier pass or epoch left
// there. The pointer is valid until the same vector grows again.
double* spp_grow(std::vector<double>& v, std::size_t size) {
  if (v.size() < size) v.resize(size);
  return v.data();
}

}  // namespace

const std::array<CodePreference, 8> kCodePref = {{{'G', kPrefG},
                                                  {'R', kPrefR},
                                                  {'E', kPrefE},
                                                  {'C', kPrefC},
                                                  {'J', kPrefJ},
                                                  {'I', kPrefI},
                                                  {'S', kPrefS},
                                                  {'\0', kPrefOther}}};

std::span<const ObsCode> _code_pref(char sys) {
  for (const auto& p : kCodePref)
    if (p.sys == sys) return p.codes;
  return kCodePref.back().codes;
}

// The delay goes with the inverse square of the frequency, so the factor is (f_G1 / f)^2: 1 on GPS
// L1, about 1.65 on GPS L2 (1575.42 / 1227.60 squared). A band without a known frequency keeps the
// unscaled L1 delay.
double _iono_scale(char sys, ObsCode code) {
  const int band = code.band() - '0';
  const double f = core::carrier_frequency(sys, band, 0);
  if (f <= 0.0) return 1.0;
  const double r = core::FREQ_G1 / f;
  return r * r;
}

// Returns 0 when the system has no delay handled here, or when no ephemeris is found for the
// satellite at t, so the clock is then used as broadcast.
double _group_delay(const rinex::NavData& nav, rinex::SatId sat, const core::GPSTime& t,
                    ObsCode code) {
  const char sys = sat.system();
  if (sys != 'G' && sys != 'J' && sys != 'E' && sys != 'C') return 0.0;
  const rinex::KeplerEphemeris* eph = nav.select_kepler(sat, t);
  if (!eph) return 0.0;
  const char band = code.band();
  auto scaled = [&](double delay) {
    const double f = core::carrier_frequency(sys, band - '0', 0);
    return f > 0.0 ? delay * (core::FREQ_G1 / f) * (core::FREQ_G1 / f) : 0.0;
  };
  // BeiDou clocks refer to B3I: TGD1 for B1I, TGD2 for B2I. B1I is band 2 from RINEX 3.03 on and
  // C1I/C1Q in older files, where band 1 was not yet B1C.
  if (sys == 'C') {
    // Thus C2I and C1I take TGD1 and C7I takes TGD2, while C1X and C6I fall through to 0.
    const bool b1i =
        band == '2' || (band == '1' && (code.attribute() == 'I' || code.attribute() == 'Q'));
    return b1i ? eph->tgd : band == '7' ? eph->tgd2 : 0.0;
  }
  if (sys == 'E') {
    // An I/NAV clock refers to E1/E5b and goes with BGD E5b/E1, an F/NAV clock with E5a/E1.
    const bool inav = (eph->data_sources & ((1 << 0) | (1 << 9))) != 0 &&
                      (eph->data_sources & ((1 << 1) | (1 << 8))) == 0;
    // Bits 0 and 9 mark I/NAV, bits 1 and 8 F/NAV: data_sources 513 (bits 0 and 9) takes tgd2, 258
    // (bits 1 and 8) takes tgd. A record with bits of both kinds, or with none, is treated as
    // F/NAV.
    if (band == '1') return inav ? eph->tgd2 : eph->tgd;
    if (band == '5') return scaled(eph->tgd);
    if (band == '7') return scaled(eph->tgd2);
    return 0.0;
  }
  if (band == '1') return eph->tgd;
  return band == '2' ? scaled(eph->tgd) : 0.0;  // GPS/QZSS L2 scales with the frequency ratio
}

// The preference list is the outer loop, so its order wins over the order of the observations: a
// GPS satellite listing C2W before C1W still gives C1W.
std::optional<ObsCode> select_code(char sys, std::span<const rinex::CodedObs> obs) {
  for (const ObsCode& want : _code_pref(sys))
    for (const auto& co : obs)
      if (co.code == want) return want;
  for (const auto& co : obs)
    if (co.code.type() == 'C' || co.code.type() == 'P') return co.code;
  return std::nullopt;
}

SppSolution solve_spp(const rinex::EpochObs& epoch, const rinex::NavData& nav,
                      const std::optional<Vec3>& initial, double elevation_mask,
                      std::string_view systems) {
  SppSolution sol;
  sol.time = epoch.time;
  try {
    Vec3 x = initial ? *initial : Vec3::Zero();
    std::array<char, kMaxSystems> clock_sys{};
    std::array<double, kMaxSystems> clock_val{};
    int nclock = 0;
    auto clock_of = [&](char s) -> double {
      for (int i = 0; i < nclock; ++i)
        if (clock_sys[i] == s) return clock_val[i];
      return 0.0;
    };
    auto add_clock = [&](char s, double d) {
      for (int i = 0; i < nclock; ++i)
        if (clock_sys[i] == s) {
          clock_val[i] += d;
          return;
        }
      if (nclock < kMaxSystems) {
        clock_sys[nclock] = s;
        clock_val[nclock++] = d;
      }
    };

    thread_local Work work;
    std::vector<Row>& rows = work.rows;
    // The satellite states are the costly part and depend only on the pseudorange: once per
    // epoch, not per iteration.
    std::vector<Signal>& signals = work.signals;
    signals.clear();
    for (const rinex::SatObs& so : epoch.sats) {
      const char sys = so.sat.system();
      if (systems.find(sys) == std::string_view::npos) continue;
      const auto obs = epoch.obs(so);
      const auto code = select_code(sys, obs);
      if (!code) continue;
      const rinex::ObsValue* pv = epoch.find(so, *code);
      if (!pv) continue;
      const double P = pv->value;
      if (!(P > kMinRange && P < kMaxRange)) continue;
      const auto st = transmit_state_unrotated(nav, so.sat, epoch.time, P);
      if (!st) continue;
      signals.push_back(
          Signal{so.sat, *code, P, *st, _group_delay(nav, so.sat, epoch.time, *code)});
    }
    using MapMat = Eigen::Map<Eigen::MatrixXd>;
    using MapVec = Eigen::Map<Eigen::VectorXd>;
    for (int iter = 0; iter < kMaxIter; ++iter) {
      std::optional<core::Geodetic> geo;
      if (x.norm() > 1000000.0) geo = core::ecef_to_geodetic(x);

      rows.clear();
      std::array<char, kMaxSystems> sys_seen{};
      int k = 0;
      for (const Signal& sg : signals) {
        const char sys = sg.sat.system();
        const auto* code = &sg.code;
        const double P = sg.range;
        const SatState rotated = rotate_to_reception(sg.state, sg.sat, P, &x);
        const SatState* st = &rotated;

        const double rho = (st->pos - x).norm();
        double tropo = 0.0, iono = 0.0, weight = 1.0;
        if (geo) {
          const auto [el, az] = core::elevation_azimuth(x, st->pos);
          if (el < elevation_mask && iter > 1) continue;
          tropo = tropo_saastamoinen(el, geo->height);
          // The broadcast model is an L1 delay: scaled to the signal's own frequency, it serves
          // every constellation (left out, E and R heights come out ~10 m high).
          iono = iono_klobuchar(nav.iono_alpha, nav.iono_beta, epoch.time, geo->lat, geo->lon, el,
                                az) *
                 _iono_scale(sys, *code);
          const double s = std::sin(std::max(el, 5.0 * core::DEG2RAD));
          weight = s * s;
        }
        int col = -1;
        for (int i = 0; i < k; ++i)
          if (sys_seen[i] == sys) col = i;
        if (col < 0) {
          if (k == kMaxSystems) continue;
          sys_seen[k] = sys;
          col = k++;
        }
        // Broadcast clocks refer to a dual-frequency combination; a single code needs its
        // group delay (BeiDou GEO B1I: up to 14 m).
        const double clk = st->clock - sg.group_delay;
        rows.push_back(
            Row{sg.sat, st->pos, col, P + core::CLIGHT * clk - rho - tropo - iono, weight});
      }

      const int n = static_cast<int>(rows.size());
      const int nx = 3 + k;
      if (n < nx) return sol;

      const std::size_t un = static_cast<std::size_t>(n), unx = static_cast<std::size_t>(nx);
      MapMat H(spp_grow(work.H, un * unx), n, nx);
      MapVec w(spp_grow(work.w, un), n), y(spp_grow(work.y, un), n);
      H.setZero();
      for (int r = 0; r < n; ++r) {
        const Vec3 d = x - rows[r].pos;
        const double rho = d.norm();
        H.block<1, 3>(r, 0) = (d / rho).transpose();
        H(r, 3 + rows[r].sys_col) = 1.0;
        w(r) = rows[r].weight;
        y(r) = rows[r].prefit - clock_of(sys_seen[rows[r].sys_col]);
      }
      MapMat N(spp_grow(work.N, unx * unx), nx, nx);
      MapVec d(spp_grow(work.d, unx), nx);
      N.noalias() = H.transpose() * w.asDiagonal() * H;
      d.noalias() = H.transpose() * w.asDiagonal() * y;
      // Factorised in place; the right-hand side becomes the solution.
      Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(N);
      if (llt.info() != Eigen::Success) return sol;
      llt.solveInPlace(d);
      if (!d.allFinite()) return sol;

      x += d.head<3>();
      for (int i = 0; i < k; ++i) add_clock(sys_seen[i], d(3 + i));

      if (d.head<3>().norm() < kConverged) {
        MapVec v(spp_grow(work.v, un), n);
        v.noalias() = y - H * d;
        const int dof = std::max(1, n - nx);
        sol.position = x;
        sol.nsats = n;
        sol.used.clear();
        for (const Row& r : rows) sol.used.push_back(r.sat);
        for (int i = 0; i < nclock; ++i) sol.clock[clock_sys[i]] = clock_val[i];
        sol.sigma = std::sqrt(v.dot(w.asDiagonal() * v) / dof);
        sol.valid = sol.sigma < kMaxSigma;
        if (sol.valid) {
          // The position block of the inverse of a normal matrix (clock columns included, so
          // their correlation is carried), in East, North, Up; absent when it is singular.
          const core::Geodetic gx = core::ecef_to_geodetic(x);
          const core::Mat3 R = core::enu_matrix(gx.lat, gx.lon);
          const auto enu_cofactor = [&](bool weighted) -> std::optional<core::Mat3> {
            MapMat G(spp_grow(work.N, unx * unx), nx, nx);
            if (weighted)
              G.noalias() = H.transpose() * w.asDiagonal() * H;
            else
              G.noalias() = H.transpose() * H;
            Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> g(G);
            if (g.info() != Eigen::Success) return std::nullopt;
            MapMat Q(spp_grow(work.b, unx * unx), nx, nx);
            Q.setIdentity();
            g.solveInPlace(Q);
            return core::Mat3(R * Q.topLeftCorner<3, 3>() * R.transpose());
          };
          // Dilutions: geometry only, unweighted.
          if (const auto Qe = enu_cofactor(false)) {
            sol.hdop = std::sqrt(std::max((*Qe)(0, 0) + (*Qe)(1, 1), 0.0));
            sol.vdop = std::sqrt(std::max((*Qe)(2, 2), 0.0));
            sol.pdop = std::sqrt(sol.hdop * sol.hdop + sol.vdop * sol.vdop);
          }
          // The position's own covariance: the weighted cofactor (N was factorised in place)
          // scaled by the unit-weight variance with its floor.
          if (const auto Qe = enu_cofactor(true)) {
            const double s0 = std::max(sol.sigma, SPP_RANGE_SIGMA_FLOOR);
            sol.std_enu = Vec3(s0 * std::sqrt(std::max((*Qe)(0, 0), 0.0)),
                               s0 * std::sqrt(std::max((*Qe)(1, 1), 0.0)),
                               s0 * std::sqrt(std::max((*Qe)(2, 2), 0.0)));
          }
          if (!sol.std_enu.allFinite() || sol.std_enu.isZero(0.0)) {
            // No covariance: the dilutions split it, the height the weaker (never below them).
            const double s0 = std::max(sol.sigma, SPP_RANGE_SIGMA_FLOOR);
            const double e = s0 * std::max(sol.hdop, 1.0) / std::sqrt(2.0);
            sol.std_enu = Vec3(e, e, s0 * std::max(sol.vdop, 1.5));
          }
        }
        return sol;
      }
    }
  } catch (const std::exception&) {
    // Only allocation failures can get here; the contract is a not-valid
    // solution.
    sol = SppSolution{};
    sol.time = epoch.time;
  }
  return sol;
}

}  // namespace corvane::ppk
