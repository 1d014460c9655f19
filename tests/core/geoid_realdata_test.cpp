/*
 * Loads a real geoid grid from the test data folder and checks that lookups give back stored node
 * values, the average of the four corners at a cell centre, and nothing outside the window.
 */
#include "core/geoid.h"

#include "support/test_support.h"

namespace corvane::core {
namespace {

TEST(GeoidRealData, AnkaraWindowTriplets) {
  CORVANE_REQUIRE_REALDATA(data);
  const auto m = GeoidModel::load(data / "geoid" / "tg20_ankara_window.csv");
  ASSERT_EQ(m.lats().size(), 13u);
  ASSERT_EQ(m.lons().size(), 13u);
  EXPECT_GT(m.lats().front(), 39.0);  // latitude-first triplets
  EXPECT_LT(m.lats().back(), 41.0);
  EXPECT_GT(m.lons().front(), 32.0);
  // First data row of the file: 40.633333, 32.450000, 37.5600.
  EXPECT_NEAR(*m.undulation(40.633333, 32.45), 37.56, 1e-9);
  // Strides of 3 and 4 sample 12 of the 144 cells; stopping one short of each axis keeps i + 1 and
  // j + 1 inside the grid.
  for (std::size_t i = 0; i + 1 < m.lats().size(); i += 3)
    for (std::size_t j = 0; j + 1 < m.lons().size(); j += 4) {
      EXPECT_NEAR(*m.undulation(m.lats()[i], m.lons()[j]), m.grid()(i, j), 1e-9);
      const double mean =
          (m.grid()(i, j) + m.grid()(i + 1, j) + m.grid()(i, j + 1) + m.grid()(i + 1, j + 1)) / 4;
      EXPECT_NEAR(
          *m.undulation((m.lats()[i] + m.lats()[i + 1]) / 2, (m.lons()[j] + m.lons()[j + 1]) / 2),
          mean, 1e-9);
    }
  EXPECT_FALSE(m.undulation(39.0, 33.0).has_value());
  EXPECT_FALSE(m.undulation(40.0, 34.0).has_value());
}

}  // namespace
}  // namespace corvane::core
