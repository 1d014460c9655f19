// The time stamps of real receivers fit the satellites as written (no file of the shared recordings
// may be refused), and a real base with its stamps moved by a second or by the leap seconds is
// caught with the right offset.
#include <gtest/gtest.h>

#include <vector>

#include "ppk/time_fit.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "support/test_support.h"

namespace corvane::ppk {
namespace {

namespace fs = std::filesystem;

// Returns at most 12 epochs, each at least `spacing` seconds after the one before, so 10 s spacing
// over an unbroken recording spans 110 s. A file that ends early gives fewer, which is why the
// first test below asks for at least 10.
std::vector<rinex::EpochObs> some_epochs(const fs::path& obs, double spacing) {
  rinex::ObsReader reader(obs);
  std::vector<rinex::EpochObs> out;
  rinex::EpochObs e;
  // The size is tested before reading, so the file is not read past the twelfth epoch kept. Epochs
  // without satellites are passed over and cannot become the start of a spacing; 1e-6 absorbs
  // rounding in the time difference.
  while (out.size() < 12 && reader.next(e))
    if (!e.sats.empty() && (out.empty() || e.time - out.back().time >= spacing - 1e-6))
      out.push_back(e);
  return out;
}

TEST(TimeFitRealData, EveryRecordingFitsAsWritten) {
  CORVANE_REQUIRE_REALDATA(data);
  struct File {
    const char* obs;
    const char* nav;
    double spacing;
  };
  const File files[] = {
      {"static_short_baseline/base.obs", "static_short_baseline/base.nav", 10.0},
      {"static_short_baseline/rover.obs", "static_short_baseline/base.nav", 10.0},
      {"moving_5km/base.obs", "moving_5km/nav.rnx", 10.0},
      {"moving_5km/rover.obs", "moving_5km/nav.rnx", 10.0},
      {"medium_baseline/30400920.05o", "medium_baseline/30400920.05n", 30.0},
      {"medium_baseline/07590920.05o", "medium_baseline/07590920.05n", 30.0},
      {"long_baseline_51km/GARR0770.10o", "long_baseline_51km/brdc0770.10n", 30.0},
      {"long_baseline_51km/MATA0770.10o", "long_baseline_51km/brdc0770.10n", 30.0},
  };
  for (const auto& f : files) {
    const auto nav = rinex::read_nav_files({data / f.nav});
    const auto epochs = some_epochs(data / f.obs, f.spacing);
    ASSERT_GE(epochs.size(), 10u) << f.obs;
    const auto fit = fit_time_offset(epochs, nav, "GREC");
    ASSERT_TRUE(fit.has_value()) << f.obs;
    EXPECT_TRUE(fit->stamps_fit) << f.obs << ": " << fit->offset_s << " s";
    EXPECT_LT(fit->sigma_at_stamps, TIME_FIT_GOOD_SIGMA_M) << f.obs;
  }
}

TEST(TimeFitRealData, MovedStampsOfARealBaseAreFound) {
  CORVANE_REQUIRE_REALDATA(data);
  const auto nav = rinex::read_nav_files({data / "static_short_baseline/base.nav"});
  const auto epochs = some_epochs(data / "static_short_baseline/base.obs", 10.0);
  for (const double error : {-1.0, 18.0}) {
    // A fresh copy for each error, so that the two shifts do not add up.
    auto moved = epochs;
    for (auto& e : moved) e.time = e.time.add_seconds(error);
    const auto fit = fit_time_offset(moved, nav, "GREC");
    ASSERT_TRUE(fit.has_value()) << error;
    EXPECT_FALSE(fit->stamps_fit) << error;
    // Only the stamps move and the observations stay, so the offset found is the correction:
    // stamps 18 s late need -18 s, and stamps 1 s early need +1 s.
    EXPECT_NEAR(fit->offset_s, -error, 0.051) << error;
  }
}

}  // namespace
}  // namespace corvane::ppk
