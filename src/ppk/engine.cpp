#include "ppk/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <Eigen/Cholesky>
#include <Eigen/Dense>

#include "core/constants.h"
#include "ppk/atmosphere.h"
#include "ppk/ephemeris.h"
#include "ppk/lambda.h"

namespace corvane::ppk {

using core::Vec3;
using rinex::CodedObs;
using rinex::EpochObs;
using rinex::ObsCode;
using rinex::ObsValue;
using rinex::SatId;

namespace {

using MapMat = Eigen::Map<Eigen::MatrixXd>;
using MapVec = Eigen::Map<Eigen::VectorXd>;

// Floor for the sine in elev_weight, so that a satellite near the horizon cannot get an unbounded
// variance.
constexpr double kMinElevation = 5.0 * core::DEG2RAD;

// Packs satellite and band into one integer for fast comparison. The copy stops at seven bytes
// because on a little-endian machine the eighth, bits 56 to 63, is where the band goes.
std::uint64_t amb_key(SatId sat, char band) {
  std::uint64_t k = 0;
  const auto v = sat.view();
  std::memcpy(&k, v.data(), std::min<std::size_t>(v.size(), 7));
  return k | (static_cast<std::uint64_t>(static_cast<unsigned char>(band)) << 56);
}

// Ionosphere states share the ambiguity bookkeeping under this pseudo band.
constexpr char kIonoBand = 'I';
std::uint64_t iono_key(SatId sat) {
  return amb_key(sat, kIonoBand);
}
bool is_iono_key(std::uint64_t key) {
  return static_cast<char>(key >> 56) == kIonoBand;
}

int attr_rank(char attr) {
  for (std::size_t i = 0; i < kAttrPref.size(); ++i)
    if (kAttrPref[i] == attr) return static_cast<int>(i);
  return -1;
}

// The observation of `type` on `band` whose tracking attribute comes first in kAttrPref.
const CodedObs* pick(std::span<const CodedObs> obs, char type, char band) {
  const CodedObs* best = nullptr;
  int best_rank = 1000;
  for (const auto& co : obs) {
    if (co.code.type() != type || co.code.band() != band) continue;
    const int r = attr_rank(co.code.attribute());
    if (r >= 0 && r < best_rank) {
      best_rank = r;
      best = &co;
    }
  }
  return best;
}

const CodedObs* _pick_phase(std::span<const CodedObs> obs, char band) {
  return pick(obs, 'L', band);
}

// Prefers a C code with a listed attribute. The fallback takes a P code without any attribute, the
// form in which RINEX 2 names P1 and P2.
const CodedObs* _pick_code(std::span<const CodedObs> obs, char band) {
  if (const CodedObs* c = pick(obs, 'C', band)) return c;
  for (const auto& co : obs)
    if (co.code.type() == 'P' && co.code.band() == band && co.code.attribute() == '\0') return &co;
  return nullptr;
}

const ObsValue* find_code(std::span<const CodedObs> obs, ObsCode code) {
  for (const auto& co : obs)
    if (co.code == code) return &co.obs;
  return nullptr;
}

// Elevation weighting of a double-difference row.
double elev_weight(double el, double sigma) {
  const double s = sigma / std::sin(std::max(el, kMinElevation));
  return 2.0 * (sigma * sigma + s * s);
}

// Rotates an ECEF covariance into east, north, up at the given point. Diagonal values that
// rounding made slightly negative are raised to zero, so the roots never see them.
Vec3 std_enu_of(const core::Mat3& cov, const Vec3& at) {
  const auto g = core::ecef_to_geodetic(at);
  const core::Mat3 R = core::enu_matrix(g.lat, g.lon);
  const core::Mat3 c = R * cov * R.transpose();
  return Vec3(std::sqrt(std::max(c(0, 0), 0.0)), std::sqrt(std::max(c(1, 1), 0.0)),
              std::sqrt(std::max(c(2, 2), 0.0)));
}

}  // namespace

core::Mat3 _unmodelled_cov(const Vec3& at, const Vec3& base) {
  const double d = (at - base).norm();
  return _enu_cov(at, kUnmodelledH + kUnmodelledPpm * d, kUnmodelledV + kUnmodelledPpm * d);
}

core::Mat3 _float_unmodelled_cov(const Vec3& at, const Vec3& base, bool iono_states) {
  const double d = (at - base).norm();
  const double h = iono_states ? kFloatUnmodelledHIono + kFloatUnmodelledPpmIono * d
                               : kFloatUnmodelledH + kFloatUnmodelledPpm * d;
  return _enu_cov(at, h, 2.0 * h);
}

// Builds a diagonal covariance in local axes and turns it into ECEF: R maps ECEF to local axes, so
// the product is R^T D R, the reverse of std_enu_of.
core::Mat3 _enu_cov(const Vec3& at, double h, double v) {
  const auto g = core::ecef_to_geodetic(at);
  const core::Mat3 R = core::enu_matrix(g.lat, g.lon);
  return R.transpose() * Vec3(h * h, h * h, v * v).asDiagonal() * R;
}

double _iono_slant(double el) {
  constexpr double shell = 350e3;
  const double x = core::WGS84_A * std::cos(el) / (core::WGS84_A + shell);
  return 1.0 / std::sqrt(1.0 - x * x);
}

double _iono_coef(double lam) {
  const double l1 = core::CLIGHT / 1575.42e6;
  return (lam / l1) * (lam / l1);
}

// The order matters: _collect takes the first nbands characters, so with nbands = 2 Galileo uses
// bands 1 and 7. An unknown system yields no band and therefore no observations.
std::string_view _band_pref(char sys) {
  switch (sys) {
    case 'G':
      return "125";
    case 'R':
      return "12";
    case 'E':
      return "175";
    case 'C':
      return "2761";
    case 'J':
      return "125";
    case 'I':
      return "59";
    case 'S':
      return "15";
    default:
      return "";
  }
}

// The engine keeps the addresses of nav and antex, so both must outlive it. antex may be null,
// which leaves antenna corrections out.
PPKEngine::PPKEngine(const rinex::NavData& nav, const Vec3& base_position,
                     const EngineConfig& config, std::optional<GlonassChannelMap> glonass_channels,
                     const rinex::AntexTable* antex, std::string rover_antenna,
                     std::string base_antenna)
    : nav_(&nav),
      base_pos_(base_position),
      config_(config),
      fcn_(glonass_channels ? std::move(*glonass_channels) : nav.glonass_fcn_map()),
      antex_(antex),
      rover_antenna_(std::move(rover_antenna)),
      base_antenna_(std::move(base_antenna)) {
  base_height_ = core::ecef_to_geodetic(base_pos_).height;
  if (antex_) {
    rover_cal_ = antex_->lookup(rover_antenna_);
    base_cal_ = antex_->lookup(base_antenna_);
  }
  // The covariance starts at zero, which would mean a perfectly known position; the first filtered
  // epoch has no last_time_ and goes through _init_position before any update.
  n_ = 3;
  x_.assign(3, 0.0);
  P_.assign(9, 0.0);
  ratio_hist_.reserve(25);
}

const AmbState* PPKEngine::ambiguity(SatId sat, char band) const {
  const int i = _amb_find(amb_key(sat, band));
  return i < 0 ? nullptr : &amb_[static_cast<std::size_t>(i)].second;
}

const AmbState* PPKEngine::ionosphere(SatId sat) const {
  const int i = _amb_find(iono_key(sat));
  return i < 0 ? nullptr : &amb_[static_cast<std::size_t>(i)].second;
}

int PPKEngine::_amb_find(std::uint64_t key) const {
  for (std::size_t i = 0; i < amb_.size(); ++i)
    if (amb_[i].first == key) return static_cast<int>(i);
  return -1;
}

// ---- state vector ------------------------------------------------------------------------------

int PPKEngine::_add_state(double value, double variance) {
  const int n = n_, m = n_ + 1;
  scratch_P_.assign(static_cast<std::size_t>(m) * m, 0.0);
  for (int c = 0; c < n; ++c)
    std::copy_n(&P_[static_cast<std::size_t>(c) * n], n,
                &scratch_P_[static_cast<std::size_t>(c) * m]);
  // Each column was copied to its place under the new stride, with zero correlation to the new
  // state. Going from 3 to 4 states, element (r, c) moves from 3c + r to 4c + r and the variance
  // lands at 15.
  scratch_P_[static_cast<std::size_t>(n) * m + n] = variance;
  P_.swap(scratch_P_);
  x_.push_back(value);
  n_ = m;
  return n;
}

// Drops states and closes the gaps in x_, P_ and amb_ together. An index listed twice does no
// harm. Callers pass ambiguity indices, from 3 up, so the position states stay in front.
void PPKEngine::_remove_states(const std::vector<int>& indices) {
  if (indices.empty()) return;
  // New index of every old state (-1 when dropped).
  order_.assign(static_cast<std::size_t>(n_), 0);
  for (int i : indices) order_[static_cast<std::size_t>(i)] = -1;
  int m = 0;
  // Survivors are numbered in their old order: dropping state 4 of 6 gives 0, 1, 2, 3, -1, 4. New
  // indices never exceed old ones, which lets x_ be compacted in place below.
  for (int i = 0; i < n_; ++i)
    if (order_[static_cast<std::size_t>(i)] == 0)
      order_[static_cast<std::size_t>(i)] = m++;
    else
      order_[static_cast<std::size_t>(i)] = -1;
  scratch_P_.assign(static_cast<std::size_t>(m) * m, 0.0);
  for (int c = 0; c < n_; ++c) {
    const int nc = order_[static_cast<std::size_t>(c)];
    if (nc < 0) continue;
    for (int r = 0; r < n_; ++r) {
      const int nr = order_[static_cast<std::size_t>(r)];
      if (nr >= 0)
        scratch_P_[static_cast<std::size_t>(nc) * m + nr] =
            P_[static_cast<std::size_t>(c) * n_ + r];
    }
    x_[static_cast<std::size_t>(nc)] = x_[static_cast<std::size_t>(c)];
  }
  x_.resize(static_cast<std::size_t>(m));
  P_.swap(scratch_P_);
  // Entries whose state went disappear; the others follow their state's new place.
  std::size_t w = 0;
  for (std::size_t k = 0; k < amb_.size(); ++k) {
    const int ni = order_[static_cast<std::size_t>(amb_[k].second.index)];
    if (ni < 0) continue;
    amb_[w] = amb_[k];
    amb_[w].second.index = ni;
    ++w;
  }
  amb_.resize(w);
  n_ = m;
}

void PPKEngine::_init_position(const Vec3& spp) {
  reset_time_ = last_time_;
  for (int i = 0; i < 3; ++i) x_[static_cast<std::size_t>(i)] = spp[i];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < n_; ++j) {
      P_[static_cast<std::size_t>(i) * n_ + j] = 0.0;
      P_[static_cast<std::size_t>(j) * n_ + i] = 0.0;
    }
    P_[static_cast<std::size_t>(i) * n_ + i] = config_.pos_reset_sigma * config_.pos_reset_sigma;
  }
}

