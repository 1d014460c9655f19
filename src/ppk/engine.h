// The post-processed kinematic filter: one extended Kalman filter step per rover epoch with its
// matching base epoch, on double-difference carrier phase and code, with partial integer
// ambiguity fixing by LAMBDA; and the forward/backward run over a whole recording with base
// epoch matching, base interpolation and the merging rules.
//
// States: the rover antenna position (ECEF, m; a random walk), one single-difference carrier
// ambiguity per satellite and band (cycles) and, on baselines longer than `iono_baseline`, one
// single-difference slant ionosphere per satellite (m of delay at 1575.42 MHz, a random walk
// whose prior and noise grow with the baseline and the slant factor); shorter baselines run
// without it, exactly as a model without ionosphere. With ionosphere states the integers are
// resolved wide lanes first (the differences between bands, then the first band); without them
// the whole set is tried first and the wide lanes only while no integers are held and the whole
// set fails. Every returned epoch is fixed, float, single
// (code-only fallback) or none. Bad data never throws: it yields single or none epochs.
// An engine is used by one thread at a time; the navigation data, the ANTEX table and the
// configuration are only read, so separate engines may run concurrently on shared inputs.
// Working storage is kept across epochs, so a long run does not grow memory after warm-up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/frames.h"
#include "core/gps_time.h"
#include "ppk/engine_config.h"
#include "ppk/ephemeris.h"
#include "ppk/lambda.h"
#include "ppk/solution_epoch.h"
#include "ppk/spp.h"
#include "rinex/antex.h"
#include "rinex/nav.h"
#include "rinex/observation.h"

