/*
 * Estimates a time-varying offset between the RPOS records and a PPK track and shifts the records
 * by it. correct_trajectory drives the work: it picks valid records and usable solutions, samples
 * the records at the solution times through Interp, and hands differences and flight directions to
 * fit_drift. That function collects weighted rows in LeastSquares and solves for drift values at
 * knots. drift_at then evaluates the curve, first for the residual statistics and later for each
 * record. Record heights are relative, so the origin height h0e must be estimated before the two
 * tracks can be compared. No state survives a call.
 */
#include "lidar/trajectory.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include "core/error.h"
#include "lidar/lidar_error.h"

namespace corvane::lidar {

using core::Vec3;

namespace {

// WGS-84 semi-major axis in metres and first eccentricity squared; to_ecef and to_geodetic must
// share them, or a round trip would shift every corrected record.
constexpr double A = 6378137.0;
constexpr double E2 = 0.0066943799901413165;
constexpr double D2R = 3.141592653589793238462643383279502884 / 180.0;
// An epoch must be strictly faster than this to count as moving, which raises its fit weight and
// admits it to the residual RMS.
constexpr double MOVING_SPEED = 2.0;  // m/s

Vec3 to_ecef(double lat_deg, double lon_deg, double h) {
  const double lat = lat_deg * D2R, lon = lon_deg * D2R;
  const double s = std::sin(lat);
  // Distance from the surface to the polar axis along the normal. At latitude 0 it equals A, so
  // (0, 0, 0) maps to (6378137, 0, 0).
  const double n = A / std::sqrt(1.0 - E2 * s * s);
  return {(n + h) * std::cos(lat) * std::cos(lon), (n + h) * std::cos(lat) * std::sin(lon),
          (n * (1.0 - E2) + h) * s};
}

// (lat deg, lon deg, h) with a fixed six-step iteration.
Vec3 to_geodetic(const Vec3& x) {
  const double lon = std::atan2(x.y(), x.x());
  const double p = std::hypot(x.x(), x.y());
  // This starting latitude is exact for a point on the ellipsoid (h = 0); the loop only has to
  // remove the effect of height.
  double lat = std::atan2(x.z(), p * (1.0 - E2));
  auto radius = [](double la) { return A / std::sqrt(1.0 - E2 * std::sin(la) * std::sin(la)); };
  for (int k = 0; k < 6; ++k) {
    const double n = radius(lat);
    // Height follows from the current latitude, and the next line uses it to refine the latitude;
    // the two converge together.
    const double h = p / std::cos(lat) - n;
    lat = std::atan2(x.z(), p * (1.0 - E2 * n / (n + h)));
  }
  const double n = radius(lat);
  return {lat / D2R, lon / D2R, p / std::cos(lat) - n};
}

// Takes the vector by value because nth_element reorders it. An empty input gives NaN.
double median(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t m = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(m), v.end());
  const double hi = v[m];
  if (v.size() % 2 == 1) return hi;
  // After nth_element nothing before position m exceeds v[m], so the largest of those is the lower
  // middle value. For {4, 1, 3, 2}: hi = 3, lo = 2, result 2.5.
  const double lo = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(m));
  return 0.5 * (lo + hi);
}

// Linear-interpolation percentile (p in [0, 100]) of a sorted copy.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  // Fractional index into the sorted values. With 11 values and p = 95 it is 9.5, halfway between
  // v[9] and v[10]; the min on hi keeps p = 100 inside the vector.
  const double pos = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (pos - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

// Piecewise-linear interpolation on increasing xs, holding the end values outside.
struct Interp {
  // Held by reference, so the vector must outlive the Interp and stay unchanged; it must not be
  // empty, and ys needs the same length.
  const std::vector<double>& xs;
  double operator()(const std::vector<double>& ys, double x) const {
    if (x <= xs.front()) return ys.front();
    if (x >= xs.back()) return ys.back();
    // upper_bound finds the first time above x, so among records with equal times the last one
    // becomes the left end of the interval.
    const auto j = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), x) - xs.begin());
    const double x0 = xs[j - 1], x1 = xs[j];
    if (x1 <= x0) return ys[j];
    const double f = (x - x0) / (x1 - x0);
    return ys[j - 1] + f * (ys[j] - ys[j - 1]);
  }
};