// Random walk: the position stays and its variance grows with the elapsed time. If the code
// solution lies more than six walk sigmas away, the position restarts there instead. With
// pos_dyn_sigma = 10 and 0.2 s the limit is about 26.8 m. The floor of 1 ms keeps both terms
// positive for repeated times.
void PPKEngine::_predict_position(double dt, const Vec3& spp) {
  const double t = std::max(dt, 0.001);
  const double q = config_.pos_dyn_sigma * config_.pos_dyn_sigma * t;
  if ((spp - position_estimate()).norm() > 6.0 * config_.pos_dyn_sigma * std::sqrt(t)) {
    _init_position(spp);
    return;
  }
  for (int i = 0; i < 3; ++i) P_[static_cast<std::size_t>(i) * n_ + i] += q;
}

// ---- observation collection --------------------------------------------------------------------

void PPKEngine::_collect(const EpochObs& rover, const EpochObs& base) {
  obs_.clear();
  cand_.clear();
  const double mask = config_.elevation_mask_deg * core::DEG2RAD;
  const Vec3 xpos = position_estimate();
  const auto geo = core::ecef_to_geodetic(xpos);
  const core::Mat3 E = core::enu_matrix(geo.lat, geo.lon);
  const double rover_h = geo.height;

  for (std::size_t i = 0; i < rover.sats.size(); ++i) {
    const auto& rs = rover.sats[i];
    const char sys = rs.sat.system();
    if (config_.systems.find(sys) == std::string::npos) continue;
    const rinex::SatObs* bs = base.find_sat(rs.sat);
    if (!bs) continue;
    const auto robs = rover.obs(rs);
    const auto bobs = base.obs(*bs);
    const auto code = select_code(sys, robs);
    if (!code) continue;
    const ObsValue* rc = find_code(robs, *code);
    // Receivers of different makes often track another attribute on the same band (C1C at the
    // rover, C1X at the base): the base's own best code on that band times its transmission.
    const ObsValue* bc = find_code(bobs, *code);
    if (!bc)
      if (const CodedObs* alt = _pick_code(bobs, code->band())) bc = &alt->obs;
    if (!bc || !rc) continue;
    const auto rst = transmit_state(*nav_, rs.sat, rover.time, rc->value, &xpos);
    if (!rst) continue;
    const auto bst = transmit_state(*nav_, rs.sat, base.time, bc->value, &base_pos_);
    if (!bst) continue;
    cand_.push_back(FixCandidate{i, bs, *rst, *bst, rc->value, bc->value});
  }

  for (auto& cd : cand_) {
    const auto& rs = rover.sats[cd.rover_index];
    const char sys = rs.sat.system();
    int fcn = 0;
    if (auto it = fcn_.find(rs.sat); it != fcn_.end()) fcn = it->second;
    const auto robs = rover.obs(rs);
    const auto bobs = base.obs(*cd.base_sat);

    const Vec3 enu = E * (cd.rover_state.pos - xpos);
    const double el = std::atan2(enu.z(), std::hypot(enu.x(), enu.y()));
    if (el < mask) continue;
    double az = std::atan2(enu.x(), enu.y());
    if (az < 0) az += 2 * core::PI;
    const double rho_base = (cd.base_state.pos - base_pos_).norm();
    // Each receiver's delay at its own elevation: kilometres apart the two differ by a few
    // hundredths of a degree, which is centimetres of delay near the horizon.
    const double el_base = core::elevation_azimuth(base_pos_, cd.base_state.pos).first;
    const double trop = tropo_saastamoinen(el, rover_h) - tropo_saastamoinen(el_base, base_height_);

    // Loss of lock on any band of the satellite, at either receiver, may have slipped them all
    // (a receiver often flags only the band that lost lock first).
    bool sat_slip = false;
    for (const auto* list : {&robs, &bobs})
      for (const auto& co : *list)
        if (co.code.type() == 'L' && (co.obs.lli & 1)) sat_slip = true;

    const std::string_view bands = _band_pref(sys);
    const std::size_t nb =
        std::min<std::size_t>(bands.size(), static_cast<std::size_t>(std::max(config_.nbands, 0)));
    for (std::size_t k = 0; k < nb; ++k) {
      const char band = bands[k];
      const double lam = core::wavelength(sys, band - '0', fcn);
      if (lam <= 0) continue;
      const CodedObs* rp = _pick_phase(robs, band);
      const CodedObs* bp = _pick_phase(bobs, band);
      const CodedObs* rcd = _pick_code(robs, band);
      const CodedObs* bcd = _pick_code(bobs, band);
      if (!rp || !bp || !rcd || !bcd) continue;
      SatBandObs o;
      o.sat = rs.sat;
      o.band = band;
      o.lam = lam;
      o.slip = sat_slip;
      o.half_cycle = ((rp->obs.lli | bp->obs.lli) & 2) != 0;
      if (antex_) {
        const double ra = rover_cal_ ? rover_cal_->range_correction(sys, band - '0', el, az) : 0;
        const double ba = base_cal_ ? base_cal_->range_correction(sys, band - '0', el, az) : 0;
        o.ant_diff = ra - ba;
      }
      o.sd_phase = lam * (rp->obs.value - bp->obs.value);
      o.sd_code = rcd->obs.value - bcd->obs.value;
      o.sat_pos_rover = cd.rover_state.pos;
      o.rho_base = rho_base;
      o.geo_base = rho_base;
      o.elevation = el;
      o.trop_diff = trop;
      o.rover_phase_code = rp->code;
      o.base_phase_code = bp->code;
      obs_.push_back(o);
    }
  }
}

// ---- the epoch step ----------------------------------------------------------------------------

SolutionEpoch PPKEngine::_single(const EpochObs& rover, const SppSolution& spp) {
  SolutionEpoch s;
  s.time = rover.time;
  s.position = spp.position;
  s.status = SINGLE;
  s.nsats = spp.nsats;
  s.std_enu = spp.std_enu;  // the code solution's own covariance, with its floor
  s.pdop = spp.pdop;
  s.hdop = spp.hdop;
  s.vdop = spp.vdop;
  s.float_position = s.position;
  s.float_std_enu = s.std_enu;
  s.spp_position = s.position;
  return _finish(std::move(s));
}

// Every exit of process_pair passes through here once, which keeps counts_ equal to the number of
// epochs processed.
SolutionEpoch PPKEngine::_finish(SolutionEpoch s) {
  ++counts_[s.status];
  return s;
}

// Sliding window of the latest 25 ratios, the capacity reserved in the constructor.
void PPKEngine::_push_ratio(double r) {
  if (ratio_hist_.size() == 25) ratio_hist_.erase(ratio_hist_.begin());
  ratio_hist_.push_back(r);
}

// Raises the threshold by the share of recent ratios below twice its value. With a threshold of 3
// and 10 of 25 ratios under 6 it becomes 3 * 1.4 = 4.2; the upper limit is twice the threshold.
// Fewer than five ratios are too short a history, and the plain value is used.
double PPKEngine::_required_ratio() const {
  const double thr = config_.ratio_threshold;
  if (!config_.ratio_dynamic || ratio_hist_.size() < 5) return thr;
  int k = 0;
  for (double r : ratio_hist_)
    if (r < 2.0 * thr) ++k;
  return thr * (1.0 + static_cast<double>(k) / static_cast<double>(ratio_hist_.size()));
}

// Wilson-Hilferty approximation of the chi-square quantile, which needs no tables: one degree of
// freedom gives about 11.16, five about 20.75. Zero is returned when nothing is redundant.
double _chi2_bound(int dof) {
  if (dof <= 0) return 0.0;
  // z of the one-sided normal quantile at kFixCheckProb = 0.999.
  constexpr double z = 3.090232;
  const double k = static_cast<double>(dof);
  const double a = 2.0 / (9.0 * k);
  return k * std::pow(1.0 - a + z * std::sqrt(a), 3);
}

std::size_t PPKEngine::_next_to_drop(std::span<const int> fix) const {
  std::size_t worst = 0;
  double worst_el = 0.0, worst_age = 0.0;
  for (std::size_t a = 0; a < fix.size(); ++a) {
    const DDPair& p = pairs_[static_cast<std::size_t>(fix[a])];
    const double el = obs_[static_cast<std::size_t>(p.ks)].elevation;
    // The younger of the pair's two states: a pair is as fresh as its newest ambiguity.
    double acquired = -1e300;
    for (const auto& [key, st] : amb_)
      if (st.index == p.is || st.index == p.ir)
        acquired = std::max(acquired, st.acquired.total_seconds());
    if (a == 0 || el < worst_el || (el == worst_el && acquired > worst_age)) {
      worst = a;
      worst_el = el;
      worst_age = acquired;
    }
  }
  return worst;
}

