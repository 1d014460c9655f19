// Forward and backward runs of the filter, base epoch choice and interpolation, and the merging
// of the two passes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

#include "core/constants.h"
#include "core/frames.h"
#include "ppk/ephemeris.h"
#include "ppk/passes.h"

namespace corvane::ppk {

using core::GPSTime;
using core::Vec3;
using rinex::EpochObs;

namespace {
double sum_sq(const Vec3& v) {
  return v.squaredNorm();
}
}  // namespace

// ---- base epochs ------------------------------------------------------------------------------

void _interpolate_base(const EpochObs& prev, const EpochObs& next, const GPSTime& t,
                       const rinex::NavData& nav, const Vec3& base_position,
                       const GlonassChannelMap& channels, EpochObs& out) {
  out.clear();
  out.time = t;
  out.flag = 0;
  const double span = next.time - prev.time;
  // Position of t within the bracket: with ends 30 s apart and t 12 s after prev, f is 0.4.
  // Without a positive span f is 0 and the blend reduces to prev's values, with no division by
  // zero.
  const double f = span > 0 ? (t - prev.time) / span : 0.0;

  // Code and phase follow the satellite's range, which is far from linear over a long bracket and
  // differs per satellite; only observation minus modelled range is smooth enough to interpolate.
  auto model = [&](rinex::SatId sat, const GPSTime& at,
                   double pseudorange) -> std::optional<double> {
    const auto st = transmit_state(nav, sat, at, pseudorange, &base_position);
    if (!st) return std::nullopt;
    return (st->pos - base_position).norm() - core::CLIGHT * st->clock;
  };

  for (const auto& ps : prev.sats) {
    const rinex::SatObs* ns = next.find_sat(ps.sat);
    if (!ns) continue;
    const char sys = ps.sat.system();
    const auto pobs = prev.obs(ps);
    const auto code = select_code(sys, pobs);
    if (!code) continue;
    const rinex::ObsValue* pc = prev.find(ps, *code);
    const rinex::ObsValue* nc = next.find(*ns, *code);
    if (!pc || !nc) continue;
    const auto mp = model(ps.sat, prev.time, pc->value);
    const auto mn = model(ps.sat, next.time, nc->value);
    // No pseudorange was observed at t, so a linear blend of the two ends stands in as input to
    // the transmit-time model. All three models use the same code, so that a bias between codes
    // cannot enter as a change in range.
    const auto mt = model(ps.sat, t, pc->value + (nc->value - pc->value) * f);
    if (!mp || !mn || !mt) continue;
    int fcn = 0;
    if (auto it = channels.find(ps.sat); it != channels.end()) fcn = it->second;

    out.begin_sat(ps.sat);
    for (const auto& co : pobs) {
      const rinex::ObsValue* nv = next.find(*ns, co.code);
      if (!nv) continue;
      // After a loss of lock the phase may carry another whole-cycle constant, and a blend of two
      // constants fits neither end. This check is also why lli can be written as 0 below.
      if ((co.obs.lli & 1) || (nv->lli & 1)) continue;
      // Stays 0 for types such as Doppler, so that the model terms vanish and the value itself is
      // blended linearly.
      double scale = 0.0;  // observation units per metre of modelled range
      const char type = co.code.type();
      if (type == 'C' || type == 'P') {
        scale = 1.0;
      } else if (type == 'L') {
        const double lam = core::wavelength(sys, co.code.band() - '0', fcn);
        if (lam > 0) scale = 1.0 / lam;
      }
      const double a = co.obs.value - scale * *mp;
      const double b = nv->value - scale * *mn;
      rinex::ObsValue v;
      // Worked example at f = 0.4: code 20,000,010 and 20,009,020 m, models 20,000,000 and
      // 20,009,000 m, model at t 20,003,500 m. Then a = 10, b = 20 and the result is 14 +
      // 20,003,500 = 20,003,514 m, whereas blending the raw codes would give 20,003,614 m.
      v.value = a + (b - a) * f + scale * *mt;
      v.lli = 0;
      v.snr = std::min(co.obs.snr, nv->snr);
      out.add(co.code, v);
    }
    out.drop_empty_last();
  }
}

const EpochObs* PPKEngine::_match_or_interpolate_base(const GPSTime& t, const EpochObs* prev,
                                                      const EpochObs* next, double tolerance,
                                                      double max_bridge, EpochObs& scratch) const {
  last_base_age_ = 0.0;
  // A real epoch within tolerance goes before a synthetic one, and prev wins when both ends match.
  // The age then stays 0, even if the match is slightly off in time.
  if (prev && std::abs(t - prev->time) <= tolerance) return prev;
  if (next && std::abs(t - next->time) <= tolerance) return next;
  if (prev && next && prev->time <= t && t <= next->time && next->time - prev->time <= max_bridge) {
    _interpolate_base(*prev, *next, t, *nav_, base_pos_, fcn_, scratch);
    // Age is the distance to the nearer end: 12 s into a 30 s bracket gives 12, 20 s into it gives
    // 10.
    last_base_age_ = std::min(t - prev->time, next->time - t);
    return &scratch;
  }
  return nullptr;
}

BaseLookup _base_lookup_fn(std::span<const EpochObs> base, double base_interval, double tolerance,
                           const PPKEngine& engine) {
  std::vector<double> times;
  times.reserve(base.size());
  for (const auto& b : base) times.push_back(b.time.total_seconds());
  // With a 1 s or 30 s interval the bridge is 60 s, with 60 s it is 120 s.
  const double bridge = std::max(2.0 * base_interval, 60.0);
  // The span is captured, not its epochs, and the engine by reference, so both must outlive the
  // returned function.
  return [base, times = std::move(times), bridge, tolerance, &engine](
             const GPSTime& t, EpochObs& scratch) -> const EpochObs* {
    const double ts = t.total_seconds();
    // Index of the first epoch strictly later than ts, so an exact hit becomes prev: for times 0,
    // 30, 60 and ts = 30, i is 2. Before the first epoch prev is null, after the last one next is
    // null.
    const auto i =
        static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), ts) - times.begin());
    const EpochObs* prev = i > 0 ? &base[i - 1] : nullptr;
    const EpochObs* next = i < base.size() ? &base[i] : nullptr;
    return engine._match_or_interpolate_base(t, prev, next, tolerance, bridge, scratch);
  };
}