namespace corvane::ppk {

using GlonassChannelMap = std::map<rinex::SatId, int>;

// Bands per system in order of use (band digits).
std::string_view _band_pref(char sys);
// Tracking-attribute letters tried for a band, in order; '\0' stands for the two-character code.
inline constexpr std::array<char, 13> kAttrPref = {'C', 'W', 'P', 'Q', 'X', 'I', 'B',
                                                   'S', 'L', 'A', 'D', 'Z', '\0'};

// One usable satellite-band of one epoch.
struct SatBandObs {
  rinex::SatId sat;
  char band = '\0';
  double lam = 0.0;                      // wavelength, m
  double sd_phase = 0.0;                 // rover minus base phase, m
  double sd_code = 0.0;                  // rover minus base code, m
  core::Vec3 unit = core::Vec3::Zero();  // line of sight from satellite to rover
  double rho_base = 0.0;                 // base range; after linearisation the modelled SD range
  double geo_base = 0.0;                 // geometric base range (kept through linearisation)
  core::Vec3 sat_pos_rover = core::Vec3::Zero();
  double elevation = 0.0;  // rad
  bool slip = false;
  double trop_diff = 0.0;  // m
  double ant_diff = 0.0;   // m
  bool half_cycle = false;
  rinex::ObsCode rover_phase_code;  // the phase codes picked, to see attribute changes
  rinex::ObsCode base_phase_code;
};

// Bookkeeping of one ambiguity state.
struct AmbState {
  int index = 0;            // place in the state vector
  core::GPSTime last_seen;  // last epoch that observed it
  double gf = 0.0;          // last phase-minus-code single difference, m
  core::GPSTime acquired;   // epoch the state was (re)created
  rinex::ObsCode rover_phase_code;
  rinex::ObsCode base_phase_code;
  bool held = false;  // its integer was fed back into the filter by the last hold
};

// One double-difference measurement row (design values are sparse: position columns and, for a
// phase row, the two ambiguity columns).
struct DDRow {
  core::Vec3 u = core::Vec3::Zero();
  int is = -1, ir = -1;
  double ls = 0.0, lr = 0.0;
  int js = -1, jr = -1;       // ionosphere states (-1 without them)
  double cs = 0.0, cr = 0.0;  // their design values: the row models cs x[js] - cr x[jr]
  double innov = 0.0;
  double v = 0.0;        // variance value of the row
  double v_white = 0.0;  // for a code row: its variance value as white noise of one epoch
  int group = 0;
  bool phase = false;
};

// One double-difference ambiguity (satellite s against reference r on one band).
struct DDPair {
  int is = 0, ir = 0;  // state indices
  int ks = 0, kr = 0;  // observation indices
  char sys = '\0';
  bool fixable = true;
};

// The check a candidate integer fix passes before it is reported. The fixed position is the
// weighted least-squares solution of the fixed double-difference carrier phases alone (the float
// ambiguities of pairs left unfixed never reach it); its residuals against their noise give a
// chi-square statistic on k - 3 degrees of freedom for k fixed pairs. `worst` is the place in the
// fix set of the pair with the largest standardised residual (w-test), the one to drop next.
struct FixCheck {
  double chi2 = 0.0, chi2_bound = 0.0;
  int dof = 0;
  int worst = -1;
  bool accepted = false;
};

// One fixed double difference as the engine used it, for audits against a reference position:
// the measured DD phase (m), and what the DD model needs at another position (rover-side satellite
// positions, geometric base ranges, modelled troposphere and antenna differences).
struct FixedPairAudit {
  rinex::SatId sat, ref;
  char band = '\0';
  double lam = 0.0;       // m
  double dd_phase = 0.0;  // m
  core::Vec3 sat_pos = core::Vec3::Zero(), ref_pos = core::Vec3::Zero();
  double geo_base_sat = 0.0, geo_base_ref = 0.0;  // m
  double corr_sat = 0.0, corr_ref = 0.0;          // m, troposphere + antenna differences
  double integer = 0.0;                           // cycles
};
using FixAudit = std::function<void(const core::GPSTime&, std::span<const FixedPairAudit>)>;

// Partial fixing: at most this many pairs are dropped before an epoch stays float. A failed ratio
// drops the pair whose float variance exceeds this many times the set's median, if there is one
// (a fresh ambiguity among held ones), else the lowest satellite's, then the freshest; a failed
// phase check drops the pair that fits worst.
inline constexpr int kParMaxRounds = 4;
inline constexpr double kDropVarFactor = 16.0;
// Integer-search nodes one epoch may spend on fixing, over all its partial-fixing rounds. A set
// determined well enough to pass the checks is searched in a few hundred nodes, and so are the
// rounds before a subset that fixes; thousands mean a float solution too loose to fix, whose
// subsets do not fix either, and searching on would only make an unsolvable epoch slow. A search
// stopped by the budget never gives a fix.
inline constexpr int kFixEpochNodes = 2000;
// Probability of the chi-square bounds of the fix checks (a correct fix fails one in 1000).
inline constexpr double kFixCheckProb = 0.999;
// Fix and hold (not with ionosphere states, where each epoch fixes from its own float solution):
// validated integers go back into the filter as DD ambiguity measurements of this standard
// deviation (cycles); the hold is released (see kReleasePosSigma) after this many epochs in a
// row whose fix failed while it held.
inline constexpr double kHoldSigma = 0.02;
inline constexpr int kHoldRelease = 3;
// While every fixable pair's ambiguities are held and the search that found them passed its
// ratio by kHeldRatioFactor times, an epoch takes the held integers (the float ambiguities
// rounded, each within kHeldMaxOffset cycles) through the checks of a fix without a new integer
// search; the search runs at least every kHeldSearchEvery epochs, and such an epoch reports
// the ratio of the last search.
inline constexpr int kHeldSearchEvery = 10;
inline constexpr double kHeldRatioFactor = 3.0;
inline constexpr double kHeldMaxOffset = 0.25;
// A released hold restarts every ambiguity but keeps the position, with this standard deviation
// added per axis (m): this epoch's phases tie the new ambiguities to it, so the next float goes on
// from the filter's position rather than from the code solution. A smaller value keeps a position
// the doubtful integers may have pulled aside, and the filter is slow to leave it.
inline constexpr double kReleasePosSigma = 3.0;
// Geometry gate of a fix: at least this many distinct satellites in the fixed pairs, and a formal
// 3-D standard deviation of the fixed position (from the fixed phases alone, with the remaining
// ionosphere where it is estimated) of at most kFixMaxSigma metres. Seven satellites give about
// 2 cm, or 3-4 cm with ionosphere states; a rank-deficient geometry gives metres and more.
// Without ionosphere states, while no integers are held and the whole set fails its ratio, the
// wide lanes and then the first band may fix on their own (every pair with all its bands, no
// subsets), at this many times the required ratio: integers that absorbed a large differential
// ionosphere pass the ordinary threshold as often as not.
inline constexpr double kWlFirstRatioFactor = 1.6;
// Without ionosphere states a fix is refused while two bands of the same satellites differ by
// more than this many standard deviations once their integers are taken out.
inline constexpr double kGfSigmas = 4.0;
inline constexpr int kFixMinSats = 5;
inline constexpr double kFixMaxSigma = 0.05;
// Code multipath is correlated over tens of seconds, not white: successive code epochs within this
// time carry little new information, so a code row's variance is scaled by max(1, this / dt). It
// keeps the float covariance honest on a moving rover without changing the float estimate much.
inline constexpr double kCodeCorrTime = 30.0;  // s
// Time over which the code misfit of the float covariance (see PPKEngine) is averaged.
inline constexpr double kCodeMisfitTime = 300.0;  // s
// Error of a base epoch interpolated between real ones: between-satellite phase error of about
// 2.5 mm plus 1 mm per second from the nearest real base epoch (standard deviation, m): a GPS-only
// rover against a 30 s base showed 10-15 cm fixes mid-interval with 0.4 mm per second.
inline constexpr double kInterpSigma0 = 0.0025;
inline constexpr double kInterpSigmaRate = 0.001;
// Chi-square quantile for `dof` degrees of freedom at kFixCheckProb (Wilson-Hilferty).
double _chi2_bound(int dof);

// Slant factor of the ionosphere (thin shell at 350 km) at elevation `el` (rad).
double _iono_slant(double el);
// Ionospheric delay on a wavelength `lam` (m) per metre of delay at 1575.42 MHz.
double _iono_coef(double lam);

// Errors a fixed solution keeps that its formal covariance leaves out (differential atmosphere,
// multipath, antenna): standard deviations of H + PPM x baseline horizontally (per axis) and
// V + PPM x baseline vertically, in metres, the form receiver makers quote for their accuracy.
inline constexpr double kUnmodelledH = 0.005;
inline constexpr double kUnmodelledV = 0.010;
inline constexpr double kUnmodelledPpm = 1e-6;
// Their covariance in ECEF at position `at`, for a base at `base`.
core::Mat3 _unmodelled_cov(const core::Vec3& at, const core::Vec3& base);
// A float solution keeps far larger ones: its ambiguities absorb the differential ionosphere
// (phase and code diverge by twice the delay) and code multipath that stays for minutes, which
// the filter's white-noise covariance cannot know. Horizontal standard deviation per axis
// H + PPM x baseline, vertical twice that. With ionosphere states the filter carries the
// ionosphere itself and only a small part remains.
inline constexpr double kFloatUnmodelledH = 0.05;
inline constexpr double kFloatUnmodelledPpm = 20e-6;
inline constexpr double kFloatUnmodelledHIono = 0.02;
inline constexpr double kFloatUnmodelledPpmIono = 0.4e-6;
core::Mat3 _float_unmodelled_cov(const core::Vec3& at, const core::Vec3& base,
                                 bool iono_states = false);
// Diagonal East, North, Up standard deviations h, h, v at `at` as an ECEF covariance.
core::Mat3 _enu_cov(const core::Vec3& at, double h, double v);

// Progress of a pass: (fraction in [0, 1], counts so far, the epoch just solved or null);
// answers true to go on, false to stop after this epoch.
using EngineProgress = std::function<bool(double, const StatusCounts&, const SolutionEpoch*)>;

// Base epoch for a rover time: a pointer to a stored epoch, to `scratch` (filled with a synthetic
// epoch), or null when none applies.
using BaseLookup =
    std::function<const rinex::EpochObs*(const core::GPSTime&, rinex::EpochObs& scratch)>;

// The rover epochs of one pass, one at a time in the pass's order: each call gives the next
// epoch (valid until the next call), nullptr when the pass has none left.
using EpochFeed = std::function<const rinex::EpochObs*()>;
// The feed of the forward pass (argument false) or of the backward pass (true: the same epochs
// reversed); called on the thread that runs the pass.
using FeedMaker = std::function<EpochFeed(bool backward)>;

// Seconds spent in the parts of the epoch step, summed over an engine's life (for benchmarks).
struct EngineProfile {
  double spp = 0.0;      // code solution
  double collect = 0.0;  // observations, satellite states, ambiguity bookkeeping, DD rows
  double update = 0.0;   // Kalman update
  double fix = 0.0;      // partial ambiguity fixing (LAMBDA)
  EngineProfile& operator+=(const EngineProfile& o) {
    spp += o.spp;
    collect += o.collect;
    update += o.update;
    fix += o.fix;
    return *this;
  }
};

struct SharedSpp;

class PPKEngine {
 public:
  // `nav` and `antex` must outlive the engine. `glonass_channels` defaults to the navigation
  // data's channel map.
  PPKEngine(const rinex::NavData& nav, const core::Vec3& base_position,
            const EngineConfig& config = {},
            std::optional<GlonassChannelMap> glonass_channels = std::nullopt,
            const rinex::AntexTable* antex = nullptr, std::string rover_antenna = {},
            std::string base_antenna = {});