FixCheck PPKEngine::_fixed_position(std::span<const int> fix, std::span<const double> b_int,
                                    const Vec3& start, const Vec3& lin, Vec3& pos, core::Mat3& cov,
                                    std::span<const double> ion, std::span<const double> ion_cov) {
  FixCheck c;
  const int k = static_cast<int>(fix.size());
  if (k < 4) return c;
  const auto kk = static_cast<std::size_t>(k);
  chk_r_.resize(kk);
  chk_R_.resize(kk * kk);
  chk_A_.resize(kk * 3);
  chk_RiA_.resize(kk * 3);
  chk_e_.resize(kk);
  chk_Ri_.resize(kk);
  MapVec r(chk_r_.data(), k);
  MapMat R(chk_R_.data(), k, k);
  for (int a = 0; a < k; ++a) {
    const DDRow& ra = rows_[2 * static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])];
    for (int b = 0; b < k; ++b) {
      const DDRow& rb = rows_[2 * static_cast<std::size_t>(fix[static_cast<std::size_t>(b)])];
      R(a, b) = a == b ? 2.0 * ra.v : (ra.group == rb.group ? std::min(ra.v, rb.v) : 0.0);
    }
  }
  if (!ion_cov.empty()) R += Eigen::Map<const Eigen::MatrixXd>(ion_cov.data(), k, k);
  // R is block diagonal: only the pairs of one (system, band) group correlate, and a group's
  // pairs follow one another in the fix set. Each block is factored on its own (in place, L in
  // its lower half); with ionosphere covariances every pair may correlate, and one block is all.
  chk_blocks_.clear();
  if (ion_cov.empty()) {
    std::array<int, 32> last{};
    for (int a = 0; a < k; ++a)
      last[static_cast<std::size_t>(
          rows_[2 * static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])].group)] = a;
    int end = -1;
    for (int a = 0; a < k; ++a) {
      const int g = rows_[2 * static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])].group;
      end = std::max(end, last[static_cast<std::size_t>(g)]);
      if (a == end) chk_blocks_.push_back(a + 1);
    }
  } else {
    chk_blocks_.push_back(k);
  }
  for (std::size_t q = 0, from = 0; q < chk_blocks_.size(); from = chk_blocks_[q++]) {
    const int n = chk_blocks_[q] - static_cast<int>(from);
    Eigen::Ref<Eigen::MatrixXd> block =
        R.block(static_cast<int>(from), static_cast<int>(from), n, n);
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(block);
    if (llt.info() != Eigen::Success) return c;
  }
  // X = R^-1 X, block by block.
  const auto solve = [&](auto&& X) {
    for (std::size_t q = 0, from = 0; q < chk_blocks_.size(); from = chk_blocks_[q++]) {
      const int f = static_cast<int>(from), n = chk_blocks_[q] - f;
      const auto L = R.block(f, f, n, n).triangularView<Eigen::Lower>();
      auto rows = X.middleRows(f, n);
      L.solveInPlace(rows);
      L.transpose().solveInPlace(rows);
    }
  };
  MapMat A(chk_A_.data(), k, 3);
  MapMat RiA(chk_RiA_.data(), k, 3);
  // Modelled single-difference range moved from the linearisation point to p.
  auto model_at = [&](const SatBandObs& o, const Vec3& p) {
    return o.rho_base + (o.sat_pos_rover - p).norm() - (o.sat_pos_rover - lin).norm();
  };
  auto residuals = [&](const Vec3& p) {
    for (int a = 0; a < k; ++a) {
      const DDPair& pr = pairs_[static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])];
      const SatBandObs& s = obs_[static_cast<std::size_t>(pr.ks)];
      const SatBandObs& o = obs_[static_cast<std::size_t>(pr.kr)];
      r[a] = (s.sd_phase - o.sd_phase) - (model_at(s, p) - model_at(o, p)) -
             s.lam * b_int[static_cast<std::size_t>(a)] -
             (ion.empty() ? 0.0 : ion[static_cast<std::size_t>(a)]);
      const Vec3 us = (p - s.sat_pos_rover).normalized(), ur = (p - o.sat_pos_rover).normalized();
      A.row(a) = (us - ur).transpose();
    }
  };
  // Gauss-Newton from the float position: it is within a metre, so two steps converge to well
  // under a millimetre.
  pos = start;
  for (int it = 0; it < 2; ++it) {
    residuals(pos);
    RiA = A;
    solve(RiA);
    const Eigen::LLT<core::Mat3> nl(A.transpose() * RiA);
    if (nl.info() != Eigen::Success) return c;
    pos += nl.solve(RiA.transpose() * r);
  }
  residuals(pos);
  // Normal matrix at the final position, for the covariance and the w-test.
  RiA = A;
  solve(RiA);
  const Eigen::LLT<core::Mat3> nl(A.transpose() * RiA);
  if (nl.info() != Eigen::Success) return c;
  cov = nl.solve(core::Mat3::Identity());
  MapVec e(chk_e_.data(), k);  // R^-1 r
  e = r;
  solve(e);
  c.chi2 = r.dot(e);
  c.dof = k - 3;
  c.chi2_bound = _chi2_bound(c.dof);
  c.accepted = c.chi2 <= c.chi2_bound;
  // w-test: e over the standard deviation of e, whose covariance is R^-1 - R^-1 A N^-1 A^T R^-1.
  // The diagonal of R^-1 = L^-T L^-1 is the squared column norms of each block's L^-1.
  for (std::size_t q = 0, from = 0; q < chk_blocks_.size(); from = chk_blocks_[q++]) {
    const int f = static_cast<int>(from), n = chk_blocks_[q] - f;
    chk_Linv_.resize(static_cast<std::size_t>(n) * n);
    MapMat Li(chk_Linv_.data(), n, n);
    Li.setIdentity();
    R.block(f, f, n, n).triangularView<Eigen::Lower>().solveInPlace(Li);
    for (int a = 0; a < n; ++a) chk_Ri_[static_cast<std::size_t>(f + a)] = Li.col(a).squaredNorm();
  }
  double worst = -1.0;
  for (int a = 0; a < k; ++a) {
    const double q =
        chk_Ri_[static_cast<std::size_t>(a)] - RiA.row(a) * cov * RiA.row(a).transpose();
    const double w = q > 0 ? std::abs(e[a]) / std::sqrt(q) : 0.0;
    if (w > worst) {
      worst = w;
      c.worst = a;
    }
  }
  return c;
}

bool PPKEngine::_conditional_iono(std::span<const int> fix, std::span<const double> b_float,
                                  std::span<const double> b_int, const Eigen::MatrixXd& Qb,
                                  double& dist) {
  const int k = static_cast<int>(fix.size());
  const Eigen::LLT<Eigen::MatrixXd> qllt(Qb);
  if (qllt.info() != Eigen::Success) return false;
  Eigen::VectorXd db(k);
  for (int a = 0; a < k; ++a)
    db[a] = b_float[static_cast<std::size_t>(a)] - b_int[static_cast<std::size_t>(a)];
  const Eigen::VectorXd d = qllt.solve(db);
  dist = db.dot(d);
  // The ionosphere states the pairs use, and the design of each pair's DD phase on them.
  order_.clear();
  auto place = [&](int j) {
    for (std::size_t q = 0; q < order_.size(); ++q)
      if (order_[q] == j) return static_cast<int>(q);
    order_.push_back(j);
    return static_cast<int>(order_.size()) - 1;
  };
  std::vector<std::array<int, 2>> cols(static_cast<std::size_t>(k));
  for (int a = 0; a < k; ++a) {
    const DDRow& ph = rows_[2 * static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])];
    cols[static_cast<std::size_t>(a)] = {ph.js >= 0 ? place(ph.js) : -1,
                                         ph.jr >= 0 ? place(ph.jr) : -1};
  }
  const int nj = static_cast<int>(order_.size());
  MapMat P(P_.data(), n_, n_);
  Eigen::MatrixXd C(nj, k);
  Eigen::VectorXd xi(nj);
  Eigen::MatrixXd Pjj(nj, nj);
  for (int j = 0; j < nj; ++j) {
    const int sj = order_[static_cast<std::size_t>(j)];
    xi[j] = x_[static_cast<std::size_t>(sj)];
    for (int q = 0; q < nj; ++q) Pjj(j, q) = P(sj, order_[static_cast<std::size_t>(q)]);
    for (int a = 0; a < k; ++a) {
      const DDPair& pa = pairs_[static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])];
      C(j, a) = P(sj, pa.is) - P(sj, pa.ir);
    }
  }
  const Eigen::VectorXd ifix = xi - C * d;
  const Eigen::MatrixXd Pc = Pjj - C * qllt.solve(C.transpose());
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(k, nj);
  for (int a = 0; a < k; ++a) {
    const DDRow& ph = rows_[2 * static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])];
    if (cols[static_cast<std::size_t>(a)][0] >= 0)
      H(a, cols[static_cast<std::size_t>(a)][0]) += ph.cs;
    if (cols[static_cast<std::size_t>(a)][1] >= 0)
      H(a, cols[static_cast<std::size_t>(a)][1]) -= ph.cr;
  }
  ion_dd_.resize(static_cast<std::size_t>(k));
  ion_cov_.resize(static_cast<std::size_t>(k) * k);
  MapVec(ion_dd_.data(), k) = H * ifix;
  MapMat(ion_cov_.data(), k, k) = H * Pc * H.transpose();
  return true;
}

void PPKEngine::_iono_states(const core::GPSTime& t, double d, double dt) {
  if (!iono_on_ && d > config_.iono_baseline) iono_on_ = true;
  // A little hysteresis, so that a rover near the threshold does not switch every epoch.
  if (iono_on_ && d < 0.8 * config_.iono_baseline) {
    iono_on_ = false;
    remove_.clear();
    for (const auto& [key, st] : amb_)
      if (is_iono_key(key)) remove_.push_back(st.index);
    _remove_states(remove_);
  }
  if (!iono_on_) return;
  const double rw = config_.iono_rw_ppm * d;
  const double prior = config_.iono_sigma + config_.iono_sigma_ppm * d;
  for (const auto& o : obs_) {
    const double m = _iono_slant(o.elevation);
    const int a = _amb_find(iono_key(o.sat));
    if (a < 0) {
      AmbState st;
      st.index = _add_state(0.0, prior * prior * m * m);
      st.last_seen = t;
      st.acquired = t;
      amb_.emplace_back(iono_key(o.sat), st);
      continue;
    }
    auto& st = amb_[static_cast<std::size_t>(a)].second;
    if (st.last_seen == t) continue;  // the satellite's other bands
    const double q = rw * m;
    P_[static_cast<std::size_t>(st.index) * (n_ + 1)] +=
        q * q * std::max(std::abs(t - st.last_seen), 0.0);
    st.last_seen = t;
  }
  (void)dt;
}