// ---- passes -----------------------------------------------------------------------------------

// The code solution of every rover epoch, solved once by whichever pass reaches the epoch first
// and taken by the other. Every one starts from the same place (the first valid code solution of
// the recording), so that a solution does not depend on which pass solved it: the passes run at
// once or in turn give the same results. A solution is freed once both passes have used it.
struct SharedSpp {
  SharedSpp(std::size_t n, const rinex::NavData& nav_data, std::string systems_used)
      : sol(n),
        state(std::make_unique<std::atomic<std::uint8_t>[]>(n)),
        used(std::make_unique<std::atomic<std::uint8_t>[]>(n)),
        nav(&nav_data),
        systems(std::move(systems_used)) {}

  // The solution of epoch k (file order).
  const SppSolution& get(std::size_t k, const EpochObs& ep) {
    std::uint8_t empty = 0;
    if (state[k].compare_exchange_strong(empty, 1, std::memory_order_acq_rel)) {
      sol[k] = solve_spp(ep, *nav, start, SPP_DEFAULT_MASK, systems);
      // The filter uses neither; held until the other pass comes, they would only take memory.
      std::vector<rinex::SatId>().swap(sol[k].used);
      sol[k].clock.clear();
      state[k].store(2, std::memory_order_release);
    } else {
      // The other pass is solving it right now: a fraction of a millisecond.
      while (state[k].load(std::memory_order_acquire) != 2) std::this_thread::yield();
    }
    return sol[k];
  }
  // Called by each pass when it is done with epoch k.
  void release(std::size_t k) {
    if (used[k].fetch_add(1, std::memory_order_acq_rel) == 1) sol[k] = SppSolution{};
  }