  // One filter step; `base` null when there is no base epoch. `base_age` is the time (s) from an
  // interpolated base epoch to the nearest real one (0 for a real epoch). `spp`, when given, is
  // the rover epoch's code solution already at hand (the two passes share one per epoch); else it
  // is solved here from the current position estimate. Adds one to the returned status's count.
  SolutionEpoch process_pair(const rinex::EpochObs& rover, const rinex::EpochObs* base,
                             double base_age = 0.0, const SppSolution* spp = nullptr);

  const StatusCounts& counts() const { return counts_; }
  const EngineProfile& profile() const { return profile_; }
  // The profile of the backward engine of the last forward/backward run.
  const EngineProfile& last_backward_profile() const { return back_profile_; }
  const EngineConfig& config() const { return config_; }

  // ---- forward/backward run (module-internal: other modules use solve_track, ppk/track.h) -----

  // Runs process_pair over `rover` (in reverse order when `reverse`), with the base from
  // `lookup`. Progress after every epoch with min(done / total, 1); a false answer stops the pass
  // and the solutions so far are returned (in processing order).
  std::vector<SolutionEpoch> _run_epochs(std::span<const rinex::EpochObs> rover,
                                         const BaseLookup& lookup,
                                         std::optional<std::size_t> total_epochs,
                                         const EngineProgress& progress, bool reverse = false);