void PPKEngine::_audit(const core::GPSTime& t, std::span<const int> fix,
                       std::span<const double> b_int) const {
  std::vector<FixedPairAudit> out;
  out.reserve(fix.size());
  for (std::size_t a = 0; a < fix.size(); ++a) {
    const DDPair& pr = pairs_[static_cast<std::size_t>(fix[a])];
    const SatBandObs& s = obs_[static_cast<std::size_t>(pr.ks)];
    const SatBandObs& r = obs_[static_cast<std::size_t>(pr.kr)];
    FixedPairAudit f;
    f.sat = s.sat;
    f.ref = r.sat;
    f.band = s.band;
    f.lam = s.lam;
    f.dd_phase = s.sd_phase - r.sd_phase;
    f.sat_pos = s.sat_pos_rover;
    f.ref_pos = r.sat_pos_rover;
    f.geo_base_sat = s.geo_base;
    f.geo_base_ref = r.geo_base;
    f.corr_sat = s.trop_diff + s.ant_diff;
    f.corr_ref = r.trop_diff + r.ant_diff;
    f.integer = b_int[a];
    out.push_back(f);
  }
  fix_audit(t, out);
}

void PPKEngine::_hold(std::span<const int> fix, std::span<const double> b_int) {
  // One update with every fixed pair as a measurement of its double-difference ambiguity, through
  // the Cholesky factor of its innovation covariance, as the main update.
  const int n = n_, k = static_cast<int>(fix.size());
  hold_PT_.resize(static_cast<std::size_t>(n) * k);
  hold_S_.resize(static_cast<std::size_t>(k) * k);
  hold_v_.resize(static_cast<std::size_t>(k));
  MapMat P(P_.data(), n, n);
  MapVec x(x_.data(), n);
  MapMat PT(hold_PT_.data(), n, k);
  MapVec v(hold_v_.data(), k);
  for (int a = 0; a < k; ++a) {
    const DDPair& pr = pairs_[static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])];
    PT.col(a) = P.col(pr.is) - P.col(pr.ir);
    v[a] = b_int[static_cast<std::size_t>(a)] - (x[pr.is] - x[pr.ir]);
  }
  MapMat S(hold_S_.data(), k, k);
  for (int a = 0; a < k; ++a) {
    const DDPair& pr = pairs_[static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])];
    S.row(a) = PT.row(pr.is) - PT.row(pr.ir);
    S(a, a) += kHoldSigma * kHoldSigma;
  }
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(S);
  if (llt.info() != Eigen::Success) return;
  // With W = L^-1 T P (k x n): x += W^T L^-1 v and P -= W^T W.
  hold_W_.resize(static_cast<std::size_t>(k) * n);
  MapMat W(hold_W_.data(), k, n);
  W = PT.transpose();
  llt.matrixL().solveInPlace(W);
  llt.matrixL().solveInPlace(v);
  x.noalias() += W.transpose() * v;
  // W^T W is symmetric: only its lower half is formed, then mirrored.
  P.selfadjointView<Eigen::Lower>().rankUpdate(W.transpose(), -1.0);
  for (int c = 0; c < n; ++c)
    for (int r = c + 1; r < n; ++r) P(c, r) = P(r, c);
  holding_ = true;
  hold_fails_ = 0;
  // The ambiguities these integers tie down (each pair's two states), for the epochs that follow.
  held_state_.assign(static_cast<std::size_t>(n), 0);
  for (int f : fix) {
    const DDPair& pr = pairs_[static_cast<std::size_t>(f)];
    held_state_[static_cast<std::size_t>(pr.is)] = 1;
    held_state_[static_cast<std::size_t>(pr.ir)] = 1;
  }
  for (auto& [key, st] : amb_) st.held = held_state_[static_cast<std::size_t>(st.index)] != 0;
}

void PPKEngine::_new_ambiguity(const SatBandObs& o, const core::GPSTime& t) {
  const double g = o.sd_phase - o.sd_code;
  AmbState st;
  st.index = _add_state(g / o.lam, config_.amb_init_sigma * config_.amb_init_sigma);
  st.last_seen = t;
  st.gf = g;
  st.acquired = t;
  st.rover_phase_code = o.rover_phase_code;
  st.base_phase_code = o.base_phase_code;
  amb_.emplace_back(amb_key(o.sat, o.band), st);
}

int PPKEngine::_distinct_satellites(std::span<const int> fix) const {
  std::array<SatId, 64> sats{};
  int n = 0;
  for (int f : fix) {
    const DDPair& p = pairs_[static_cast<std::size_t>(f)];
    for (int k : {p.ks, p.kr}) {
      const SatId sat = obs_[static_cast<std::size_t>(k)].sat;
      if (std::find(sats.begin(), sats.begin() + n, sat) == sats.begin() + n && n < 64)
        sats[static_cast<std::size_t>(n++)] = sat;
    }
  }
  return n;
}

void PPKEngine::_release_hold(const core::GPSTime& t, const Vec3& lin) {
  // Every ambiguity starts again, but the position stays: the phases of this epoch tie the new
  // ambiguities to it (loosened by kReleasePosSigma, as it came from the doubtful integers),
  // so that the next epochs go on from here instead of from the code solution.
  remove_.clear();
  for (const auto& [key, st] : amb_)
    if (!is_iono_key(key)) remove_.push_back(st.index);
  _remove_states(remove_);
  // With ionosphere states a failing hold on a long baseline has usually drifted with an
  // ionosphere the states did not follow, and the position it leaves is not worth keeping: the
  // filter starts from the code solution as after a gap.
  if (iono_on_) return;
  for (int i = 0; i < 3; ++i)
    P_[static_cast<std::size_t>(i) * (n_ + 1)] += kReleasePosSigma * kReleasePosSigma;
  for (const auto& o : obs_) _new_ambiguity(o, t);
  const Vec3 moved = position_estimate() - lin;
  std::size_t w = 0;
  for (std::size_t q = 0; q < rows_.size(); ++q) {
    if (!rows_[q].phase) continue;
    DDRow row = rows_[q];
    const DDPair& pr = pairs_[q / 2];
    const SatBandObs& so = obs_[static_cast<std::size_t>(pr.ks)];
    const SatBandObs& ro = obs_[static_cast<std::size_t>(pr.kr)];
    row.is = amb_[static_cast<std::size_t>(_amb_find(amb_key(so.sat, so.band)))].second.index;
    row.ir = amb_[static_cast<std::size_t>(_amb_find(amb_key(ro.sat, ro.band)))].second.index;
    row.innov = (so.sd_phase - ro.sd_phase) - (so.rho_base - ro.rho_base) - row.u.dot(moved) -
                (row.ls * x_[static_cast<std::size_t>(row.is)] -
                 row.lr * x_[static_cast<std::size_t>(row.ir)]);
    if (row.js >= 0)
      row.innov -= row.cs * x_[static_cast<std::size_t>(row.js)] -
                   row.cr * x_[static_cast<std::size_t>(row.jr)];
    rows_[w++] = row;
  }
  rows_.resize(w);
  pairs_.clear();  // their states are gone
  _update();
}

void PPKEngine::_code_misfit(double dt) {
  // Post-fit code residuals against the code noise of one epoch: the state moved by x - x_prior.
  double sum = 0.0;
  int n = 0;
  for (const DDRow& row : rows_) {
    if (row.phase) continue;
    double moved = 0.0;
    for (int i = 0; i < 3; ++i)
      moved += row.u[i] * (x_[static_cast<std::size_t>(i)] - x_prior_[static_cast<std::size_t>(i)]);
    if (row.js >= 0)
      moved +=
          row.cs *
              (x_[static_cast<std::size_t>(row.js)] - x_prior_[static_cast<std::size_t>(row.js)]) -
          row.cr *
              (x_[static_cast<std::size_t>(row.jr)] - x_prior_[static_cast<std::size_t>(row.jr)]);
    const double r = row.innov - moved;
    sum += r * r / (2.0 * row.v_white);
    ++n;
  }
  if (n == 0) return;
  const double a = std::min(1.0, std::max(dt, 1.0) / kCodeMisfitTime);
  code_misfit_ = code_misfit_seen_ ? (1.0 - a) * code_misfit_ + a * sum / n : sum / n;
  code_misfit_seen_ = true;
}

namespace {

// Storage of the measurement update, kept per thread: it only grows, so an epoch allocates
// nothing once a thread has seen its largest one.
struct UpdateWork {
  std::vector<int> code, phase, cols, col_of;
  std::vector<double> x_keep, P_keep, PC, B, S, T, M, z, dx;
};
thread_local UpdateWork update_work;

}  // namespace

bool PPKEngine::_update() {
  // The code rows are uncorrelated with the phase rows (R has no element between them), so the
  // update is done in two steps that give the batch result: the code rows first, through the few
  // columns they touch (position, ionosphere), as a low-rank change of P; then the phase rows
  // through the Cholesky factor L of their innovation covariance S: with W = L^-1 H P, the gain
  // step is x += W^T L^-1 v, P -= W^T W. Either step failing leaves x and P as they were.
  UpdateWork& uw = update_work;
  uw.code.clear();
  uw.phase.clear();
  for (int i = 0; i < static_cast<int>(rows_.size()); ++i)
    (rows_[static_cast<std::size_t>(i)].phase ? uw.phase : uw.code).push_back(i);
  uw.x_keep.assign(x_.begin(), x_.end());
  uw.P_keep.assign(P_.begin(), P_.end());
  const auto restore = [&] {
    std::copy(uw.x_keep.begin(), uw.x_keep.end(), x_.begin());
    std::copy(uw.P_keep.begin(), uw.P_keep.end(), P_.begin());
    return false;
  };
  uw.dx.assign(x_.size(), 0.0);
  if (!uw.code.empty() && !_update_code_rows(uw.code)) return restore();
  if (!uw.phase.empty() && !_update_rows(uw.phase)) return restore();
  return true;
}