  std::vector<SppSolution> sol;
  std::unique_ptr<std::atomic<std::uint8_t>[]> state;  // 0 unsolved, 1 being solved, 2 ready
  std::unique_ptr<std::atomic<std::uint8_t>[]> used;   // passes done with it
  const rinex::NavData* nav;
  std::string systems;
  std::optional<Vec3> start;
};

namespace {

// Where the shared code solutions start: the first valid one of the recording's first epochs
// solved from nothing (absent when none is).
std::optional<Vec3> spp_start(const EpochFeed& feed, std::size_t count, const rinex::NavData& nav,
                              std::string_view systems) {
  constexpr std::size_t kTries = 100;
  for (std::size_t k = 0; k < std::min(count, kTries); ++k) {
    const EpochObs* ep = feed();
    if (!ep) break;
    const SppSolution s = solve_spp(*ep, nav, std::nullopt, SPP_DEFAULT_MASK, systems);
    if (s.valid) return s.position;
  }
  return std::nullopt;
}

// A feed over a span, forward or reversed.
EpochFeed span_feed(std::span<const EpochObs> rover, bool reverse) {
  return [rover, reverse, k = std::size_t{0}]() mutable -> const EpochObs* {
    if (k == rover.size()) return nullptr;
    const std::size_t i = reverse ? rover.size() - 1 - k : k;
    ++k;
    return &rover[i];
  };
}

}  // namespace

std::vector<SolutionEpoch> PPKEngine::_run_epochs(std::span<const EpochObs> rover,
                                                  const BaseLookup& lookup,
                                                  std::optional<std::size_t> total_epochs,
                                                  const EngineProgress& progress, bool reverse) {
  return _run_epochs(span_feed(rover, reverse), rover.size(), lookup, total_epochs, progress);
}

