/*
 * Shows an animated start window: a brand picture that cross-fades into a drawn scene, which fades
 * out once the program reports that it is ready. Everything follows from elapsed time: a timer
 * calls tick(), splash_phase() turns the clock and the ready flag into opacities, and paintEvent()
 * draws the layers with them. hazir() only sets the flag, while gec() closes the window and emits
 * finished(), either at the end of the animation or on a mouse press. paint_scene() depends on
 * scene time rather than on the previous frame, so scene_at() can render a chosen moment into an
 * image.
 */
#include "ui/splash.h"

#include <algorithm>
#include <cmath>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "core/platform.h"
#include "i18n/translator.h"

namespace corvane::ui {

namespace {

constexpr double kPi = 3.14159265358979323846;
const QColor BG_TOP("#0c1424"), BG_BOTTOM("#070b13"), BORDER("#202b40"), GOLD("#c99747"),
    LIGHT_GOLD("#ecc980"), CYAN("#2fc2e6"), LIGHT_CYAN("#7ae6ff"), DIM("#8794ab"),
    FOOTER("#5d6a82");

double clamp01(double x) {
  return std::clamp(x, 0.0, 1.0);
}
double smooth(double x) {
  x = clamp01(x);
  return x * x * (3 - 2 * x);
}
// Fast at first, slow at the end: halfway through, the value is already 0.875.
double ease_out(double x) {
  x = clamp01(x);
  return 1 - std::pow(1 - x, 3);
}
// Runs from 0 to 1 but overshoots on the way, peaking at about 1.06 near x = 0.62 before it
// settles.
double back(double x) {
  x = clamp01(x);
  return 1 + 2.3 * std::pow(x - 1, 3) + 1.3 * std::pow(x - 1, 2);
}
// Works on a copy, so the shared colour constants keep their own alpha.
QColor alpha(QColor c, double a) {
  c.setAlphaF(static_cast<float>(clamp01(a)));
  return c;
}

// Takes the first installed family in order of preference. If none is installed the last name is
// returned anyway, which leaves the substitution to Qt's font matching.
QString first_family(const QStringList& families) {
  const QStringList have = QFontDatabase::families();
  for (const auto& f : families)
    if (have.contains(f)) return f;
  return families.isEmpty() ? QString() : families.back();
}

}  // namespace

// scene_start is negative until the scene begins and then holds its start time, so the caller must
// keep it between calls. The scene begins once BRAND_MS has passed and the program is ready, or
// without readiness from SAFETY_MS on.
SplashPhase splash_phase(qint64 t, bool ready, qint64& scene_start) {
  SplashPhase ph;
  if (scene_start < 0) {
    if (t >= SplashScreen::BRAND_MS && (ready || t >= SplashScreen::SAFETY_MS))
      scene_start = t;
    else
      return ph;
  }
  ph.tu = static_cast<double>(t - scene_start);
  // The two opacities add up to 1 during the cross-fade; halfway through, both are 0.5.
  ph.brand = 1 - smooth(ph.tu / SplashScreen::CROSS_FADE_MS);
  ph.scene = smooth(ph.tu / SplashScreen::CROSS_FADE_MS);
  // A scene begun by the safety limit stays up until ready turns true. The fade is timed from
  // SCENE_MS, so if ready comes after the whole fade time has passed, the splash is done at once.
  if (ph.tu >= SplashScreen::SCENE_MS && ready) {
    const double e = (ph.tu - SplashScreen::SCENE_MS) / SplashScreen::EXIT_FADE_MS;
    if (e >= 1) {
      ph.brand = ph.scene = 0;
      ph.done = true;
      return ph;
    }
    ph.scene *= 1 - smooth(e);
  }
  return ph;
}

// Without waiting, ready_ is true from the start and the splash runs on timing alone. The clock
// starts here, so the brand time counts from construction and not from the first paint.
SplashScreen::SplashScreen(bool waiting) : QWidget(nullptr), waiting_(waiting), ready_(!waiting) {
  setWindowFlags(Qt::FramelessWindowHint | Qt::SplashScreen | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(WIDTH, HEIGHT);
  const auto assets = core::platform::assets_dir();
  QImage brand(QString::fromStdString((assets / "talvik_logo.png").string()));
  // Scaled once here rather than in each frame. A picture that fails to load leaves brand_ null,
  // and paintEvent() then skips that layer.
  if (!brand.isNull())
    brand_ = brand.scaled(600, 410, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  logo_ = QImage(QString::fromStdString((assets / "icon.png").string()));
  const QString version = QStringLiteral(CORVANE_VERSION);
  version_text_ = version.isEmpty() ? QString() : "v" + version;
  clock_.start();
  connect(&frame_timer_, &QTimer::timeout, this, &SplashScreen::tick);
  frame_timer_.start(FRAME_MS);
}

void SplashScreen::center_on(const QRect& screen) {
  // Adding the screen's own origin makes this work on a second monitor: with x = 1920 and width
  // 1920, the centre lies at 2880.
  move(screen.x() + screen.width() / 2 - WIDTH / 2, screen.y() + screen.height() / 2 - HEIGHT / 2);
}

void SplashScreen::hazir() {
  ready_ = true;
}

void SplashScreen::gec() {
  if (closed_) return;
  // Set before the window is closed and the signal sent, so a click or tick arriving meanwhile
  // returns early and finished() is not emitted twice.
  closed_ = true;
  frame_timer_.stop();
  hide();
  close();
  emit finished();
}

// Not a plain query: the first call that meets the start condition fixes scene_start_, whether it
// comes from tick() or from paintEvent().
SplashPhase SplashScreen::current_phase() {
  return splash_phase(clock_.elapsed(), ready_, scene_start_);
}

QImage SplashScreen::scene_at(double tu) {
  QImage img(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
  // The corners outside the rounded card stay transparent, as they do in the window.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                   QPainter::SmoothPixmapTransform);
  paint_scene(p, tu, 1.0);
  return img;
}

void SplashScreen::tick() {
  if (closed_) return;
  if (current_phase().done)
    gec();
  else
    update();
}

// A click skips the rest, even when the program is not ready yet.
void SplashScreen::mousePressEvent(QMouseEvent*) {
  gec();
}

void SplashScreen::paintEvent(QPaintEvent*) {
  // Computed afresh rather than taken from tick(), so a repaint asked for by the window system
  // also shows the current moment.
  const SplashPhase ph = current_phase();
  QPainter p(this);
  p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                   QPainter::SmoothPixmapTransform);
  if (ph.brand > 0.001 && !brand_.isNull()) {
    p.setOpacity(ph.brand);
    p.drawImage(QPoint((WIDTH - brand_.width()) / 2, (HEIGHT - brand_.height()) / 2), brand_);
  }
  if (ph.scene > 0.001) paint_scene(p, ph.tu, ph.scene);
}

void SplashScreen::paint_scene(QPainter& p, double tu, double opacity) {
  p.save();
  p.setOpacity(opacity);
  const QPointF c(320, 168);

  // 1. Card with its gradient; everything below is clipped to it.
  QPainterPath card;
  // The half-pixel inset puts the one-pixel outline, drawn last along this path, exactly on a
  // pixel row.
  card.addRoundedRect(QRectF(0.5, 0.5, 639, 439), 22, 22);
  p.setClipPath(card);
  QLinearGradient bg(0, 0, 0, 440);
  bg.setColorAt(0, BG_TOP);
  bg.setColorAt(1, BG_BOTTOM);
  p.fillPath(card, bg);

  // 2. Contour lines.
  {
    const double entry = smooth(tu / 1200), phase = tu / 1000;
    for (int i = 0; i < 11; ++i) {
      QPolygonF poly;
      poly.reserve(121);
      const double r0 = 70 + 28 * i;
      // Runs to 120 inclusive: the last angle is a full turn, where the sines repeat, so the
      // polyline closes on its first point. That makes the 121 points reserved above.
      for (int k = 0; k <= 120; ++k) {
        const double a = 2 * kPi * k / 120;
        const double wave = 7 * std::sin(3 * a + 0.55 * phase + 0.7 * i) +
                            5 * std::sin(5 * a - 0.4 * phase + i) +
                            3 * std::sin(2 * a + 0.3 * phase);
        // Outer rings wave more: the factor grows from 0.6 for the first to 1.5 for the last.
        // Their base radii run from 70 to 350, so the largest leave the card and are cut by the
        // clip.
        const double r = r0 + wave * (0.6 + 0.09 * i);
        poly << QPointF(320 + 1.55 * r * std::cos(a), 168 + 1.05 * r * std::sin(a));
      }
      p.setPen(QPen(alpha(LIGHT_CYAN, (0.2 - 0.012 * i) * entry), 1));
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(poly);
    }
  }

  // 3. Glow.
  {
    const double breath = 0.5 + 0.5 * std::sin(tu / 700);
    QRadialGradient g(c, 200);
    g.setColorAt(0, alpha(CYAN, (0.2 + 0.06 * breath) * smooth(tu / 700)));
    g.setColorAt(0.55, alpha(CYAN, 0.05 * smooth(tu / 900)));
    g.setColorAt(1, alpha(CYAN, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c, 200, 200);
  }

  // 4. Compass ring.
  const double ring = smooth((tu - 150) / 700);
  if (ring > 0) {
    constexpr double R = 99;
    p.save();
    p.translate(c);
    // Degrees per millisecond: the ticks turn back 12 degrees a second, while the arcs below turn
    // forward 45, a full turn in 8 seconds.
    p.rotate(-0.012 * tu);
    for (int k = 0; k < 72; ++k) {
      double len = 3, a = 0.24;
      QColor col = DIM;
      double width = 1.0;
      // Ticks stand 5 degrees apart, so every 18th marks a quarter turn and every 6th marks 30
      // degrees. The quarter test must come first, because multiples of 18 are multiples of 6 too.
      if (k % 18 == 0) {
        len = 9;
        col = LIGHT_GOLD;
        a = 0.9;
        width = 1.6;
      } else if (k % 6 == 0) {
        len = 5.5;
        a = 0.5;
      }
      const double ang = k * 5 * kPi / 180;
      p.setPen(QPen(alpha(col, a * ring), width));
      p.drawLine(QPointF((R + 9) * std::cos(ang), (R + 9) * std::sin(ang)),
                 QPointF((R + 9 + len) * std::cos(ang), (R + 9 + len) * std::sin(ang)));
    }
    p.restore();
    p.save();
    p.translate(c);
    p.rotate(0.045 * tu);
    const QRectF box(-R, -R, 2 * R, 2 * R);
    QPen arc(alpha(LIGHT_GOLD, 0.95 * ring), 2.4);
    arc.setCapStyle(Qt::RoundCap);
    p.setPen(arc);
    p.setBrush(Qt::NoBrush);
    // drawArc() counts in sixteenths of a degree. The arcs start at 20 and 200 degrees, so they
    // face each other.
    p.drawArc(box, 20 * 16, 70 * 16);
    arc.setColor(alpha(LIGHT_CYAN, 0.95 * ring));
    p.setPen(arc);
    p.drawArc(box, 200 * 16, 70 * 16);
    p.restore();
    p.setPen(QPen(alpha(DIM, 0.22 * ring), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, R, R);
  }

  // 5. Emblem.
  if (!logo_.isNull()) {
    const double x = tu / 800;
    // The size grows from 0.8 to 1 with a slight overshoot. The pulse is multiplied by smooth(x),
    // so it comes in gradually during the entry.
    const double scale = (0.8 + 0.2 * back(x)) * (1 + 0.008 * std::sin(tu / 650) * smooth(x));
    const double d = 172 * scale;
    p.save();
    // setOpacity() replaces the value instead of multiplying it, so the scene's own opacity has to
    // be included for the exit fade to work.
    p.setOpacity(opacity * smooth(tu / 520));
    p.drawImage(QRectF(c.x() - d / 2, c.y() - d / 2, d, d), logo_);
    p.restore();
  }

  // 6. Product name, letter by letter.
  {
    QFont f(first_family({"Inter", "Segoe UI Variable Display", "Segoe UI"}));
    f.setPixelSize(38);
    f.setWeight(QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    p.setFont(f);
    const QFontMetricsF fm(f);
    const QString name = QStringLiteral("Corvane");
    double total = 0;
    // Uses the same width per letter as the drawing loop below, which is what centres the name.
    for (const QChar ch : name) total += fm.horizontalAdvance(ch) + 1.2;
    double x = (WIDTH - total) / 2;
    for (int i = 0; i < name.size(); ++i) {
      // Each letter starts 70 ms after the one before and takes 420 ms: the third starts at 660
      // and is complete at 1080. Meanwhile it rises 14 pixels to its baseline.
      const double o = ease_out((tu - (520 + 70 * i)) / 420);
      const double w = fm.horizontalAdvance(name[i]) + 1.2;
      if (o > 0) {
        const double base = 318 + (1 - o) * 14;
        QLinearGradient g(0, base - 40, 0, base);
        g.setColorAt(0, i < 3 ? LIGHT_GOLD : LIGHT_CYAN);
        g.setColorAt(1, i < 3 ? GOLD : CYAN);
        QPainterPath path;
        path.addText(QPointF(x, base), f, QString(name[i]));
        p.save();
        p.setOpacity(opacity * o);
        p.fillPath(path, g);
        p.restore();
      }
      // Advances for letters not yet visible too, so each one appears in its final column.
      x += w;
    }
  }

  // 7. Tagline.
  const double ta = smooth((tu - 1150) / 600);
  if (ta > 0) {
    QFont f(first_family({"Inter", "Segoe UI Variable Display", "Segoe UI"}));
    f.setPixelSize(12);
    f.setWeight(QFont::Medium);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 3.4);
    p.setFont(f);
    p.setPen(alpha(DIM, ta));
    // The splash shows before any window: the language is the stored one the start sequence
    // gave the default translator.
    p.drawText(QRectF(0, 336, WIDTH, 20), Qt::AlignCenter,
               QString::fromStdString(i18n::tr("panel.splash_tagline")));
  }

  // 8. Footer.
  const double tk = smooth((tu - 1400) / 600);
  if (tk > 0) {
    QFont f(first_family({"Inter", "Segoe UI Variable Display", "Segoe UI"}));
    f.setPixelSize(11);
    f.setWeight(QFont::Normal);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    p.setFont(f);
    p.setPen(alpha(FOOTER, tk));
    p.drawText(QRectF(26, 400, 240, 18), Qt::AlignLeft | Qt::AlignVCenter, "Talvik");
    // The box ends at 614, leaving the same 26-pixel margin on the right as the other text has on
    // the left.
    p.drawText(QRectF(374, 400, 240, 18), Qt::AlignRight | Qt::AlignVCenter, version_text_);
  }

  // 9. Light strip.
  {
    const double entry = smooth((tu - 900) / 500);
    const QRectF strip(0, 440 - 4 - 0.5, WIDTH, 4);
    p.setPen(Qt::NoPen);
    QColor white(255, 255, 255, std::clamp(static_cast<int>(22 * entry), 0, 255));
    p.fillRect(strip, white);
    const double phase = std::fmod(tu, 1500.0) / 1500;
    // The light is 190 wide and travels from -190 to 640, so it starts and ends outside the strip
    // and the jump back every 1.5 seconds is not seen. Beyond its ends the gradient stays
    // transparent, so the whole strip can be filled.
    const double left = -190 + 830 * smooth(phase);
    QLinearGradient g(left, 0, left + 190, 0);
    g.setColorAt(0, alpha(CYAN, 0));
    g.setColorAt(0.6, alpha(LIGHT_CYAN, 0.95 * entry));
    g.setColorAt(1, alpha(CYAN, 0));
    p.fillRect(strip, g);
  }

  // 10. Outline.
  p.setClipping(false);
  p.setPen(QPen(BORDER, 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(card);
  p.restore();
}

}  // namespace corvane::ui