bool PPKEngine::_update_code_rows(const std::vector<int>& which) {
  UpdateWork& uw = update_work;
  const int n = n_;
  const int m = static_cast<int>(which.size());
  // The columns the rows touch: the position and the ionosphere states they name.
  uw.cols.assign({0, 1, 2});
  uw.col_of.assign(static_cast<std::size_t>(n), -1);
  for (int c = 0; c < 3; ++c) uw.col_of[static_cast<std::size_t>(c)] = c;
  for (int i : which) {
    const DDRow& r = rows_[static_cast<std::size_t>(i)];
    if (r.js < 0) continue;
    for (int c : {r.js, r.jr})
      if (uw.col_of[static_cast<std::size_t>(c)] < 0) {
        uw.col_of[static_cast<std::size_t>(c)] = static_cast<int>(uw.cols.size());
        uw.cols.push_back(c);
      }
  }
  const int k = static_cast<int>(uw.cols.size());
  const auto sz = [](int a, int b) { return static_cast<std::size_t>(a) * b; };
  uw.B.assign(sz(m, k), 0.0);
  uw.PC.resize(sz(n, k));
  uw.S.resize(sz(m, m));
  uw.T.resize(sz(std::max(n, m), k));
  uw.M.resize(sz(k, k));
  uw.z.resize(static_cast<std::size_t>(m));
  MapMat P(P_.data(), n, n);
  MapMat B(uw.B.data(), m, k);
  MapMat PC(uw.PC.data(), n, k);
  MapMat S(uw.S.data(), m, m);
  MapVec v(uw.z.data(), m);
  for (int a = 0; a < m; ++a) {
    const DDRow& r = rows_[static_cast<std::size_t>(which[static_cast<std::size_t>(a)])];
    B.block<1, 3>(a, 0) = r.u.transpose();
    if (r.js >= 0) {
      B(a, uw.col_of[static_cast<std::size_t>(r.js)]) += r.cs;
      B(a, uw.col_of[static_cast<std::size_t>(r.jr)]) -= r.cr;
    }
    v[a] = r.innov;
  }
  for (int c = 0; c < k; ++c) PC.col(c) = P.col(uw.cols[static_cast<std::size_t>(c)]);
  // S = B P[C,C] B^T + R.
  MapMat BP(uw.T.data(), m, k);  // B P[C,C], before T is needed
  for (int c = 0; c < k; ++c) {
    auto col = BP.col(c);
    col.setZero();
    for (int q = 0; q < k; ++q) col += B.col(q) * PC(uw.cols[static_cast<std::size_t>(q)], c);
  }
  S.noalias() = BP * B.transpose();
  for (int a = 0; a < m; ++a) {
    const DDRow& ra = rows_[static_cast<std::size_t>(which[static_cast<std::size_t>(a)])];
    S(a, a) += 2.0 * ra.v;
    for (int b = 0; b < a; ++b) {
      const DDRow& rb = rows_[static_cast<std::size_t>(which[static_cast<std::size_t>(b)])];
      const double r = ra.group == rb.group ? std::min(ra.v, rb.v) : 0.0;
      const double sab = 0.5 * (S(a, b) + S(b, a)) + r;
      S(a, b) = sab;
      S(b, a) = sab;
    }
  }
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(S);
  if (llt.info() != Eigen::Success) return false;
  // With Y = L^-1 B: x += P[:,C] Y^T L^-1 v and P -= P[:,C] (Y^T Y) P[C,:].
  llt.matrixL().solveInPlace(B);
  llt.matrixL().solveInPlace(v);
  MapMat M(uw.M.data(), k, k);
  M.noalias() = B.transpose() * B;
  MapVec dx(uw.dx.data(), n);
  dx.noalias() = PC * (B.transpose() * v);
  MapVec(x_.data(), n) += dx;
  MapMat T(uw.T.data(), n, k);
  T.noalias() = PC * M;
  P.noalias() -= T * PC.transpose();
  for (int c = 0; c < n; ++c)
    for (int r = c + 1; r < n; ++r) {
      const double a = 0.5 * (P(r, c) + P(c, r));
      P(r, c) = a;
      P(c, r) = a;
    }
  return true;
}

bool PPKEngine::_update_rows(const std::vector<int>& which) {
  const int m = static_cast<int>(which.size());
  const int n = n_;
  PHt_.resize(static_cast<std::size_t>(n) * m);
  S_.resize(static_cast<std::size_t>(m) * m);
  W_.resize(static_cast<std::size_t>(m) * n);
  v_.resize(static_cast<std::size_t>(m));
  MapMat P(P_.data(), n, n);
  MapMat PHt(PHt_.data(), n, m);
  MapMat S(S_.data(), m, m);
  MapMat W(W_.data(), m, n);
  MapVec v(v_.data(), m);
  const auto row = [&](int j) -> const DDRow& {
    return rows_[static_cast<std::size_t>(which[static_cast<std::size_t>(j)])];
  };
  for (int j = 0; j < m; ++j) {
    const DDRow& rj = row(j);
    auto col = PHt.col(j);
    col.noalias() = P.leftCols<3>() * rj.u;
    if (rj.phase) {
      col += rj.ls * P.col(rj.is);
      col -= rj.lr * P.col(rj.ir);
    }
    if (rj.js >= 0) {
      col += rj.cs * P.col(rj.js);
      col -= rj.cr * P.col(rj.jr);
    }
    // The innovation was taken before the code rows' step moved the state by dx.
    const double* dx = update_work.dx.data();
    double h = rj.u.dot(Vec3(dx[0], dx[1], dx[2]));
    if (rj.phase) h += rj.ls * dx[rj.is] - rj.lr * dx[rj.ir];
    if (rj.js >= 0) h += rj.cs * dx[rj.js] - rj.cr * dx[rj.jr];
    v[j] = rj.innov - h;
  }
  for (int j = 0; j < m; ++j) {
    for (int i = j; i < m; ++i) {
      const DDRow& ri = row(i);
      double sij = ri.u.dot(PHt.col(j).head<3>());
      if (ri.phase) sij += ri.ls * PHt(ri.is, j) - ri.lr * PHt(ri.ir, j);
      if (ri.js >= 0) sij += ri.cs * PHt(ri.js, j) - ri.cr * PHt(ri.jr, j);
      if (i == j) {
        sij += 2.0 * ri.v;
      } else {
        const DDRow& rj = row(j);
        if (ri.group == rj.group && ri.phase == rj.phase) sij += std::min(ri.v, rj.v);
      }
      S(i, j) = sij;
      S(j, i) = sij;
    }
  }
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(S);
  if (llt.info() != Eigen::Success) return false;
  W = PHt.transpose();
  llt.matrixL().solveInPlace(W);
  llt.matrixL().solveInPlace(v);
  {
    MapVec x(x_.data(), n);
    x.noalias() += W.transpose() * v;
  }
  // W^T W is symmetric: only its lower half is formed, then mirrored.
  P.selfadjointView<Eigen::Lower>().rankUpdate(W.transpose(), -1.0);
  for (int c = 0; c < n; ++c)
    for (int r = c + 1; r < n; ++r) P(c, r) = P(r, c);
  return true;
}

void PPKEngine::_cascade_primaries(std::span<const int> fix) {
  // The pairs of the same two satellites in band-list order: each pair's predecessor is the pair
  // on the nearest earlier band there is (-1 for the first), and its rank that band's place.
  const int k = static_cast<int>(fix.size());
  cascade_prev_.assign(static_cast<std::size_t>(k), -1);
  cascade_rank_.assign(static_cast<std::size_t>(k), 0);
  auto obs_of = [&](int a, bool ref) -> const SatBandObs& {
    const DDPair& p = pairs_[static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])];
    return obs_[static_cast<std::size_t>(ref ? p.kr : p.ks)];
  };
  for (int a = 0; a < k; ++a) {
    const SatBandObs& sa = obs_of(a, false);
    cascade_rank_[static_cast<std::size_t>(a)] =
        static_cast<int>(_band_pref(sa.sat.system()).find(sa.band));
  }
  for (int a = 0; a < k; ++a) {
    const SatId s = obs_of(a, false).sat, r = obs_of(a, true).sat;
    const int ra = cascade_rank_[static_cast<std::size_t>(a)];
    int best = -1, best_rank = -1;
    for (int q = 0; q < k; ++q) {
      const int rq = cascade_rank_[static_cast<std::size_t>(q)];
      if (rq >= ra || rq <= best_rank) continue;
      if (obs_of(q, false).sat != s || obs_of(q, true).sat != r) continue;
      best = q;
      best_rank = rq;
    }
    cascade_prev_[static_cast<std::size_t>(a)] = best;
  }
}

double PPKEngine::_band_misfit(std::span<const int> fix, std::span<const double> b_int,
                               int& worst) {
  _cascade_primaries(fix);
  double most = 0.0;
  worst = -1;
  auto fixed_phase = [&](int a) {
    const DDPair& p = pairs_[static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])];
    const SatBandObs& s = obs_[static_cast<std::size_t>(p.ks)];
    const SatBandObs& r = obs_[static_cast<std::size_t>(p.kr)];
    return (s.sd_phase - r.sd_phase) - (s.rho_base - r.rho_base) -
           s.lam * b_int[static_cast<std::size_t>(a)];
  };
  for (int a = 0; a < static_cast<int>(fix.size()); ++a) {
    const int q = cascade_prev_[static_cast<std::size_t>(a)];
    if (q < 0) continue;
    // The geometry is common to both bands; the noise is that of two DD phase rows.
    const double v = 2.0 * rows_[2 * static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])].v +
                     2.0 * rows_[2 * static_cast<std::size_t>(fix[static_cast<std::size_t>(q)])].v;
    const double z = std::abs(fixed_phase(a) - fixed_phase(q)) / std::sqrt(v);
    if (z > most) {
      most = z;
      worst = a;
    }
  }
  return most;
}

bool PPKEngine::_cascade_applies(std::span<const int> fix) {
  _cascade_primaries(fix);
  for (int p : cascade_prev_)
    if (p >= 0) return true;
  return false;
}