std::vector<SolutionEpoch> PPKEngine::_run_epochs(const EpochFeed& feed, std::size_t count,
                                                  const BaseLookup& lookup,
                                                  std::optional<std::size_t> total_epochs,
                                                  const EngineProgress& progress, SharedSpp* spp,
                                                  bool backward) {
  std::vector<SolutionEpoch> out;
  out.reserve(count);
  const std::size_t total = total_epochs.value_or(count);
  EpochObs scratch;
  for (std::size_t k = 0; k < count; ++k) {
    const EpochObs* next = feed();
    if (!next) break;
    const EpochObs& ep = *next;
    last_base_age_ = 0.0;
    const EpochObs* base = lookup ? lookup(ep.time, scratch) : nullptr;
    const std::size_t at = backward ? count - 1 - k : k;
    const SppSolution* shared = nullptr;
    if (spp) {
      const auto t0 = std::chrono::steady_clock::now();
      shared = &spp->get(at, ep);
      profile_.spp += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    out.push_back(process_pair(ep, base, base == &scratch ? last_base_age_ : 0.0, shared));
    if (spp) spp->release(at);
    if (progress) {
      const double frac =
          total > 0 ? std::min(static_cast<double>(k + 1) / static_cast<double>(total), 1.0) : 1.0;
      if (!progress(frac, counts_, &out.back())) break;
    }
  }
  return out;
}

std::pair<std::vector<SolutionEpoch>, std::vector<SolutionEpoch>>
PPKEngine::_run_forward_backward_sequential(std::span<const EpochObs> rover,
                                            std::span<const EpochObs> base, double base_interval,
                                            std::optional<std::size_t> total_epochs,
                                            const EngineProgress& progress) {
  return _run_forward_backward_sequential(
      [rover](bool backward) { return span_feed(rover, backward); }, rover.size(), base,
      base_interval, total_epochs, progress);
}

std::pair<std::vector<SolutionEpoch>, std::vector<SolutionEpoch>>
PPKEngine::_run_forward_backward_sequential(const FeedMaker& feeds, std::size_t count,
                                            std::span<const EpochObs> base, double base_interval,
                                            std::optional<std::size_t> total_epochs,
                                            const EngineProgress& progress) {
  const BaseLookup lookup = _base_lookup_fn(base, base_interval, config_.match_tolerance, *this);
  EngineProgress fwd_progress, bwd_progress;
  if (progress) {
    fwd_progress = [&](double f, const StatusCounts& c, const SolutionEpoch* s) {
      return progress(0.5 * f, c, s);
    };
    bwd_progress = [&](double f, const StatusCounts& c, const SolutionEpoch* s) {
      return progress(0.5 + 0.5 * f, c, s);
    };
  }
  SharedSpp spp(count, *nav_, config_.systems);
  spp.start = spp_start(feeds(false), count, *nav_, config_.systems);
  auto forward = _run_epochs(feeds(false), count, lookup, total_epochs, fwd_progress, &spp, false);

  PPKEngine back(*nav_, base_pos_, config_, fcn_, antex_, rover_antenna_, base_antenna_);
  back.fix_audit = fix_audit;
  const BaseLookup back_lookup =
      _base_lookup_fn(base, base_interval, config_.match_tolerance, back);
  auto backward =
      back._run_epochs(feeds(true), count, back_lookup, total_epochs, bwd_progress, &spp, true);
  std::reverse(backward.begin(), backward.end());
  back_profile_ = back.profile();
  return {std::move(forward), std::move(backward)};
}

std::pair<std::vector<SolutionEpoch>, std::vector<SolutionEpoch>> PPKEngine::_run_forward_backward(
    std::span<const EpochObs> rover, std::span<const EpochObs> base, double base_interval,
    std::optional<std::size_t> total_epochs, const EngineProgress& progress) {
  return _run_forward_backward([rover](bool backward) { return span_feed(rover, backward); },
                               rover.size(), base, base_interval, total_epochs, progress);
}

std::pair<std::vector<SolutionEpoch>, std::vector<SolutionEpoch>> PPKEngine::_run_forward_backward(
    const FeedMaker& feeds, std::size_t count, std::span<const EpochObs> base, double base_interval,
    std::optional<std::size_t> total_epochs, const EngineProgress& progress) {
  // The audit is written from one thread: the passes in turn.
  if (fix_audit)
    return _run_forward_backward_sequential(feeds, count, base, base_interval, total_epochs,
                                            progress);
  PPKEngine back(*nav_, base_pos_, config_, fcn_, antex_, rover_antenna_, base_antenna_);
  SharedSpp spp(count, *nav_, config_.systems);
  spp.start = spp_start(feeds(false), count, *nav_, config_.systems);
  std::atomic<bool> stop{false};
  std::atomic<double> back_fraction{0.0};
  std::atomic<bool> back_done{false};
  std::vector<SolutionEpoch> backward;
  std::exception_ptr back_error;
  std::thread back_thread([&] {
    try {
      const BaseLookup back_lookup =
          _base_lookup_fn(base, base_interval, config_.match_tolerance, back);
      const EngineProgress watch = [&](double f, const StatusCounts&, const SolutionEpoch*) {
        back_fraction.store(f, std::memory_order_relaxed);
        return !stop.load(std::memory_order_relaxed);
      };
      backward = back._run_epochs(feeds(true), count, back_lookup, total_epochs, watch, &spp, true);
    } catch (...) {
      back_error = std::current_exception();
    }
    back_done = true;
  });
  // Joined on every path: the thread works on this frame's data.
  struct Joiner {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Joiner() {
      if (t.joinable()) {
        stop = true;
        t.join();
      }
    }
  } joiner{back_thread, stop};

  const BaseLookup lookup = _base_lookup_fn(base, base_interval, config_.match_tolerance, *this);
  EngineProgress fwd_progress;
  if (progress)
    fwd_progress = [&](double f, const StatusCounts& c, const SolutionEpoch* s) {
      const bool go = progress(0.5 * (f + back_fraction.load(std::memory_order_relaxed)), c, s);
      if (!go) stop = true;
      return go;
    };
  auto forward = _run_epochs(feeds(false), count, lookup, total_epochs, fwd_progress, &spp, false);
  // The backward pass may still run: its progress keeps the bar moving and a stop still reaches
  // it.
  if (progress)
    while (!back_done && !stop) {
      if (!progress(0.5 * (1.0 + back_fraction.load(std::memory_order_relaxed)), counts_, nullptr))
        stop = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  back_thread.join();
  if (back_error) std::rethrow_exception(back_error);
  std::reverse(backward.begin(), backward.end());
  back_profile_ = back.profile();
  return {std::move(forward), std::move(backward)};
}

// ---- merging ----------------------------------------------------------------------------------

namespace {

bool fresh(const SolutionEpoch& s) {
  return s.since_reset && *s.since_reset < kFreshFloat;
}

// East, North, Up variances of a covariance at `at`.
Vec3 enu_variances(const core::Mat3& cov, const Vec3& at) {
  const auto g = core::ecef_to_geodetic(at);
  const core::Mat3 R = core::enu_matrix(g.lat, g.lon);
  return (R * cov * R.transpose()).diagonal().cwiseMax(0.0);
}

}  // namespace

SolutionEpoch _combine_floats(const SolutionEpoch& f, const SolutionEpoch& b,
                              const Vec3& base_position) {
  const Vec3& pf = f.effective_float_position();
  const Vec3& pb = b.effective_float_position();
  const Vec3 vf = f.effective_float_std_enu().cwiseAbs2();
  const Vec3 vb = b.effective_float_std_enu().cwiseAbs2();
  const auto g = core::ecef_to_geodetic(pf);
  const Vec3 d = core::ecef_to_enu(pb - pf, g.lat, g.lon);
  const Vec3 common = enu_variances(_float_unmodelled_cov(pf, base_position), pf);
  Vec3 shift, var;
  double chi2 = 0.0;
  for (int i = 0; i < 3; ++i) {
    // Each pass's own part, never below a hundredth of what it reports.
    const double own_f = std::max(vf[i] - common[i], 0.01 * vf[i]);
    const double own_b = std::max(vb[i] - common[i], 0.01 * vb[i]);
    const double sum = own_f + own_b;
    shift[i] = sum > 0.0 ? d[i] * own_f / sum : 0.5 * d[i];
    const double least = std::min(vf[i], vb[i]);
    var[i] = std::min((sum > 0.0 ? own_f * own_b / sum : 0.0) + std::min(common[i], least), least);
    const double total = vf[i] + vb[i];
    if (total > 0.0) chi2 += d[i] * d[i] / total;
  }
  var *= std::max(1.0, chi2 / 3.0);
  SolutionEpoch s =
      sum_sq(b.effective_float_std_enu()) < sum_sq(f.effective_float_std_enu()) ? b : f;
  s.position = pf + core::enu_to_ecef(shift, g.lat, g.lon);
  s.status = FLOAT;
  s.nfixed = 0;
  s.std_enu = var.cwiseSqrt();
  s.float_position = s.position;
  s.float_std_enu = s.std_enu;
  if (f.since_reset && b.since_reset) s.since_reset = std::max(*f.since_reset, *b.since_reset);
  return s;
}

SolutionEpoch _combine_fixes(const SolutionEpoch& f, const SolutionEpoch& b) {
  const Vec3 vf = f.std_enu.cwiseAbs2(), vb = b.std_enu.cwiseAbs2();
  const auto g = core::ecef_to_geodetic(f.position);
  const Vec3 d = core::ecef_to_enu(b.position - f.position, g.lat, g.lon);
  Vec3 shift;
  for (int i = 0; i < 3; ++i) {
    const double sum = vf[i] + vb[i];
    shift[i] = sum > 0.0 ? d[i] * vf[i] / sum : 0.5 * d[i];
  }
  SolutionEpoch s = sum_sq(b.std_enu) < sum_sq(f.std_enu) ? b : f;
  s.position = f.position + core::enu_to_ecef(shift, g.lat, g.lon);
  // Both passes saw the same signals: the mean is no surer than the surer pass.
  s.std_enu = f.std_enu.cwiseMin(b.std_enu);
  return s;
}

SolutionEpoch _pick_better(const SolutionEpoch& f, const SolutionEpoch& b,
                           const Vec3& base_position) {
  const int rf = status_rank(f.status), rb = status_rank(b.status);
  const double apart = (f.position - b.position).norm();
  if (rf == 0 && rb == 0) {
    if (apart > kFixAgreeTol) return _combine_floats(f, b, base_position);
    return _combine_fixes(f, b);
  }
  if ((rf == 0 && rb == 1) || (rf == 1 && rb == 0)) {
    const SolutionEpoch& fix = rf == 0 ? f : b;
    const SolutionEpoch& fl = rf == 0 ? b : f;
    // A fix no tighter than a float is no fix, whatever its integers: its geometry cannot carry
    // them. A fix whose own sigma is not at centimetres (a long baseline's, which still carries
    // the float ionosphere) must also be clearly tighter (by 10 %) to be a promise.
    const double fix_sd = fix.std_enu.norm(), float_sd = fl.std_enu.norm();
    const bool tighter = fix_sd < float_sd && (fix_sd <= kCentimetreFix || fix_sd < 0.9 * float_sd);
    if (tighter &&
        (apart <= kArbiterTol || fresh(fl) || apart <= kFixFloatSigmas * fl.std_enu.norm()))
      return fix;
    return _combine_floats(f, b, base_position);
  }
  if (rf == 1 && rb == 1) {
    // A float that has not converged yet adds nothing to one that has.
    if (fresh(f) != fresh(b)) return fresh(f) ? b : f;
    return _combine_floats(f, b, base_position);
  }
  if (rf != rb) return rb < rf ? b : f;
  return sum_sq(b.std_enu) < sum_sq(f.std_enu) ? b : f;
}

SolutionEpoch _as_float(const SolutionEpoch& s) {
  SolutionEpoch f = s;
  f.position = s.effective_float_position();
  f.std_enu = s.effective_float_std_enu();
  f.status = FLOAT;
  f.nfixed = 0;
  return f;
}

namespace {

// Marks the fixed epochs of `pass` that lie in a run too short to count (see kMinFixRunS).
std::vector<bool> brief_fixes(std::span<const SolutionEpoch> pass) {
  std::vector<bool> brief(pass.size(), false);
  for (std::size_t i = 0; i < pass.size();) {
    if (pass[i].status != FIXED) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < pass.size() && pass[j + 1].status == FIXED) ++j;
    const double span = std::abs(pass[j].time - pass[i].time);
    const bool short_run = span < kMinFixRunS || static_cast<int>(j - i + 1) < kMinFixRunEpochs;
    for (std::size_t k = i; k <= j; ++k) brief[k] = short_run;
    i = j + 1;
  }
  return brief;
}

}  // namespace

std::vector<SolutionEpoch> _merge_passes(std::span<const SolutionEpoch> forward,
                                         std::span<const SolutionEpoch> backward,
                                         const Vec3& base_position) {
  const std::size_t n = std::min(forward.size(), backward.size());
  const auto brief_f = brief_fixes(forward.first(n));
  const auto brief_b = brief_fixes(backward.first(n));
  std::vector<SolutionEpoch> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const SolutionEpoch& f = forward[k];
    const SolutionEpoch& b = backward[k];
    const bool agree =
        f.status == FIXED && b.status == FIXED && (f.position - b.position).norm() <= kFixAgreeTol;
    SolutionEpoch m = _pick_better(brief_f[k] && !agree ? _as_float(f) : f,
                                   brief_b[k] && !agree ? _as_float(b) : b, base_position);
    // How far two independent solutions of the same moment lie apart, where both solved it.
    const auto solved = [](const SolutionEpoch& s) {
      return s.status == FIXED || s.status == FLOAT;
    };
    if (solved(f) && solved(b)) {
      const auto g = core::ecef_to_geodetic(m.position);
      m.pass_gap_enu = core::ecef_to_enu(f.position - b.position, g.lat, g.lon);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace corvane::ppk