  // Forward pass on this engine, backward pass on a fresh engine with the same inputs; both
  // lists in forward time order. `base` must be sorted by time.
  std::pair<std::vector<SolutionEpoch>, std::vector<SolutionEpoch>>
  _run_forward_backward_sequential(std::span<const rinex::EpochObs> rover,
                                   std::span<const rinex::EpochObs> base, double base_interval,
                                   std::optional<std::size_t> total_epochs = std::nullopt,
                                   const EngineProgress& progress = {});

  // The same two passes at once: the backward one on a thread of its own (it needs nothing from
  // the forward one), the forward one on the caller's. `progress` is called on the caller's
  // thread only, with the mean of both passes' fractions and the forward pass's counts; a stop
  // answered there stops both. With a `fix_audit` (shared by both passes) they run in turn.
  // Results equal `_run_forward_backward_sequential`'s.
  std::pair<std::vector<SolutionEpoch>, std::vector<SolutionEpoch>> _run_forward_backward(
      std::span<const rinex::EpochObs> rover, std::span<const rinex::EpochObs> base,
      double base_interval, std::optional<std::size_t> total_epochs = std::nullopt,
      const EngineProgress& progress = {});
  std::pair<std::vector<SolutionEpoch>, std::vector<SolutionEpoch>>
  _run_forward_backward_sequential(const FeedMaker& feeds, std::size_t count,
                                   std::span<const rinex::EpochObs> base, double base_interval,
                                   std::optional<std::size_t> total_epochs = std::nullopt,
                                   const EngineProgress& progress = {});
  // The same over `count` rover epochs that the feeds hand out, so that a recording need not be
  // held in memory (the forward pass's progress reports count epochs of each pass).
  std::pair<std::vector<SolutionEpoch>, std::vector<SolutionEpoch>> _run_forward_backward(
      const FeedMaker& feeds, std::size_t count, std::span<const rinex::EpochObs> base,
      double base_interval, std::optional<std::size_t> total_epochs = std::nullopt,
      const EngineProgress& progress = {});
  // One pass over the epochs a feed hands out (at most `count` are reported as the whole). With
  // `spp`, the code solutions come from (or go into) the store both passes share; `backward`
  // says which end the feed starts from.
  std::vector<SolutionEpoch> _run_epochs(const EpochFeed& feed, std::size_t count,
                                         const BaseLookup& lookup,
                                         std::optional<std::size_t> total_epochs,
                                         const EngineProgress& progress, SharedSpp* spp = nullptr,
                                         bool backward = false);