std::optional<double> PPKEngine::_cascade_resolve(std::span<const int> fix,
                                                  const Eigen::Ref<const Eigen::VectorXd>& b,
                                                  const Eigen::Ref<const Eigen::MatrixXd>& Qb,
                                                  double required, int nodes,
                                                  double required_first) {
  if (required_first <= 0.0) required_first = required;
  const int k = static_cast<int>(fix.size());
  cascade_nodes_ = 0;
  cascade_complete_ = true;
  cascade_int_.assign(static_cast<std::size_t>(k), 0.0);
  cascade_done_.assign(static_cast<std::size_t>(k), 0);
  // Inter-band differences: row a is x[prev(a)] - x[a], in stages from the last band pair (the
  // longest wavelengths) to the first; then the first-band ambiguities themselves.
  Eigen::VectorXd bc = b;
  Eigen::MatrixXd Qc = Qb;
  std::vector<char> lane_fixed(static_cast<std::size_t>(k), 0);
  std::vector<double> lane_int(static_cast<std::size_t>(k), 0.0);
  int max_rank = 0;
  for (int r : cascade_rank_) max_rank = std::max(max_rank, r);
  // One stage: the rows of `sel` (combinations of the ambiguities, each row of T) fixed by
  // LAMBDA, dropping the loosest row while the ratio fails; on success bc and Qc are conditioned
  // on the integers. Returns the last ratio, or absent when no search could run.
  auto stage = [&](Eigen::MatrixXd T, std::vector<int>& sel, int min_rows, double required,
                   std::vector<double>& ints) -> std::optional<double> {
    std::optional<double> last;
    for (int round = 0; static_cast<int>(sel.size()) >= min_rows && round <= kParMaxRounds;
         ++round) {
      const int m = static_cast<int>(sel.size());
      const Eigen::VectorXd w = T * bc;
      const Eigen::MatrixXd QcT = Qc * T.transpose();
      const Eigen::MatrixXd Qw = T * QcT;
      const int budget = nodes - cascade_nodes_;
      if (budget <= 0) {
        cascade_complete_ = false;
        return last;
      }
      const auto r = lambda_resolve_into(w, Qw, 2, lambda_ws_, budget);
      if (!r) return last;
      cascade_nodes_ += lambda_ws_.search_nodes;
      last = *r;
      if (lambda_ws_.complete && *r >= required) {
        const Eigen::VectorXd z = Eigen::Map<const Eigen::VectorXd>(lambda_ws_.best.data(), m);
        const Eigen::LLT<Eigen::MatrixXd> llt(Qw);
        if (llt.info() != Eigen::Success) return std::nullopt;
        bc -= QcT * llt.solve(w - z);
        Qc -= QcT * llt.solve(QcT.transpose());
        ints.assign(z.data(), z.data() + m);
        return last;
      }
      if (!lambda_ws_.complete) {
        cascade_complete_ = false;
        return last;
      }
      int loosest = 0;
      for (int i = 1; i < m; ++i)
        if (Qw(i, i) > Qw(loosest, loosest)) loosest = i;
      sel.erase(sel.begin() + loosest);
      Eigen::MatrixXd U(m - 1, T.cols());
      for (int i = 0, j = 0; i < m; ++i)
        if (i != loosest) U.row(j++) = T.row(i);
      T = std::move(U);
    }
    sel.clear();
    return last;
  };
  std::vector<double> ints;
  for (int rank = max_rank - 1; rank >= 0; --rank) {
    std::vector<int> sel;
    for (int a = 0; a < k; ++a) {
      const int p = cascade_prev_[static_cast<std::size_t>(a)];
      if (p >= 0 && cascade_rank_[static_cast<std::size_t>(p)] == rank) sel.push_back(a);
    }
    if (sel.empty()) continue;
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(static_cast<int>(sel.size()), k);
    for (std::size_t i = 0; i < sel.size(); ++i) {
      T(static_cast<int>(i), cascade_prev_[static_cast<std::size_t>(sel[i])]) = 1.0;
      T(static_cast<int>(i), sel[i]) = -1.0;
    }
    ints.clear();
    const auto r =
        stage(std::move(T), sel, iono_on_ ? 1 : static_cast<int>(sel.size()), required, ints);
    if (!r) return std::nullopt;
    for (std::size_t i = 0; i < ints.size(); ++i) {
      lane_fixed[static_cast<std::size_t>(sel[i])] = 1;
      lane_int[static_cast<std::size_t>(sel[i])] = ints[i];
    }
    if (!cascade_complete_) return r;
    // Without ionosphere states every pair needs all its bands: nothing is left to fix.
    if (!iono_on_ && ints.empty()) return std::min(*r, required_first * 0.999);
  }
  // The first-band ambiguities, conditioned on every fixed difference.
  std::vector<int> sel;
  for (int a = 0; a < k; ++a)
    if (cascade_prev_[static_cast<std::size_t>(a)] < 0) sel.push_back(a);
  if (sel.empty()) return std::nullopt;
  Eigen::MatrixXd T = Eigen::MatrixXd::Zero(static_cast<int>(sel.size()), k);
  for (std::size_t i = 0; i < sel.size(); ++i) T(static_cast<int>(i), sel[i]) = 1.0;
  ints.clear();
  const int min_rows =
      std::max(config_.min_fix_ambiguities, static_cast<int>((sel.size() + 1) / 2));
  const auto r = stage(std::move(T), sel, iono_on_ ? min_rows : static_cast<int>(sel.size()),
                       required_first, ints);
  if (!r) return std::nullopt;
  if (ints.empty()) return std::min(*r, required_first * 0.999);
  for (std::size_t i = 0; i < ints.size(); ++i) {
    cascade_done_[static_cast<std::size_t>(sel[i])] = 1;
    cascade_int_[static_cast<std::size_t>(sel[i])] = ints[i];
  }
  // Later bands follow their predecessors' integers through the fixed differences.
  for (int rank = 1; rank <= max_rank; ++rank)
    for (int a = 0; a < k; ++a) {
      const int p = cascade_prev_[static_cast<std::size_t>(a)];
      if (cascade_rank_[static_cast<std::size_t>(a)] != rank || p < 0) continue;
      if (!cascade_done_[static_cast<std::size_t>(p)] || !lane_fixed[static_cast<std::size_t>(a)])
        continue;
      cascade_done_[static_cast<std::size_t>(a)] = 1;
      cascade_int_[static_cast<std::size_t>(a)] =
          cascade_int_[static_cast<std::size_t>(p)] - lane_int[static_cast<std::size_t>(a)];
    }
  // Without ionosphere states a pair's bands go together or not at all: the agreement of its
  // bands (_band_misfit) is what shows an ionosphere the integers absorbed.
  if (!iono_on_)
    for (int rank = max_rank; rank >= 1; --rank)
      for (int a = 0; a < k; ++a) {
        const int p = cascade_prev_[static_cast<std::size_t>(a)];
        if (cascade_rank_[static_cast<std::size_t>(a)] == rank && p >= 0 &&
            !cascade_done_[static_cast<std::size_t>(a)])
          cascade_done_[static_cast<std::size_t>(p)] = 0;
      }
  for (int a = 0; a < k; ++a) {
    const int p = cascade_prev_[static_cast<std::size_t>(a)];
    if (!iono_on_ && p >= 0 && !cascade_done_[static_cast<std::size_t>(p)])
      cascade_done_[static_cast<std::size_t>(a)] = 0;
  }
  return *r;
}

SolutionEpoch PPKEngine::process_pair(const EpochObs& rover, const EpochObs* base, double base_age,
                                      const SppSolution* given_spp) {
  // 1-3: code solution, none without it, single without a base.
  using Clock = std::chrono::steady_clock;
  auto lap = [last = Clock::now()](double& into) mutable {
    const auto now = Clock::now();
    into += std::chrono::duration<double>(now - last).count();
    last = now;
  };
  SppSolution own_spp;
  if (!given_spp) own_spp = _code_solution(rover);
  const SppSolution& spp = given_spp ? *given_spp : own_spp;
  lap(profile_.spp);
  if (!spp.valid) return _none(rover);
  if (!base) return _single(rover, spp);

  // 4-6: elapsed time, restart after a long gap, position prediction.
  const EpochStep step = _advance(rover.time, spp.position);

  // 7-9: observations, ambiguity process noise, ageing.
  _collect(rover, *base);
  if (obs_.size() < 4) return _single(rover, spp);
  _age_ambiguities(rover.time, step.dt);

  // 10: slips, then new states; the ionosphere states.
  _track_ambiguities(rover.time, step.prev_time);
  _iono_states(rover.time, (position_estimate() - base_pos_).norm(), step.dt);

  // 11: linearisation at the current position estimate.
  const Vec3 xpos = _linearise();

  // 12: double differences per (system, band) against the highest satellite.
  _double_differences(step.fresh, step.dt, base_age);
  if (rows_.empty()) return _single(rover, spp);
  lap(profile_.collect);

  // 14-15: measurement covariance and the Kalman update.
  if (!_measurement_update(step.dt)) return _single(rover, spp);

  // 16: satellites in the DD set.
  const int nsats = _dd_satellites();
  lap(profile_.update);

  // 17-18: partial ambiguity fixing, each candidate validated before it is reported.
  const EpochFix fixed = _fix_ambiguities(rover, xpos);
  lap(profile_.fix);

  // 19-20: the epoch.
  return _epoch(rover, spp, nsats, fixed);
}

SppSolution PPKEngine::_code_solution(const EpochObs& rover) const {
  std::optional<Vec3> init;
  if (last_time_) init = position_estimate();
  return solve_spp(rover, *nav_, init, SPP_DEFAULT_MASK, config_.systems);
}

SolutionEpoch PPKEngine::_none(const EpochObs& rover) {
  SolutionEpoch s;
  s.time = rover.time;
  s.status = NONE;
  return _finish(std::move(s));
}

PPKEngine::EpochStep PPKEngine::_advance(const core::GPSTime& t, const Vec3& spp_position) {
  const double dt = last_time_ ? std::abs(t - *last_time_) : 0.0;
  const bool fresh = !last_time_ || dt > config_.max_state_age;
  if (last_time_ && dt > config_.max_state_age) {
    remove_.clear();
    for (int i = 3; i < n_; ++i) remove_.push_back(i);
    _remove_states(remove_);
    holding_ = false;
  }
  const std::optional<core::GPSTime> prev_time = last_time_;
  last_time_ = t;
  if (fresh)
    _init_position(spp_position);
  else
    _predict_position(dt, spp_position);
  return {dt, fresh, prev_time};
}

