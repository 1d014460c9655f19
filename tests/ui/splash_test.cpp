// The splash's phases from the clock alone, and its close rules (a click closes it once).
#include "ui/splash.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "qt_app.h"

// The system's font library keeps a cache it never frees; the leak checker of the sanitizer
// build is told so (one definition for the whole desktop test binary).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n";
}

namespace corvane::ui {
namespace {

TEST(Splash, PhasesFollowTheClock) {
  // Not waiting: brand until 1300 ms, scene until 4200 ms, faded out and done at 4460 ms.
  qint64 start = -1;
  EXPECT_EQ(splash_phase(1299, true, start).brand, 1.0);
  EXPECT_EQ(start, -1);
  SplashPhase ph = splash_phase(1300, true, start);
  EXPECT_EQ(start, 1300);
  EXPECT_DOUBLE_EQ(ph.tu, 0.0);
  ph = splash_phase(1300 + 380, true, start);
  EXPECT_DOUBLE_EQ(ph.brand, 0.0);
  EXPECT_DOUBLE_EQ(ph.scene, 1.0);
  EXPECT_DOUBLE_EQ(splash_phase(1300 + 2900 + 130, true, start).scene, 0.5);
  EXPECT_FALSE(splash_phase(4459, true, start).done);
  EXPECT_TRUE(splash_phase(4460, true, start).done);

  // Waiting, ready at 200 ms: the scene still starts at 1300 ms.
  start = -1;
  splash_phase(200, true, start);
  EXPECT_EQ(start, -1);
  splash_phase(1300, true, start);
  EXPECT_EQ(start, 1300);

  // Waiting, never ready: the scene starts at the 40 s safety limit and runs until ready.
  start = -1;
  EXPECT_EQ(splash_phase(39999, false, start).scene, 0.0);
  splash_phase(40000, false, start);
  EXPECT_EQ(start, 40000);
  EXPECT_FALSE(splash_phase(90000, false, start).done);
  // Ready long after the scene's time: closes at the next frame without a fade.
  EXPECT_TRUE(splash_phase(90016, true, start).done);
}

TEST(Splash, ClickClosesOnceAndPaintsWithoutAssets) {
  test::qt_app();
  SplashScreen splash(/*waiting=*/true);
  QSignalSpy finished(&splash, &SplashScreen::finished);
  splash.center_on(QRect(0, 0, 1920, 1080));
  EXPECT_EQ(splash.pos(), QPoint(960 - 320, 540 - 220));
  splash.show();
  splash.grab();  // paints the brand phase (missing images are simply not drawn)
  QTest::mouseClick(&splash, Qt::LeftButton);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_TRUE(splash.is_closed());
  EXPECT_FALSE(splash.isVisible());
  // The scene paints from the clock alone: something is drawn in the card, the corner stays clear.
  const QImage scene = splash.scene_at(2000);
  EXPECT_EQ(qAlpha(scene.pixel(0, 0)), 0);
  EXPECT_GT(qAlpha(scene.pixel(320, 300)), 0);
  splash.gec();
  QTest::qWait(50);  // later frame ticks do nothing
  EXPECT_EQ(finished.count(), 1);
}

}  // namespace
}  // namespace corvane::ui