// Parallel vectors with one entry per used solution. (fe, fn) is the flight direction in
// east/north, (re, rn) the direction to its right, and w the row weight.
struct FitData {
  std::vector<double> t;
  std::vector<Vec3> d;  // PPK - RPOS, local east/north/up
  std::vector<double> fe, fn, re, rn, w;
  std::vector<bool> moving;
};

// east, north and up hold the drift at each knot, not polynomial coefficients; drift_at blends two
// neighbouring entries. The lever is (forward, right) in metres.
struct Fit {
  std::vector<double> knots;
  Eigen::VectorXd east, north, up;
  std::array<double, 2> lever{};
};

// Knots start at `first` and stop at the first one at or beyond `last`: 0, 2.5 and step 1 give 0,
// 1, 2, 3. Multiplying instead of summing keeps rounding from building up.
std::vector<double> make_knots(double first, double last, double step) {
  std::vector<double> k;
  // Written as a negation so that a NaN step is caught along with zero and negative ones; the loop
  // would never end with them.
  if (!(step > 0.0)) step = 1.0;
  for (std::size_t j = 0;; ++j) {
    const double v = first + static_cast<double>(j) * step;
    k.push_back(v);
    if (v >= last) break;
  }
  // When first equals last the loop leaves a single knot, but _hat needs two to form a cell.
  if (k.size() < 2) k = {first, last + 1.0};
  return k;
}

// Sparse least squares through the normal equations; a ridge far below the data weights picks
// the minimum-norm solution of a rank-deficient system (a lever that the flight cannot separate
// from the drift) without disturbing a well-posed one.
class LeastSquares {
 public:
  explicit LeastSquares(Eigen::Index n) : n_(n), rhs_(Eigen::VectorXd::Zero(n)) {}
  // Adds one equation to the normal matrix and right-hand side. Both halves of the symmetric
  // matrix are stored, and entries with a zero coefficient contribute nothing.
  void row(std::initializer_list<std::pair<Eigen::Index, double>> entries, double target) {
    for (const auto& [a, va] : entries) {
      if (va == 0.0) continue;
      rhs_[a] += va * target;
      for (const auto& [b, vb] : entries)
        if (vb != 0.0) trip_.emplace_back(a, b, va * vb);
    }
  }
  Eigen::VectorXd solve() {
    Eigen::SparseMatrix<double> nm(n_, n_);
    // Triplets with the same row and column are summed here, which is what accumulates the
    // separate equations.
    nm.setFromTriplets(trip_.begin(), trip_.end());
    double maxdiag = 0.0;
    for (Eigen::Index k = 0; k < n_; ++k) maxdiag = std::max(maxdiag, nm.coeff(k, k));
    const double ridge = std::max(maxdiag, 1.0) * 1e-11;
    // coeffRef also creates diagonal entries that no equation touched, so an unknown without data
    // gets a pivot and comes out as zero.
    for (Eigen::Index k = 0; k < n_; ++k) nm.coeffRef(k, k) += ridge;
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt(nm);
    // A failed factorisation or a non-finite result yields zeros, which the callers see as no
    // drift and no lever.
    if (ldlt.info() != Eigen::Success) return Eigen::VectorXd::Zero(n_);
    Eigen::VectorXd x = ldlt.solve(rhs_);
    if (!x.allFinite()) return Eigen::VectorXd::Zero(n_);
    return x;
  }

 private:
  Eigen::Index n_;
  Eigen::VectorXd rhs_;
  std::vector<Eigen::Triplet<double>> trip_;
};