void PPKEngine::_age_ambiguities(const core::GPSTime& t, double dt) {
  if (dt > 0)
    for (const auto& [key, st] : amb_)
      if (!is_iono_key(key))
        P_[static_cast<std::size_t>(st.index) * (n_ + 1)] += config_.amb_process_noise * dt;
  remove_.clear();
  for (const auto& [key, st] : amb_)
    if (std::abs(t - st.last_seen) > config_.max_state_age) remove_.push_back(st.index);
  _remove_states(remove_);
}

void PPKEngine::_track_ambiguities(const core::GPSTime& t,
                                   const std::optional<core::GPSTime>& prev_time) {
  // Slips (loss of lock, phase-minus-code jump, a change of the tracked signal, whose phase
  // offset differs, or a phase missing at the last filtered epoch: a receiver does not always flag
  // a phase that comes back after an outage), then new states.
  const double jump = std::max(2.0, 20.0 * config_.slip_phase_jump);
  remove_.clear();
  for (const auto& o : obs_) {
    const int a = _amb_find(amb_key(o.sat, o.band));
    if (a < 0) continue;
    const AmbState& st = amb_[static_cast<std::size_t>(a)].second;
    const double g = o.sd_phase - o.sd_code;
    const bool missed = prev_time && std::abs(st.last_seen - *prev_time) > 1e-6;
    if (o.slip || missed || std::abs(g - st.gf) > jump ||
        o.rover_phase_code != st.rover_phase_code || o.base_phase_code != st.base_phase_code)
      remove_.push_back(st.index);
  }
  _remove_states(remove_);
  for (const auto& o : obs_) {
    const std::uint64_t key = amb_key(o.sat, o.band);
    const double g = o.sd_phase - o.sd_code;
    const int a = _amb_find(key);
    if (a < 0) {
      _new_ambiguity(o, t);
    } else {
      auto& st = amb_[static_cast<std::size_t>(a)].second;
      st.last_seen = t;
      st.gf = g;
    }
  }
}

Vec3 PPKEngine::_linearise() {
  const Vec3 xpos = position_estimate();
  for (auto& o : obs_) {
    const Vec3 d = xpos - o.sat_pos_rover;
    const double rho = d.norm();
    o.unit = d / rho;
    o.rho_base = rho - o.rho_base + o.trop_diff + o.ant_diff;
  }
  return xpos;
}

void PPKEngine::_double_differences(bool fresh, double dt, double base_age) {
  std::vector<int>& amb_index = group_of_;  // state index of every observation
  amb_index.resize(obs_.size());
  for (std::size_t k = 0; k < obs_.size(); ++k)
    amb_index[k] =
        amb_[static_cast<std::size_t>(_amb_find(amb_key(obs_[k].sat, obs_[k].band)))].second.index;
  ion_index_.assign(obs_.size(), -1);
  if (iono_on_)
    for (std::size_t k = 0; k < obs_.size(); ++k)
      ion_index_[k] = amb_[static_cast<std::size_t>(_amb_find(iono_key(obs_[k].sat)))].second.index;
  rows_.clear();
  pairs_.clear();
  std::array<std::pair<char, char>, 32> group_keys{};
  int ngroups = 0;
  for (std::size_t k0 = 0; k0 < obs_.size(); ++k0) {
    const char sys0 = obs_[k0].sat.system(), band0 = obs_[k0].band;
    bool seen = false;
    for (int g = 0; g < ngroups; ++g)
      if (group_keys[static_cast<std::size_t>(g)] == std::make_pair(sys0, band0)) seen = true;
    if (seen) continue;
    const int gid = ngroups < 32 ? ngroups++ : 31;
    group_keys[static_cast<std::size_t>(gid)] = {sys0, band0};
    order_.clear();
    for (std::size_t k = k0; k < obs_.size(); ++k)
      if (obs_[k].sat.system() == sys0 && obs_[k].band == band0)
        order_.push_back(static_cast<int>(k));
    if (order_.size() < 2) continue;
    std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
      return obs_[static_cast<std::size_t>(a)].elevation >
             obs_[static_cast<std::size_t>(b)].elevation;
    });
    int ref = order_.front();
    for (int k : order_)
      if (!obs_[static_cast<std::size_t>(k)].half_cycle) {
        ref = k;
        break;
      }
    const auto& r = obs_[static_cast<std::size_t>(ref)];
    const int ir = amb_index[static_cast<std::size_t>(ref)];
    const double sigc = sys0 == 'R' ? config_.glonass_code_sigma : config_.code_sigma;
    // Time-correlated code errors and the error of an interpolated base epoch (see the constants).
    const double code_scale = fresh ? 1.0 : std::max(1.0, kCodeCorrTime / std::max(dt, 1e-3));
    const double interp_sd = base_age > 0 ? kInterpSigma0 + kInterpSigmaRate * base_age : 0.0;
    const double interp_var = 0.5 * interp_sd * interp_sd;
    for (int k : order_) {
      if (k == ref) continue;
      const auto& s = obs_[static_cast<std::size_t>(k)];
      const int is = amb_index[static_cast<std::size_t>(k)];
      const Vec3 u = s.unit - r.unit;
      const double dm = s.rho_base - r.rho_base;
      DDRow ph;
      ph.u = u;
      ph.is = is;
      ph.ir = ir;
      ph.ls = s.lam;
      ph.lr = r.lam;
      ph.innov = (s.sd_phase - r.sd_phase) - (dm + s.lam * x_[static_cast<std::size_t>(is)] -
                                              r.lam * x_[static_cast<std::size_t>(ir)]);
      ph.v = elev_weight(s.elevation, config_.phase_sigma) + interp_var;
      ph.group = gid;
      ph.phase = true;
      DDRow cd;
      cd.u = u;
      cd.innov = (s.sd_code - r.sd_code) - dm;
      if (iono_on_) {
        // The ionosphere delays code and advances phase by the same amount.
        const int js = ion_index_[static_cast<std::size_t>(k)];
        const int jr = ion_index_[static_cast<std::size_t>(ref)];
        const double ms = _iono_coef(s.lam), mr = _iono_coef(r.lam);
        const double model =
            ms * x_[static_cast<std::size_t>(js)] - mr * x_[static_cast<std::size_t>(jr)];
        ph.js = cd.js = js;
        ph.jr = cd.jr = jr;
        ph.cs = -ms;
        ph.cr = -mr;
        cd.cs = ms;
        cd.cr = mr;
        ph.innov += model;
        cd.innov -= model;
      }
      rows_.push_back(ph);
      cd.v = elev_weight(s.elevation, sigc) * code_scale + interp_var;
      cd.v_white = elev_weight(s.elevation, sigc) + interp_var;
      cd.group = gid;
      cd.phase = false;
      rows_.push_back(cd);
      pairs_.push_back(DDPair{is, ir, k, ref, sys0, !(s.half_cycle || r.half_cycle)});
    }
  }
}

bool PPKEngine::_measurement_update(double dt) {
  if (iono_on_) x_prior_.assign(x_.begin(), x_.end());
  if (!_update()) return false;
  if (iono_on_) _code_misfit(dt);
  return true;
}

int PPKEngine::_dd_satellites() const {
  int nsats = 0;
  {
    std::array<SatId, 256> sats{};
    for (const auto& p : pairs_) {
      for (int k : {p.ks, p.kr}) {
        const SatId sat = obs_[static_cast<std::size_t>(k)].sat;
        bool dup = false;
        for (int q = 0; q < nsats && !dup; ++q) dup = sats[static_cast<std::size_t>(q)] == sat;
        if (!dup && nsats < 256) sats[static_cast<std::size_t>(nsats++)] = sat;
      }
    }
  }
  return nsats;
}

PPKEngine::FixVerdict PPKEngine::_check_fix(std::span<const int> fix, std::span<const double> b_int,
                                            const Eigen::Ref<const Eigen::MatrixXd>& Qb,
                                            const Vec3& float_pos, const Vec3& xpos, Vec3& fixed,
                                            core::Mat3& fixed_cov, std::size_t& drop) {
  const int k = static_cast<int>(fix.size());
  double dist = 0.0;
  bool consistent = true;
  if (iono_on_) {
    // The ionosphere the integers imply comes out of the phases; integers far from the
    // float ambiguities are refused whatever their ratio.
    const Eigen::MatrixXd Qm = Qb;
    const std::span<const double> b_float(fix_b_.data(), static_cast<std::size_t>(k));
    consistent = _conditional_iono(fix, b_float, b_int, Qm, dist) && dist <= _chi2_bound(k);
  }
  if (iono_on_ && !consistent) return FixVerdict::stop;
  last_check_ =
      iono_on_ ? _fixed_position(fix, b_int, float_pos, xpos, fixed, fixed_cov, ion_dd_, ion_cov_)
               : _fixed_position(fix, b_int, float_pos, xpos, fixed, fixed_cov);
  // Geometry gate: integers from too few satellites or a weak geometry fit whatever they
  // are; such an epoch stays float with the filter's covariance.
  const bool geometry_ok = _distinct_satellites(fix) >= kFixMinSats &&
                           std::sqrt(std::max(fixed_cov.trace(), 0.0)) <= kFixMaxSigma;
  if (last_check_.accepted && !geometry_ok) return FixVerdict::stop;
  // Without ionosphere states the fixed phases of two bands of the same satellites must agree
  // once their integers are taken out: what is left is the differential ionosphere (or a
  // wrong integer), which would bias the fixed position.
  int misfit = -1;
  if (last_check_.accepted && !iono_on_ && _band_misfit(fix, b_int, misfit) > kGfSigmas) {
    drop = static_cast<std::size_t>(misfit);
    return FixVerdict::drop;
  }
  if (last_check_.accepted && (fixed - float_pos).norm() < 1.0) return FixVerdict::accept;
  // Integers that do not fit their own phases: the pair that misfits most goes first.
  if (last_check_.worst < 0) return FixVerdict::stop;
  drop = static_cast<std::size_t>(last_check_.worst);
  return FixVerdict::drop;
}

