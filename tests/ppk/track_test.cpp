// The engine's entry: base window, navigation merge and the merged track of a synthetic flight.
#include <gtest/gtest.h>

#include <thread>

#include "core/error.h"
#include "ppk/passes.h"
#include "ppk/track.h"

#include <thread>
#include "rinex/obs_reader.h"
#include "selftest/synthetic.h"
#include "support/test_support.h"

namespace corvane::ppk {
namespace {

TEST(Track, BaseWindowWidensTheRoverSpanByTheLongestBridge) {
  const core::GPSTime a(2320, 1000.0), b(2320, 2000.0);
  EXPECT_EQ(base_window(a, b, 1.0), std::make_pair(a.add_seconds(-60), b.add_seconds(60)));
  EXPECT_EQ(base_window(a, b, 45.0), std::make_pair(a.add_seconds(-90), b.add_seconds(90)));
}

TEST(Track, SolvesASyntheticFlightAsTheTwoPassesMergedEpochByEpoch) {
  test::TempDir d;
  const auto sc = selftest::generate(d / "flight");
  const rinex::NavData nav = rinex::read_nav(sc.folder / "BRDC.nav");
  std::vector<rinex::EpochObs> rover;
  {
    rinex::ObsReader r(sc.folder / "ROVER.obs");
    rinex::EpochObs e;
    while (r.next(e)) rover.push_back(e);
  }
  EngineConfig config;
  config.systems = "G";
  rinex::ObsReader base_reader(sc.folder / "BASE.obs");
  const rinex::NavData empty;
  TrackInputs in;
  in.rover = rover;
  in.base = &base_reader;
  in.nav = &nav;
  in.own_nav = &empty;  // no satellite: the pool alone is used
  in.base_position = sc.base_pos;
  // The two passes run at once; progress comes on this thread, rising, once per forward epoch
  // (and while the backward pass finishes).
  int reports = 0;
  double last = 0.0;
  const auto caller = std::this_thread::get_id();
  const Track track = solve_track(in, config, [&](double f, const StatusCounts&, const auto*) {
    EXPECT_LE(f, 1.0);
    EXPECT_GE(f, last);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    last = f;
    ++reports;
    return true;
  });
  ASSERT_EQ(track.solutions.size(), rover.size());
  EXPECT_GE(reports, static_cast<int>(rover.size()));
  EXPECT_EQ(track.counts.total(), static_cast<int>(rover.size()));
  EXPECT_GT(track.counts[FIXED], 0.9 * static_cast<double>(rover.size()));

  // The same as running the two passes by hand over the whole base file and merging them.
  std::vector<rinex::EpochObs> base;
  {
    rinex::ObsReader r(sc.folder / "BASE.obs");
    rinex::EpochObs e;
    while (r.next(e)) base.push_back(e);
  }
  PPKEngine eng(nav, sc.base_pos, config);
  auto [fwd, bwd] = eng._run_forward_backward_sequential(
      rover, base, base_reader.header().interval.value_or(1.0));
  const auto merged = _merge_passes(fwd, bwd, sc.base_pos);
  ASSERT_EQ(merged.size(), rover.size());
  for (std::size_t k = 0; k < rover.size(); ++k) {
    const SolutionEpoch& m = merged[k];
    EXPECT_EQ(track.solutions[k].status, m.status) << k;
    EXPECT_EQ(track.solutions[k].position, m.position) << k;
  }

  // And the same with the rover walked from its file (never held) and the base already read:
  // the base window is then a part of the read epochs.
  const rinex::ObsEpochIndex index(sc.folder / "ROVER.obs", 0);
  ASSERT_FALSE(index.holds_epochs());
  TrackInputs walked = in;
  walked.rover = {};
  walked.rover_index = &index;
  walked.base = nullptr;
  walked.base_header = &base_reader.header();
  walked.base_epochs = base;
  const Track from_file = solve_track(walked, config);
  ASSERT_EQ(from_file.solutions.size(), rover.size());
  for (std::size_t k = 0; k < rover.size(); ++k) {
    EXPECT_EQ(from_file.solutions[k].status, track.solutions[k].status) << k;
    EXPECT_EQ(from_file.solutions[k].position, track.solutions[k].position) << k;
  }
}

// A stop asked for from the progress callback (as a cancel or a termination signal does) is heard
// at the very next epoch, not at the end of a pass.
TEST(Track, AStopFromTheProgressEndsTheSolveAtOnce) {
  test::TempDir d;
  const auto sc = selftest::generate(d / "flight");
  const rinex::NavData nav = rinex::read_nav(sc.folder / "BRDC.nav");
  std::vector<rinex::EpochObs> rover;
  {
    rinex::ObsReader r(sc.folder / "ROVER.obs");
    rinex::EpochObs e;
    while (r.next(e)) rover.push_back(e);
  }
  ASSERT_GT(rover.size(), 100u);
  EngineConfig config;
  config.systems = "G";
  rinex::ObsReader base_reader(sc.folder / "BASE.obs");
  const rinex::NavData empty;
  TrackInputs in;
  in.rover = rover;
  in.base = &base_reader;
  in.nav = &nav;
  in.own_nav = &empty;
  in.base_position = sc.base_pos;
  int solved = 0;
  EXPECT_THROW(solve_track(in, config,
                           [&](double, const StatusCounts&, const SolutionEpoch* s) {
                             solved += s != nullptr;
                             if (solved == 20) throw corvane::Cancelled();
                             return true;
                           }),
               corvane::Cancelled);
  EXPECT_EQ(solved, 20);  // forward epochs; the backward pass, on its own thread, stops with it
}

}  // namespace
}  // namespace corvane::ppk