  // The base epoch for rover time t from the epoch at or before it and the first after it: a
  // match within `tolerance`, else an interpolated epoch (written to `scratch`) when the bracket
  // is no longer than `max_bridge`, else null.
  const rinex::EpochObs* _match_or_interpolate_base(const core::GPSTime& t,
                                                    const rinex::EpochObs* prev,
                                                    const rinex::EpochObs* next, double tolerance,
                                                    double max_bridge,
                                                    rinex::EpochObs& scratch) const;

  // ---- state inspection (tests and diagnostics) -----------------------------------------------
  int state_size() const { return n_; }
  core::Vec3 position_estimate() const { return core::Vec3(x_[0], x_[1], x_[2]); }
  double state_value(int i) const { return x_[static_cast<std::size_t>(i)]; }
  double state_variance(int i) const { return P_[static_cast<std::size_t>(i) * (n_ + 1)]; }
  // The ambiguity bookkeeping of (satellite, band digit), null when there is none.
  const AmbState* ambiguity(rinex::SatId sat, char band) const;
  std::span<const double> ratio_history() const { return {ratio_hist_.data(), ratio_hist_.size()}; }
  // The required LAMBDA ratio under the dynamic rule, from the current history.
  double _required_ratio() const;
  // Appends a ratio to the history (the last 25 are kept).
  void _push_ratio(double r);
  // The checks of the last candidate fix (accepted or not) of the last epoch that had one.
  const FixCheck& last_fix_check() const { return last_check_; }
  // Whether validated integers are currently held in the filter.
  bool holding() const { return holding_; }
  // Whether the ionosphere states are in use (the baseline is beyond `iono_baseline`).
  bool iono_active() const { return iono_on_; }
  // The ionosphere bookkeeping of a satellite, null when it has no state.
  const AmbState* ionosphere(rinex::SatId sat) const;
  // Called with every accepted fix's pairs (audits and tools; copied to the backward engine).
  FixAudit fix_audit;