bool PPKEngine::_held_integers(std::span<const int> fix, double required) {
  if (!holding_ || iono_on_ || held_skips_ >= kHeldSearchEvery - 1 ||
      held_ratio_ < kHeldRatioFactor * required)
    return false;
  held_state_.assign(static_cast<std::size_t>(n_), 0);
  for (const auto& [key, st] : amb_)
    if (st.held) held_state_[static_cast<std::size_t>(st.index)] = 1;
  held_int_.resize(fix.size());
  for (std::size_t a = 0; a < fix.size(); ++a) {
    const DDPair& p = pairs_[static_cast<std::size_t>(fix[a])];
    if (!held_state_[static_cast<std::size_t>(p.is)] ||
        !held_state_[static_cast<std::size_t>(p.ir)])
      return false;
    // Held integers keep the float ambiguities within hundredths of a cycle of them; one that
    // has wandered this far is not held any more.
    const double b = x_[static_cast<std::size_t>(p.is)] - x_[static_cast<std::size_t>(p.ir)];
    const double z = _round_half_even(b);
    if (std::abs(b - z) > kHeldMaxOffset) return false;
    held_int_[a] = z;
  }
  return true;
}

PPKEngine::EpochFix PPKEngine::_fix_ambiguities(const EpochObs& rover, const Vec3& xpos) {
  MapMat P(P_.data(), n_, n_);
  const Vec3 float_pos = position_estimate();
  const core::Mat3 float_cov =
      (P.topLeftCorner<3, 3>() +
       (holding_ ? _unmodelled_cov(position_estimate(), base_pos_)
                 : _float_unmodelled_cov(position_estimate(), base_pos_, iono_on_))) *
      (iono_on_ ? std::max(1.0, code_misfit_) : 1.0);
  Vec3 pos = float_pos;
  core::Mat3 cov = float_cov;
  SolutionStatus status = FLOAT;
  double ratio = 0.0;
  int nfixed = 0;
  const double required = _required_ratio();
  std::vector<int>& fix = fix_set_;
  fix.clear();
  for (std::size_t k = 0; k < pairs_.size(); ++k)
    if (pairs_[k].fixable && config_.exclude_from_fix.find(pairs_[k].sys) == std::string::npos)
      fix.push_back(static_cast<int>(k));
  const bool any_fixable = !fix.empty();
  // A subset is only worth fixing while it keeps most of the geometry: shrinking the set until
  // some test passes finds integers that merely agree with a biased float solution.
  const int keep_min =
      std::max({config_.min_fix_ambiguities, 1, static_cast<int>((fix.size() + 1) / 2)});
  int rounds = 0;
  int nodes_left = kFixEpochNodes;
  bool attempted = false;
  // Integers held in the filter that still cover every fixable pair need no new search: the
  // float ambiguities round to them, and the checks that follow a search decide. The search runs
  // when a pair's ambiguity is not held (new or slipped), every kHeldSearchEvery epochs, and
  // in this same epoch when the held integers fail a check.
  if (static_cast<int>(fix.size()) >= keep_min && _distinct_satellites(fix) >= kFixMinSats &&
      _held_integers(fix, required)) {
    const std::size_t k = fix.size();
    const std::span<const double> b_int(held_int_.data(), k);
    const FixCheck searched_check = last_check_;
    Vec3 fixed;
    core::Mat3 fixed_cov;
    std::size_t drop = 0;
    if (_check_fix(fix, b_int, MapMat(nullptr, 0, 0), float_pos, xpos, fixed, fixed_cov, drop) ==
        FixVerdict::accept) {
      attempted = true;
      ratio = held_ratio_;
      pos = fixed;
      cov = fixed_cov + _unmodelled_cov(fixed, base_pos_);
      status = FIXED;
      nfixed = static_cast<int>(k);
      if (fix_audit) _audit(rover.time, fix, b_int);
      _hold(fix, b_int);
      ++held_skips_;
    } else {
      last_check_ = searched_check;
    }
  }
  while (status != FIXED && static_cast<int>(fix.size()) >= keep_min &&
         _distinct_satellites(fix) >= kFixMinSats) {
    attempted = true;
    int k = static_cast<int>(fix.size());
    // Storage kept across epochs: it only grows, so the loop allocates nothing once warm.
    if (fix_b_.size() < static_cast<std::size_t>(k)) fix_b_.resize(static_cast<std::size_t>(k));
    if (fix_Q_.size() < static_cast<std::size_t>(k) * k)
      fix_Q_.resize(static_cast<std::size_t>(k) * k);
    MapVec b(fix_b_.data(), k);
    MapMat Qb(fix_Q_.data(), k, k);
    // Float DD ambiguities of the pairs in `fix` and their covariance.
    auto load = [&] {
      new (&b) MapVec(fix_b_.data(), k);
      new (&Qb) MapMat(fix_Q_.data(), k, k);
      for (int a = 0; a < k; ++a) {
        const DDPair& pa = pairs_[static_cast<std::size_t>(fix[static_cast<std::size_t>(a)])];
        b[a] = x_[static_cast<std::size_t>(pa.is)] - x_[static_cast<std::size_t>(pa.ir)];
        for (int c = 0; c < k; ++c) {
          const DDPair& pc = pairs_[static_cast<std::size_t>(fix[static_cast<std::size_t>(c)])];
          Qb(a, c) = P(pa.is, pc.is) - P(pa.is, pc.ir) - P(pa.ir, pc.is) + P(pa.ir, pc.ir);
        }
      }
    };
    load();
    // With ionosphere states the carrier ambiguities of one band are only loosely determined,
    // but their differences between bands (wide lanes) are not: those are fixed first.
    bool cascade = iono_on_ && _cascade_applies(fix);
    std::optional<double> res;
    bool complete = true;
    if (cascade) {
      res = _cascade_resolve(fix, b, Qb, required, nodes_left);
      nodes_left -= cascade_nodes_;
      complete = cascade_complete_;
    } else {
      res = lambda_resolve_into(b, Qb, 2, lambda_ws_, nodes_left);
      nodes_left -= lambda_ws_.search_nodes;
      complete = lambda_ws_.complete;
      // Without ionosphere states the whole set is tried first; while its ratio fails (a young
      // float), the wide lanes of every pair and then the first band may still fix.
      if (res && complete && *res < required && !holding_ && _cascade_applies(fix)) {
        const double strict = kWlFirstRatioFactor * required;
        const auto rc = _cascade_resolve(fix, b, Qb, required, nodes_left, strict);
        nodes_left -= cascade_nodes_;
        if (rc && cascade_complete_ && *rc >= strict) {
          cascade = true;
          res = rc;
        }
      }
    }
    if (!res) break;
    ratio = *res;
    // A search stopped by the budget has not proven its best candidate: never a fix from it.
    if (!complete) break;
    std::size_t drop = 0;
    if (cascade && ratio >= required) {
      // Only the pairs whose every inter-band difference was fixed go on, with their integers.
      std::size_t w = 0;
      for (std::size_t a = 0; a < fix.size(); ++a)
        if (cascade_done_[a]) {
          fix[w] = fix[a];
          cascade_int_[w] = cascade_int_[a];
          ++w;
        }
      fix.resize(w);
      if (static_cast<int>(w) < config_.min_fix_ambiguities ||
          _distinct_satellites(fix) < kFixMinSats)
        break;
      k = static_cast<int>(w);
      load();
    }
    if (ratio >= required) {
      const std::span<const double> b_int(cascade ? cascade_int_.data() : lambda_ws_.best.data(),
                                          static_cast<std::size_t>(k));
      Vec3 fixed;
      core::Mat3 fixed_cov;
      const FixVerdict verdict =
          _check_fix(fix, b_int, Qb, float_pos, xpos, fixed, fixed_cov, drop);
      if (verdict == FixVerdict::stop) break;
      if (verdict == FixVerdict::accept) {
        // The formal covariance of a fix is millimetres; what it leaves out grows with the
        // baseline and is what a user's check against control points finds.
        pos = fixed;
        cov = fixed_cov + _unmodelled_cov(fixed, base_pos_);
        status = FIXED;
        nfixed = k;
        if (fix_audit) _audit(rover.time, fix, b_int);
        // With ionosphere states every epoch fixes from its own float solution: held integers
        // would pull the ionosphere states along with them, and a wrong set would stay fixed
        // while the ionosphere drifts.
        if (!iono_on_) {
          _hold(fix, b_int);
          held_ratio_ = ratio;
          held_skips_ = 0;
        }
        break;
      }
    } else {
      // A pair far less determined than the rest (a fresh ambiguity beside held ones) spoils the
      // ratio; otherwise the lowest, freshest pair goes.
      int loosest = 0;
      fix_var_.resize(static_cast<std::size_t>(k));
      for (int a = 0; a < k; ++a) {
        fix_var_[static_cast<std::size_t>(a)] = Qb(a, a);
        if (Qb(a, a) > Qb(loosest, loosest)) loosest = a;
      }
      std::nth_element(fix_var_.begin(), fix_var_.begin() + k / 2, fix_var_.end());
      const double median = fix_var_[static_cast<std::size_t>(k / 2)];
      drop = Qb(loosest, loosest) > kDropVarFactor * median ? static_cast<std::size_t>(loosest)
                                                            : _next_to_drop(fix);
    }
    if (nodes_left <= 0) break;
    if (rounds++ == kParMaxRounds) break;
    fix.erase(fix.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (any_fixable) _push_ratio(ratio);
  // A hold that keeps failing may hold wrong integers: every ambiguity starts again.
  if (holding_ && attempted && status != FIXED && ++hold_fails_ >= kHoldRelease) {
    _release_hold(rover.time, xpos);
    holding_ = false;
    hold_fails_ = 0;
    reset_time_ = rover.time;
  }
  return {pos, cov, float_pos, float_cov, status, ratio, nfixed};
}

SolutionEpoch PPKEngine::_epoch(const EpochObs& rover, const SppSolution& spp, int nsats,
                                const EpochFix& f) {
  SolutionEpoch s;
  s.time = rover.time;
  s.position = f.pos;
  s.status = f.status;
  s.nsats = nsats;
  s.ratio = f.ratio;
  s.nfixed = f.nfixed;
  s.std_enu = std_enu_of(f.cov, f.pos);
  s.pdop = spp.pdop;
  s.hdop = spp.hdop;
  s.vdop = spp.vdop;
  s.float_position = f.float_pos;
  s.float_std_enu = std_enu_of(f.float_cov, f.float_pos);
  s.spp_position = spp.position;
  if (reset_time_) s.since_reset = std::abs(rover.time - *reset_time_);
  return _finish(std::move(s));
}

}  // namespace corvane::ppk
