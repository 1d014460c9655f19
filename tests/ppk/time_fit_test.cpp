// Whether an observation file's time stamps fit the satellites: a synthetic recording with its
// stamps moved by known amounts, and one without navigation for its systems.
#include <gtest/gtest.h>

#include <vector>

#include "ppk/time_fit.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "selftest/synthetic.h"
#include "support/test_support.h"

namespace corvane::ppk {
namespace {

// A dozen epochs of a file, ten seconds apart.
std::vector<rinex::EpochObs> some_epochs(const std::filesystem::path& obs) {
  rinex::ObsReader reader(obs);
  std::vector<rinex::EpochObs> out;
  rinex::EpochObs e;
  while (out.size() < 12 && reader.next(e))
    if (out.empty() || e.time - out.back().time >= 10.0 - 1e-6) out.push_back(e);
  return out;
}

TEST(TimeFit, FindsTheStampErrorOfBaseAndRover) {
  test::TempDir d;
  const auto sc = selftest::generate(d / "f", 150.0);
  const auto nav = rinex::read_nav_files({sc.folder / "BRDC.nav"});
  for (const char* file : {"BASE.obs", "ROVER.obs"}) {
    const auto epochs = some_epochs(sc.folder / file);
    ASSERT_GE(epochs.size(), 10u);
    // Stamps written `error` seconds late: the true time is `error` earlier.
    for (const double error : {0.0, 1.0, -1.0, 18.0, -18.0, 0.5, 2.3, 45.0}) {
      auto moved = epochs;
      for (auto& e : moved) e.time = e.time.add_seconds(error);
      const auto fit = fit_time_offset(moved, nav, "G");
      ASSERT_TRUE(fit.has_value()) << file << " " << error;
      EXPECT_EQ(fit->stamps_fit, error == 0.0) << file << " " << error;
      EXPECT_NEAR(fit->offset_s, -error, 0.051) << file << " " << error;
      EXPECT_LT(fit->sigma_at_offset, TIME_FIT_GOOD_SIGMA_M) << file << " " << error;
      if (error != 0.0) {
        EXPECT_GT(fit->sigma_at_stamps, TIME_FIT_GOOD_SIGMA_M) << file << " " << error;
      }
    }
  }
}

TEST(TimeFit, NothingToSayWithoutSolutions) {
  test::TempDir d;
  const auto sc = selftest::generate(d / "f", 60.0);
  const auto nav = rinex::read_nav_files({sc.folder / "BRDC.nav"});
  const auto epochs = some_epochs(sc.folder / "BASE.obs");
  // No Galileo in the recording, and no epochs at all.
  EXPECT_FALSE(fit_time_offset(epochs, nav, "E").has_value());
  EXPECT_FALSE(fit_time_offset({}, nav, "G").has_value());
  // Stamps beyond the search: neither confirmed nor blamed.
  auto far = epochs;
  for (auto& e : far) e.time = e.time.add_seconds(3600.0);
  const auto fit = fit_time_offset(far, nav, "G");
  EXPECT_FALSE(fit.has_value() && fit->stamps_fit);
}

}  // namespace
}  // namespace corvane::ppk