// Solves the horizontal and vertical parts apart: the lever ties east and north together but has
// no up component. `in` must hold at least one epoch, since the knots span its earliest and latest
// time.
Fit fit_drift(const FitData& in, double knot_s, double smooth,
              std::optional<std::array<double, 2>> lever) {
  Fit out;
  const auto [tmin, tmax] = std::minmax_element(in.t.begin(), in.t.end());
  out.knots = make_knots(*tmin, *tmax, knot_s);
  const auto k = static_cast<Eigen::Index>(out.knots.size());
  const bool free_lever = !lever;
  // Horizontal unknowns are k east values, k north values, then the forward and right lever. With
  // k = 5 the lever sits at 10 and 11.
  const Eigen::Index lf = 2 * k, lr = 2 * k + 1;

  LeastSquares hor(free_lever ? 2 * k + 2 : 2 * k);
  LeastSquares ver(k);
  for (std::size_t j = 0; j < in.t.size(); ++j) {
    const HatWeight hw = _hat(out.knots, in.t[j]);
    const auto i = static_cast<Eigen::Index>(hw.i);
    const double w = in.w[j];
    const double a = (1.0 - hw.f) * w, b = hw.f * w;
    if (free_lever) {
      hor.row({{i, a}, {i + 1, b}, {lf, in.fe[j] * w}, {lr, in.re[j] * w}}, in.d[j].x() * w);
      hor.row({{k + i, a}, {k + i + 1, b}, {lf, in.fn[j] * w}, {lr, in.rn[j] * w}},
              in.d[j].y() * w);
    } else {
      // With a known lever its east and north parts are taken off the target, so that only drift
      // is left to fit.
      const double le = in.fe[j] * (*lever)[0] + in.re[j] * (*lever)[1];
      const double ln = in.fn[j] * (*lever)[0] + in.rn[j] * (*lever)[1];
      hor.row({{i, a}, {i + 1, b}}, (in.d[j].x() - le) * w);
      hor.row({{k + i, a}, {k + i + 1, b}}, (in.d[j].y() - ln) * w);
    }
    ver.row({{i, a}, {i + 1, b}}, in.d[j].z() * w);
  }
  // Each row asks for a zero second difference, so values 1, 2, 3 cost nothing and a bend does.
  // These rows also carry the curve across knots without data; with two knots there are none.
  for (Eigen::Index i = 0; i + 2 < k; ++i) {
    hor.row({{i, smooth}, {i + 1, -2.0 * smooth}, {i + 2, smooth}}, 0.0);
    hor.row({{k + i, smooth}, {k + i + 1, -2.0 * smooth}, {k + i + 2, smooth}}, 0.0);
    ver.row({{i, smooth}, {i + 1, -2.0 * smooth}, {i + 2, smooth}}, 0.0);
  }
  const Eigen::VectorXd xh = hor.solve();
  out.east = xh.segment(0, k);
  out.north = xh.segment(k, k);
  out.up = ver.solve();
  out.lever = free_lever ? std::array<double, 2>{xh[lf], xh[lr]} : *lever;
  return out;
}

Vec3 drift_at(const Fit& f, double t) {
  const HatWeight hw = _hat(f.knots, t);
  const auto i = static_cast<Eigen::Index>(hw.i);
  const double a = 1.0 - hw.f, b = hw.f;
  return {a * f.east[i] + b * f.east[i + 1], a * f.north[i] + b * f.north[i + 1],
          a * f.up[i] + b * f.up[i + 1]};
}

}  // namespace

HatWeight _hat(const std::vector<double>& knots, double t) {
  const std::size_t nk = knots.size();
  // Kept signed because a time at or before the first knot gives -1 after the subtraction, which
  // the clamp must see as negative.
  const auto first_not_below =
      static_cast<std::ptrdiff_t>(std::lower_bound(knots.begin(), knots.end(), t) - knots.begin());
  const auto i = static_cast<std::size_t>(
      std::clamp<std::ptrdiff_t>(first_not_below - 1, 0, static_cast<std::ptrdiff_t>(nk) - 2));
  const double span = knots[i + 1] - knots[i];
  const double f = span > 0.0 ? std::clamp((t - knots[i]) / span, 0.0, 1.0) : 0.0;
  return {i, f};
}

