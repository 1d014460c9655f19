// The splash shown while the desktop starts: the maker's still image until the main window is
// ready (at least 1.3 s), then the product scene painted from the clock alone (contour lines,
// compass ring, emblem, the name rising letter by letter, tagline, footer, light strip), a fade,
// and `finished`. A click closes it at once. UI thread only.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace corvane::ui {

// The phase at time t (ms since construction). `scene_start` is the scene's start time once it
// has started (negative before); the function starts it when due.
struct SplashPhase {
  double brand = 1.0;  // opacity of the brand image
  double scene = 0.0;  // opacity of the scene
  double tu = 0.0;     // scene time, ms
  bool done = false;
};
SplashPhase splash_phase(qint64 t, bool ready, qint64& scene_start);

class SplashScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 640, HEIGHT = 440;
  static constexpr qint64 BRAND_MS = 1300, CROSS_FADE_MS = 380, SCENE_MS = 2900, EXIT_FADE_MS = 260,
                          SAFETY_MS = 40000;
  static constexpr int FRAME_MS = 16;

  explicit SplashScreen(bool waiting = false);

  // Centres the splash on a screen's geometry.
  void center_on(const QRect& screen);
  // The main window is built: the brand phase may end.
  void hazir();
  // Close now (once): stop the timer, hide, close, emit finished.
  void gec();

  bool is_closed() const { return closed_; }
  // The current phase (for tests and for the paint).
  SplashPhase current_phase();
  // The product scene as it looks `tu` ms after its start, at full opacity.
  QImage scene_at(double tu);

 signals:
  void finished();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void tick();
  void paint_scene(QPainter& p, double tu, double opacity);

  bool waiting_ = false;
  bool ready_ = true;
  bool closed_ = false;
  qint64 scene_start_ = -1;
  QElapsedTimer clock_;
  QTimer frame_timer_;
  QImage brand_;
  QImage logo_;
  QString version_text_;
};

}  // namespace corvane::ui
