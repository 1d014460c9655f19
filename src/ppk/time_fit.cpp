#include "ppk/time_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ppk/spp.h"

namespace corvane::ppk {

namespace {

// Epochs solved at each shift of the coarse search: enough to see a fit, few enough to be quick.
constexpr std::size_t kSearchEpochs = 6;
// Satellites an epoch needs to judge a fit: with fewer, almost any shift leaves small residuals.
constexpr int kMinSatellites = 6;
// How much better than the stamps a shift must fit to blame them: a real stamp error of a tenth of
// a second leaves residuals of tens of metres at the stamps, against a metre or two at the shift.
constexpr double kClearlyBetter = 3.0;

struct Score {
  double median = std::numeric_limits<double>::infinity();
  int valid = 0;
};

// Median a-posteriori residual of the epochs solved with their times moved by `shift` seconds; an
// epoch that does not converge counts as an infinite residual.
Score score(std::vector<rinex::EpochObs>& epochs, std::span<const core::GPSTime> stamps,
            double shift, const rinex::NavData& nav, std::string_view systems,
            const std::optional<core::Vec3>& seed) {
  std::vector<double> sigmas;
  Score s;
  for (std::size_t k = 0; k < epochs.size(); ++k) {
    epochs[k].time = stamps[k].add_seconds(shift);
    const auto sol = solve_spp(epochs[k], nav, seed, SPP_DEFAULT_MASK, systems);
    const bool converged = sol.nsats >= kMinSatellites && sol.sigma > 0.0;
    sigmas.push_back(converged ? sol.sigma : std::numeric_limits<double>::infinity());
    if (sol.valid && sol.nsats >= kMinSatellites) ++s.valid;
  }
  if (sigmas.empty()) return s;
  std::sort(sigmas.begin(), sigmas.end());
  s.median = sigmas[sigmas.size() / 2];
  return s;
}

bool fits(const Score& s, std::size_t n) {
  return s.median <= TIME_FIT_GOOD_SIGMA_M && 2 * static_cast<std::size_t>(s.valid) >= n;
}

}  // namespace

std::optional<TimeFit> fit_time_offset(std::span<const rinex::EpochObs> epochs,
                                       const rinex::NavData& nav, std::string_view systems,
                                       const std::optional<core::Vec3>& seed) {
  if (epochs.empty()) return std::nullopt;
  std::vector<rinex::EpochObs> work(epochs.begin(), epochs.end());
  std::vector<core::GPSTime> stamps;
  for (const auto& e : epochs) stamps.push_back(e.time);

  TimeFit fit;
  fit.epochs = static_cast<int>(work.size());
  const Score at_stamps = score(work, stamps, 0.0, nav, systems, seed);
  fit.solved_at_stamps = at_stamps.valid;
  fit.sigma_at_stamps = at_stamps.median;
  fit.sigma_at_offset = at_stamps.median;
  if (fits(at_stamps, work.size())) return fit;

  // The stamps do not fit: search whole seconds, then tenths around the best.
  if (work.size() > kSearchEpochs) {
    // Spread over the epochs given rather than their first few.
    std::vector<rinex::EpochObs> some;
    std::vector<core::GPSTime> some_stamps;
    for (std::size_t k = 0; k < kSearchEpochs; ++k) {
      const std::size_t at = k * (work.size() - 1) / (kSearchEpochs - 1);
      some.push_back(work[at]);
      some_stamps.push_back(stamps[at]);
    }
    work = std::move(some);
    stamps = std::move(some_stamps);
  }
  double best_shift = 0.0;
  const Score at_zero = score(work, stamps, 0.0, nav, systems, seed);
  Score best = at_zero;
  const int reach = static_cast<int>(TIME_FIT_MAX_OFFSET_S);
  for (int k = -reach; k <= reach; ++k) {
    if (k == 0) continue;
    const Score s = score(work, stamps, k, nav, systems, seed);
    if (s.median < best.median) {
      best = s;
      best_shift = k;
    }
  }
  const double whole = best_shift;
  for (int tenth = -9; tenth <= 9; ++tenth) {
    if (tenth == 0) continue;
    const double shift = whole + 0.1 * tenth;
    const Score s = score(work, stamps, shift, nav, systems, seed);
    if (s.median < best.median) {
      best = s;
      best_shift = shift;
    }
  }
  // No shift fits either, or none clearly better than the stamps: the fault is elsewhere
  // (navigation data, too few satellites, noisy code), and the stamps can be neither confirmed
  // nor blamed.
  if (!fits(best, work.size())) return std::nullopt;
  if (best_shift != 0.0 && !(at_zero.median > kClearlyBetter * best.median)) return std::nullopt;
  fit.offset_s = std::round(best_shift * 10.0) / 10.0;
  fit.sigma_at_offset = best.median;
  fit.stamps_fit = std::fabs(fit.offset_s) < 0.05;
  return fit;
}

}  // namespace corvane::ppk