 private:
  void _collect(const rinex::EpochObs& rover, const rinex::EpochObs& base);
  void _init_position(const core::Vec3& spp);
  void _predict_position(double dt, const core::Vec3& spp);
  int _add_state(double value, double variance);
  void _remove_states(const std::vector<int>& indices);
  int _amb_find(std::uint64_t key) const;
  SolutionEpoch _single(const rinex::EpochObs& rover, const SppSolution& spp);
  // Place in `fix` (indices of pairs_) of the pair to drop next: the lowest satellite, then the
  // most recently (re)acquired ambiguity.
  std::size_t _next_to_drop(std::span<const int> fix) const;
  // The position from the fixed DD phases of the pairs `fix` (indices of pairs_) with integers
  // `b_int`, by weighted least squares from `start`, and its check; `lin` is the point the
  // observations were linearised at. `cov` receives the formal covariance of the position.
  // With ionosphere states, `ion` (metres per fixed pair, the ionosphere in its DD phase) is
  // taken out of the phases and `ion_cov` (k x k, column-major) added to their covariance.
  FixCheck _fixed_position(std::span<const int> fix, std::span<const double> b_int,
                           const core::Vec3& start, const core::Vec3& lin, core::Vec3& pos,
                           core::Mat3& cov, std::span<const double> ion = {},
                           std::span<const double> ion_cov = {});
  // The ionosphere of the fixed pairs given their integers: the float states conditioned on
  // them, as `ion` and `ion_cov` of _fixed_position, and the integer distance
  // (b - a)^T Qb^-1 (b - a). False when Qb is not positive definite.
  bool _conditional_iono(std::span<const int> fix, std::span<const double> b_float,
                         std::span<const double> b_int, const Eigen::MatrixXd& Qb, double& dist);
  // Wide-lane-first resolution of the pairs `fix` with float DD ambiguities b (covariance Qb):
  // the differences between each pair and the same satellites' pair on their first band are
  // fixed first (ratio test against `required`), then the first-band ambiguities conditioned on
  // them. Returns the ratio of the stage it stopped at (the first band's when both passed, with
  // the integers of every pair in cascade_int_); absent when either search could not run.
  std::optional<double> _cascade_resolve(std::span<const int> fix,
                                         const Eigen::Ref<const Eigen::VectorXd>& b,
                                         const Eigen::Ref<const Eigen::MatrixXd>& Qb,
                                         double required, int nodes, double required_first = 0.0);
  // Whether `fix` holds pairs on more than one band of the same satellites (sets the cascade
  // bookkeeping).
  bool _cascade_applies(std::span<const int> fix);
  void _cascade_primaries(std::span<const int> fix);
  // The largest difference between the fixed DD phases (integers `b_int` taken out) of two bands
  // of the same satellites among the pairs `fix`, in standard deviations, and in `worst` the
  // place of the later band's pair (-1 when no satellites have two bands). It is the
  // differential ionosphere, or a wrong integer.
  double _band_misfit(std::span<const int> fix, std::span<const double> b_int, int& worst);
  // Adds, moves or drops the ionosphere states for this epoch's baseline `d` (m).
  void _iono_states(const core::GPSTime& t, double d, double dt);
  // Distinct satellites of the pairs `fix` (indices of pairs_).
  int _distinct_satellites(std::span<const int> fix) const;
  // Lets the held integers go without losing the position (see kReleasePosSigma); `lin` is
  // the point this epoch's rows were linearised at.
  void _release_hold(const core::GPSTime& t, const core::Vec3& lin);
  // A new ambiguity state for observation `o` at time t.
  void _new_ambiguity(const SatBandObs& o, const core::GPSTime& t);
  // Updates code_misfit_ from this epoch's post-fit code residuals (x_prior_ holds the state
  // before the update; dt the time since the last epoch).
  void _code_misfit(double dt);
  // The Kalman update with rows_; false when the innovation covariance is not positive definite.
  bool _update();
  // The two steps of _update: rows that touch only the position and ionosphere columns (code),
  // and any rows (phase); `which` are indices into the epoch's rows.
  bool _update_code_rows(const std::vector<int>& which);
  bool _update_rows(const std::vector<int>& which);
  // Feeds the integers `b_int` of the pairs `fix` back into the filter and marks their
  // ambiguities held.
  void _hold(std::span<const int> fix, std::span<const double> b_int);
  // The checks of a candidate fix: integers `b_int` of the pairs `fix` (float covariance Qb, used
  // with ionosphere states), the fixed position and its covariance into `fixed` and `fixed_cov`,
  // and last_check_. Accept, stop (the epoch stays float), or drop the pair at `drop` and retry.
  enum class FixVerdict { accept, stop, drop };
  FixVerdict _check_fix(std::span<const int> fix, std::span<const double> b_int,
                        const Eigen::Ref<const Eigen::MatrixXd>& Qb, const core::Vec3& float_pos,
                        const core::Vec3& xpos, core::Vec3& fixed, core::Mat3& fixed_cov,
                        std::size_t& drop);
  // Whether the held integers can stand for a search this epoch (see kHeldSearchEvery) at the
  // `required` ratio: then they are in held_int_, one per pair of `fix`.
  bool _held_integers(std::span<const int> fix, double required);
  // Hands the accepted fix to fix_audit.
  void _audit(const core::GPSTime& t, std::span<const int> fix,
              std::span<const double> b_int) const;
  SolutionEpoch _finish(SolutionEpoch s);

  // ---- the stages of process_pair, in its order ----
  // The time since the last filtered epoch (s), whether the filter starts afresh, and the time of
  // the last filtered epoch before this one.
  struct EpochStep {
    double dt = 0.0;
    bool fresh = true;
    std::optional<core::GPSTime> prev_time;
  };
  // The outcome of fixing: the reported position and covariance (ECEF), the float ones, the
  // status, the ratio and the number of fixed pairs.
  struct EpochFix {
    core::Vec3 pos = core::Vec3::Zero();
    core::Mat3 cov = core::Mat3::Zero();
    core::Vec3 float_pos = core::Vec3::Zero();
    core::Mat3 float_cov = core::Mat3::Zero();
    SolutionStatus status = FLOAT;
    double ratio = 0.0;
    int nfixed = 0;
  };
  // The rover's code solution, from the current position estimate when there is one.
  SppSolution _code_solution(const rinex::EpochObs& rover) const;
  // The epoch without a valid code solution.
  SolutionEpoch _none(const rinex::EpochObs& rover);
  // Elapsed time, restart after a long gap (every ambiguity dropped), position start or
  // prediction; this epoch becomes the last filtered one.
  EpochStep _advance(const core::GPSTime& t, const core::Vec3& spp_position);
  // Ambiguity process noise for dt, and ambiguities unseen for longer than max_state_age dropped.
  void _age_ambiguities(const core::GPSTime& t, double dt);
  // Slips drop their ambiguities, then every observation without one gets a new state.
  void _track_ambiguities(const core::GPSTime& t, const std::optional<core::GPSTime>& prev_time);
  // Linearises the observations at the current position estimate, which it returns.
  core::Vec3 _linearise();
  // The double-difference rows and pairs of the epoch (rows_, pairs_).
  void _double_differences(bool fresh, double dt, double base_age);
  // The Kalman update with rows_; false when the innovation covariance is not positive definite.
  bool _measurement_update(double dt);
  // Distinct satellites in the DD pairs.
  int _dd_satellites() const;
  // Partial ambiguity fixing of the epoch, the ratio history and the release of a failing hold;
  // `xpos` is the point the rows were linearised at.
  EpochFix _fix_ambiguities(const rinex::EpochObs& rover, const core::Vec3& xpos);
  // The returned epoch (counted).
  SolutionEpoch _epoch(const rinex::EpochObs& rover, const SppSolution& spp, int nsats,
                       const EpochFix& f);

