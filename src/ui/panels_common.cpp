/*
 * Supplies what the panels share: a comparable text form of a path, tooltips that show text
 * literally, retranslation when the language changes, and two small widgets. A Translated widget
 * subscribes at the end of its constructor, once its children exist, because the callback writes
 * to them. The base class destructor ends the subscription, since that callback holds a bare this
 * pointer.
 */
#include <cmath>

#include <QGridLayout>
#include <QMouseEvent>
#include <QToolTip>

#include "ui/panels.h"

namespace corvane::ui {

std::string path_key(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  // Normalising works on the text alone, so the path need not exist and links are not followed:
  // "/d/x/../a/" becomes "/d/a/", then "/d/a".
  auto text = abs.lexically_normal().string();
  // "a/b/" and "a/b" name one folder.
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

QString plain_tooltip(const QString& text) {
  if (text.isEmpty()) return text;
  // Escape first: the tags added below must stay markup while any in the text show as typed.
  QString escaped = text.toHtmlEscaped();
  escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  return QStringLiteral("<qt>") + escaped + QStringLiteral("</qt>");
}

Translated::~Translated() {
  if (subscription_) translator_.unsubscribe(*subscription_);
}

void Translated::subscribe_retranslate() {
  subscription_ = translator_.subscribe([this] { retranslate(); });
}

InfoLabel::InfoLabel(const QString& help, QWidget* parent) : QLabel(QStringLiteral("ⓘ"), parent) {
  setObjectName(QStringLiteral("accent"));
  setCursor(Qt::PointingHandCursor);
  setToolTip(help);
}

void InfoLabel::mousePressEvent(QMouseEvent* event) {
  QToolTip::showText(event->globalPosition().toPoint(), toolTip(), this);
  QLabel::mousePressEvent(event);
}

StatusBars::StatusBars(i18n::Translator& translator, QWidget* parent)
    : QWidget(parent), Translated(translator) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  const std::array<const char*, 3> names = {"bar_fixed", "bar_float", "bar_single"};
  for (std::size_t i = 0; i < 3; ++i) {
    labels_[i] = new QLabel(this);
    bars_[i] = new QProgressBar(this);
    bars_[i]->setObjectName(QString::fromLatin1(names[i]));
    // Steps of a tenth of a percent: 1 of 3 epochs gives 333, which the format shows as 33%.
    bars_[i]->setRange(0, 1000);
    bars_[i]->setValue(0);
    bars_[i]->setFormat(QStringLiteral("%p%"));
    // One row, label and bar side by side: on a 768-pixel screen the height of two more rows
    // is what the result lines need.
    const int col = 2 * static_cast<int>(i);
    grid->addWidget(labels_[i], 0, col);
    grid->addWidget(bars_[i], 0, col + 1);
    grid->setColumnStretch(col + 1, 1);
  }
  subscribe_retranslate();
}

void StatusBars::retranslate() {
  labels_[0]->setText(T("panel.fixed"));
  labels_[1]->setText(T("panel.float"));
  labels_[2]->setText(T("panel.single"));
}

void StatusBars::update_counts(const ppk::StatusCounts& counts) {
  const std::array<int, 3> n = {counts[ppk::FIXED], counts[ppk::FLOAT], counts[ppk::SINGLE]};
  double total = static_cast<double>(counts.total());
  // With nothing counted, dividing by 1 leaves the bars at 0 instead of computing 0/0.
  if (total == 0.0) total = 1.0;
  for (std::size_t i = 0; i < 3; ++i)
    bars_[i]->setValue(static_cast<int>(std::nearbyint(1000.0 * n[i] / total)));
}

void StatusBars::reset() {
  for (auto* b : bars_) b->setValue(0);
}

}  // namespace corvane::ui