TrajectoryCorrection correct_trajectory(const std::vector<RposRecord>& records,
                                        const std::vector<double>& sol_t,
                                        const std::vector<Vec3>& sol_ecef,
                                        const std::vector<bool>& sol_ok, double knot_s,
                                        double smooth, std::optional<std::array<double, 2>> lever,
                                        double lever_knot_s, const std::vector<double>& sol_w) {
  if (sol_ecef.size() != sol_t.size() || sol_ok.size() != sol_t.size() ||
      (!sol_w.empty() && sol_w.size() != sol_t.size()))
    throw LidarError("lidar.err_lengths");

  // 1. Valid records, in time order for interpolation.
  std::vector<std::size_t> valid;
  for (std::size_t r = 0; r < records.size(); ++r)
    if (records[r].valid()) valid.push_back(r);
  if (valid.empty()) throw LidarError("lidar.err_no_records");
  const double span_lo = records[valid.front()].time();
  const double span_hi = records[valid.back()].time();
  // std::minmax returns references, so both times are named variables; passing the time() results
  // directly would leave the pair dangling.
  const auto [span_min, span_max] = std::minmax(span_lo, span_hi);
  // Interp searches vt by bisection and needs it sorted. The stable sort keeps file order among
  // equal times.
  std::stable_sort(valid.begin(), valid.end(), [&](std::size_t a, std::size_t b) {
    return records[a].time() < records[b].time();
  });

  // 2. Usable solutions inside the RPOS span.
  std::vector<std::size_t> used;
  for (std::size_t j = 0; j < sol_t.size(); ++j)
    if (sol_ok[j] && sol_t[j] >= span_min && sol_t[j] <= span_max && sol_ecef[j].allFinite())
      used.push_back(j);
  // The limit also keeps the medians and the minmax_element in fit_drift from meeting an empty
  // list.
  if (used.size() < 20) throw LidarError(TOO_FEW_PPK_EPOCHS);

  // 3. Reference point and local frame.
  const std::size_t nv = valid.size();
  std::vector<double> vt(nv), vlat(nv), vlon(nv), vh(nv);
  for (std::size_t k = 0; k < nv; ++k) {
    const RposRecord& r = records[valid[k]];
    vt[k] = r.time();
    vlat[k] = r.lat;
    vlon[k] = r.lon;
    vh[k] = r.h;
  }
  const double lat0 = median(vlat), lon0 = median(vlon);
  const Vec3 origin = to_ecef(lat0, lon0, 0.0);
  const core::Mat3 rot = core::enu_matrix(lat0 * D2R, lon0 * D2R);
  auto local = [&](const Vec3& ecef) -> Vec3 { return rot * (ecef - origin); };
  const Interp interp{vt};

  // 4. Height of the trajectory's origin.
  std::vector<double> dh;
  dh.reserve(used.size());
  // Ellipsoidal solution height minus relative record height at the same time, for instance 152.3
  // - 50.1 = 102.2. The median keeps a few bad heights from moving the origin.
  for (std::size_t j : used) dh.push_back(to_geodetic(sol_ecef[j]).z() - interp(vh, sol_t[j]));
  const double h0e = median(dh);

  // 6 (first part). Horizontal velocity of the records.
  std::vector<double> ve(nv), vn(nv), pe(nv), pn(nv);
  for (std::size_t k = 0; k < nv; ++k) {
    const Vec3 p = local(to_ecef(vlat[k], vlon[k], vh[k] + h0e));
    pe[k] = p.x();
    pn[k] = p.y();
  }
  for (std::size_t k = 0; k < nv; ++k) {
    // Velocity spans both neighbours, and only one side at the first and last record. Equal times,
    // or a single record, give dt = 0 and velocity 0.
    const std::size_t a = k == 0 ? 0 : k - 1, b = k + 1 < nv ? k + 1 : nv - 1;
    const double dt = vt[b] - vt[a];
    ve[k] = dt > 0.0 ? (pe[b] - pe[a]) / dt : 0.0;
    vn[k] = dt > 0.0 ? (pn[b] - pn[a]) / dt : 0.0;
  }

  // 5, 6, 8. Differences, direction and weights per used solution.
  FitData fd;
  for (std::size_t j : used) {
    const double t = sol_t[j];
    const Vec3 rpos = local(to_ecef(interp(vlat, t), interp(vlon, t), interp(vh, t) + h0e));
    fd.t.push_back(t);
    fd.d.push_back(local(sol_ecef[j]) - rpos);
    const double e = interp(ve, t), n = interp(vn, t);
    const double speed = std::hypot(e, n);
    // The floor avoids dividing by zero; a payload at rest gets a zero direction, so its rows say
    // nothing about the lever.
    const double fe = e / std::max(speed, 1e-6), fn = n / std::max(speed, 1e-6);
    fd.fe.push_back(fe);
    fd.fn.push_back(fn);
    // Right is forward turned clockwise: flying north, (fe, fn) = (0, 1), gives (re, rn) = (1, 0),
    // which is east.
    fd.re.push_back(fn);
    fd.rn.push_back(-fe);
    const bool moving = speed > MOVING_SPEED;
    fd.moving.push_back(moving);
    // A moving epoch weighs 1.2 and a slow one 0.2. fit_drift multiplies whole rows by the weight,
    // so squared errors count 36 times more when moving.
    fd.w.push_back(((moving ? 1.0 : 0.0) + 0.2) * (sol_w.empty() ? 1.0 : sol_w[j]));
  }

  // 9-11. Lever first on coarse knots when the drift knots are finer, then the drift.
  if (!lever && knot_s < lever_knot_s) lever = fit_drift(fd, lever_knot_s, 1.0, std::nullopt).lever;
  // If the coarse pass ran, the lever is fixed by now and this fit only subtracts it; otherwise an
  // unset lever is solved together with the drift here.
  const Fit fit = fit_drift(fd, knot_s, smooth, lever);

  // 12. Statistics.
  TrajectoryCorrection out;
  TrajectoryStats& st = out.stats;
  st.lever_fwd_right_m = fit.lever;
  st.epochs = static_cast<int>(used.size());
  std::array<std::vector<double>, 3> comp;
  std::array<double, 3> sq{};
  int nmoving = 0;
  for (std::size_t j = 0; j < fd.t.size(); ++j) {
    const Vec3 lev{fd.fe[j] * fit.lever[0] + fd.re[j] * fit.lever[1],
                   fd.fn[j] * fit.lever[0] + fd.rn[j] * fit.lever[1], 0.0};
    const Vec3 res = fd.d[j] - (drift_at(fit, fd.t[j]) + lev);
    for (int c = 0; c < 3; ++c) comp[c].push_back(fd.d[j][c]);
    // Medians and ranges use all used epochs, the RMS only moving ones; without any of those
    // resid_rms_m stays absent.
    if (fd.moving[j]) {
      ++nmoving;
      for (int c = 0; c < 3; ++c) sq[c] += res[c] * res[c];
    }
  }
  if (nmoving > 0)
    st.resid_rms_m = std::array<double, 3>{std::sqrt(sq[0] / nmoving), std::sqrt(sq[1] / nmoving),
                                           std::sqrt(sq[2] / nmoving)};
  for (int c = 0; c < 3; ++c) {
    st.shift_median_m[c] = median(comp[c]);
    st.shift_range_m[c] = percentile(comp[c], 95.0) - percentile(comp[c], 5.0);
  }

  // 13, 14. Drift correction of every record, held at the end values outside the PPK span.
  const double k_first = fit.knots.front(), k_last = fit.knots.back();
  std::vector<Vec3> corr(records.size(), Vec3::Zero());
  std::vector<double> ups;
  ups.reserve(records.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    const double t = records[r].time();
    if (!std::isfinite(t)) continue;
    corr[r] = drift_at(fit, std::clamp(t, k_first, k_last));
    ups.push_back(corr[r].z());
  }
  // The common part of the up drift goes into the origin and only deviations stay in the records.
  // With h0e = 102.2 and median 0.3, a record at h = 50 with drift 0.3 keeps h = 50.
  const double h0 = h0e + median(ups);

  // 15. New positions of the valid records.
  out.records = records;
  const core::Mat3 rot_t = rot.transpose();
  for (std::size_t r = 0; r < records.size(); ++r) {
    RposRecord& rec = out.records[r];
    // Invalid records stay in the output unchanged, so the count and order match the input.
    if (!rec.valid()) continue;
    // The drift is a local east/north/up offset; the transposed rotation turns it back to ECEF,
    // where it can be added to the position.
    const Vec3 p = to_ecef(rec.lat, rec.lon, rec.h + h0e) + rot_t * corr[r];
    const Vec3 g = to_geodetic(p);
    rec.lat = g.x();
    rec.lon = g.y();
    rec.h = g.z() - h0;
    rec.n += corr[r].y();
    rec.e += corr[r].x();
    rec.d = -rec.h;
  }
  st.origin_h_ell = h0;
  return out;
}

}  // namespace corvane::lidar
