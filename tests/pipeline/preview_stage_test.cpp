// The preview stage: switched off, written under a free name, a failure becomes a warning, and a
// stop during the preview cancels; the same when the preview is built on a thread of its own.
#include <gtest/gtest.h>

#include "core/error.h"
#include "pipeline/preview_stage.h"
#include "report/ortho_test_scene.h"
#include "support/test_support.h"

namespace corvane::pipeline {
namespace {

namespace fs = std::filesystem;

// Runs preview_stage on its own, with no solving: the fixture hand-builds a one-flight job and the
// result that a run would have left for it. The stage takes both plus a Progress, and answers with
// the written path or nothing. Failures show up in result_.warnings, while a stop leaves as an
// exception.
class PreviewStage : public ::testing::Test {
 protected:
  void SetUp() override {
    FlightSpec spec;
    spec.name = "F1";
    FlightResult fr;
    fr.name = "F1";
    fr.base_ecef = test::scene_base();
    // Photo k and event k share one position and one index, so the lists must grow together; k = 1
    // puts both at 40.0, 0, 100.
    for (int k = 0; k < 2; ++k) {
      const fs::path p = dir_ / ("DJI_000" + std::to_string(k) + ".JPG");
      test::write_file(p, test::nadir_photo(40.0 * k, 0, 100, 120, 80, 100));
      spec.photos.push_back(p);
      fr.events.push_back(test::scene_event(40.0 * k, 0, 100, k, 100.0 + k));
    }
    job_.flights = {spec};
    job_.output_dir = dir_ / "out";
    job_.hardware.io_workers = 2;
    result_.flights = {fr};
  }
  test::TempDir dir_;
  MultiJob job_;
  MultiResult result_;
  // Left empty: no callback exists to ask for a stop.
  ProgressFn keep_going_;
};

TEST_F(PreviewStage, WrittenUnderAFreeNameOrNotAtAllWhenSwitchedOff) {
  Progress progress(keep_going_);
  const auto first = preview_stage(job_, result_, progress);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, job_.output_dir / "Corvane_Orto_Onizleme.jpg");
  EXPECT_EQ(preview_stage(job_, result_, progress),
            job_.output_dir / "Corvane_Orto_Onizleme_2.jpg");
  EXPECT_TRUE(result_.warnings.empty());
  job_.ortho_preview = false;
  EXPECT_FALSE(preview_stage(job_, result_, progress));
  // _3 would be the next free name, so its absence shows nothing was written.
  EXPECT_FALSE(fs::exists(job_.output_dir / "Corvane_Orto_Onizleme_3.jpg"));
}

TEST_F(PreviewStage, AFailureIsAWarningAndNoPreview) {
  test::write_file(dir_ / "blocked", "a file where the output folder should be");
  // A directory cannot be created beneath a regular file, whatever the permissions.
  job_.output_dir = dir_ / "blocked" / "out";
  Progress progress(keep_going_);
  EXPECT_FALSE(preview_stage(job_, result_, progress));
  ASSERT_EQ(result_.warnings.size(), 1u);
  EXPECT_EQ(result_.warnings[0].rfind("orthomosaic preview not written: ", 0), 0u);
}

TEST_F(PreviewStage, AStopDuringThePreviewCancels) {
  // Updates without a "step" read as "" and continue; only the preview's own answer false.
  const ProgressFn stop = [](double, const nlohmann::json& info) {
    return info.value("step", "") != "preview";
  };
  Progress progress(stop);
  EXPECT_THROW(preview_stage(job_, result_, progress), Cancelled);
  EXPECT_FALSE(fs::exists(job_.output_dir / "Corvane_Orto_Onizleme.jpg"));
}

// The build on its own thread gives what the stage gives, says nothing when never started or
// switched off, and a stop answered while it is awaited cancels.
TEST_F(PreviewStage, BuildOnItsOwnThreadLikeTheStage) {
  Progress progress(keep_going_);
  {
    PreviewBuild build(job_);
    EXPECT_FALSE(build.finish(result_, progress));  // never started
    build.start(_preview_flights(result_, job_));
    EXPECT_TRUE(build.started());
    EXPECT_EQ(build.finish(result_, progress), job_.output_dir / "Corvane_Orto_Onizleme.jpg");
    EXPECT_TRUE(result_.warnings.empty());
  }
  {
    // Left without finish: stopped and waited for when it goes.
    PreviewBuild build(job_);
    build.start(_preview_flights(result_, job_));
  }
  const ProgressFn stop = [](double, const nlohmann::json& info) {
    return info.value("step", "") != "preview";
  };
  Progress stopping(stop);
  PreviewBuild build(job_);
  build.start(_preview_flights(result_, job_));
  EXPECT_THROW(build.finish(result_, stopping), Cancelled);
  job_.ortho_preview = false;
  PreviewBuild off(job_);
  off.start(_preview_flights(result_, job_));
  EXPECT_FALSE(off.started());
  EXPECT_FALSE(off.finish(result_, progress));
}

}  // namespace
}  // namespace corvane::pipeline
