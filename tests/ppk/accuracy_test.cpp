#include "ppk/accuracy.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane::ppk {
namespace {

// The one definition: fixed or float, with a 3-D sigma of at most 1 m; nothing else.
TEST(SurveyAccuracy, FixedOrFloatWithinOneMetreOnly) {
  struct Case {
    SolutionStatus status;
    double sigma_h, sigma_v;
    bool survey;
  };
  const Case cases[] = {
      {FIXED, 0.01, 0.02, true},
      {FLOAT, 0.6, 0.79, true},  // just under 1 m in 3-D
      {FLOAT, 0.6, 0.81, false},
      {FIXED, 0.0, 1.2, false},  // a fixed status does not excuse its own sigma
      {FLOAT, 19.0, 30.0, false},
      {SINGLE, 0.2, 0.3, false},  // a single-point position never is, whatever it claims
      {NONE, 0.0, 0.0, false},
      {FLOAT, std::nan(""), 0.1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << status_name(c.status) << " " << c.sigma_h << " " << c.sigma_v);
    EXPECT_EQ(at_survey_accuracy(c.status, c.sigma_h, c.sigma_v), c.survey);
    EventSolution e;
    e.status = c.status;
    e.sigma_h = c.sigma_h;
    e.sigma_v = c.sigma_v;
    EXPECT_EQ(at_survey_accuracy(e), c.survey);
    SolutionEpoch s;
    s.status = c.status;
    s.std_enu = core::Vec3(c.sigma_h / std::sqrt(2.0), c.sigma_h / std::sqrt(2.0), c.sigma_v);
    EXPECT_EQ(at_survey_accuracy(s), c.survey);
  }
}

}  // namespace
}  // namespace corvane::ppk