  const rinex::NavData* nav_;
  core::Vec3 base_pos_;
  double base_height_ = 0.0;
  EngineConfig config_;
  GlonassChannelMap fcn_;
  const rinex::AntexTable* antex_ = nullptr;
  std::string rover_antenna_, base_antenna_;
  const rinex::AntennaCal* rover_cal_ = nullptr;
  const rinex::AntennaCal* base_cal_ = nullptr;

  int n_ = 0;              // state size
  std::vector<double> x_;  // size n_
  std::vector<double> P_;  // n_ x n_, column-major
  std::vector<std::pair<std::uint64_t, AmbState>> amb_;
  std::optional<core::GPSTime> last_time_;
  // Epoch of the last restart of the position or of every ambiguity (since_reset of the epochs).
  std::optional<core::GPSTime> reset_time_;
  StatusCounts counts_;
  EngineProfile profile_, back_profile_;
  std::vector<double> ratio_hist_;  // last 25, oldest first
  FixCheck last_check_;
  bool holding_ = false;
  int hold_fails_ = 0;
  int held_skips_ = 0;       // epochs fixed on held integers since the last search
  double held_ratio_ = 0.0;  // ratio of the search whose integers are held
  bool iono_on_ = false;
  // Mean squared post-fit code residual in units of the code noise, smoothed over
  // kCodeMisfitTime: with ionosphere states the code separates ionosphere from ambiguity, and
  // code errors larger than its noise reach the float position, which the reported float
  // covariance then carries (times this factor, never less than once).
  double code_misfit_ = 1.0;
  bool code_misfit_seen_ = false;
  std::vector<double> x_prior_;
  mutable double last_base_age_ = 0.0;  // set by _match_or_interpolate_base for _run_epochs

  // Working storage kept across epochs.
  struct FixCandidate {
    std::size_t rover_index = 0;
    const rinex::SatObs* base_sat = nullptr;
    SatState rover_state, base_state;
    double rover_code = 0.0, base_code = 0.0;
  };
  std::vector<FixCandidate> cand_;
  std::vector<SatBandObs> obs_;
  std::vector<DDRow> rows_;
  std::vector<DDPair> pairs_;
  std::vector<int> order_, group_of_, remove_, fix_set_;
  std::vector<double> scratch_P_, PHt_, S_, W_, v_;
  std::vector<double> fix_b_, fix_Q_, fix_var_, chk_r_, chk_R_, chk_A_, chk_RiA_, chk_e_, chk_Ri_,
      chk_Linv_;
  std::vector<int> chk_blocks_;  // end of each diagonal block of the fix check's R
  std::vector<int> cascade_prev_, cascade_rank_;
  std::vector<char> cascade_done_;
  std::vector<double> cascade_int_;
  int cascade_nodes_ = 0;
  bool cascade_complete_ = true;
  std::vector<int> ion_index_;  // ionosphere state of every observation (-1 without)
  std::vector<double> ion_dd_, ion_cov_;
  std::vector<double> held_int_, hold_PT_, hold_S_, hold_v_, hold_W_;
  std::vector<char> held_state_;
  LambdaWorkspace lambda_ws_;
};

}  // namespace corvane::ppk
