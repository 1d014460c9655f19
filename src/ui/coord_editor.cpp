/*
 * Converts stored ECEF positions to the columns of a chosen view and back, and drives the cell
 * editor that changes them. view_values() is the common way out: column_texts() formats its
 * result, and apply_edit() replaces one of its values and converts all three back to ECEF. The
 * delegate does no conversion and writes nothing to the model; it passes row, column and text to
 * its host. For each editor the host hears of the start, then the typing, then a commit or an
 * abandonment.
 */
#include "ui/coord_editor.h"

#include <cmath>
#include <numbers>

#include <QLineEdit>
#include <QRegularExpressionValidator>

#include <fmt/format.h>

#include "core/format.h"
#include "core/geoid.h"
#include "core/tm3.h"

namespace corvane::ui {

namespace {
// Radians per degree, for values typed in degrees that go into conversions taking radians.
constexpr double DEG = std::numbers::pi / 180.0;
}

std::string_view coord_view_code(CoordView view) {
  switch (view) {
    case CoordView::Dms:
      return "dms";
    case CoordView::Deg:
      return "deg";
    case CoordView::Itrf:
      return "itrf";
    case CoordView::Xyz:
      // Leaves the switch for the return below, so a value outside the enum also reads as "xyz".
      break;
  }
  return "xyz";
}

// Searches the codes of coord_view_code(), so the two directions cannot drift apart. The match is
// exact and case counts.
std::optional<CoordView> coord_view_from_code(std::string_view code) {
  for (const auto view : COORD_VIEWS)
    if (coord_view_code(view) == code) return view;
  return std::nullopt;
}

CoordView default_coord_view(std::string_view language) {
  return language == "tr" ? CoordView::Itrf : CoordView::Dms;
}

bool has_position(const core::Vec3& ecef) {
  return std::abs(ecef.x()) > 1.0;
}

double zone_of(const core::Vec3& ecef) {
  if (!has_position(ecef)) return 33.0;
  return core::nearest_tm3_zone(core::ecef_to_geodetic(ecef).lon_deg());
}

std::array<double, 3> view_values(const core::Vec3& ecef, CoordView view, double zone) {
  const bool pos = has_position(ecef);
  // Comes before the position check, so a vector too small to count as a position still shows its
  // real X/Y/Z.
  if (view == CoordView::Xyz) return {ecef.x(), ecef.y(), ecef.z()};
  if (!pos) return {0.0, 0.0, 0.0};
  const auto g = core::ecef_to_geodetic(ecef);
  if (view == CoordView::Itrf) {
    // The conversion gives easting first while the columns show northing first, so the two are
    // swapped here and swapped back in apply_edit().
    const auto [e, n] = core::geodetic_to_tm3(g.lat, g.lon, zone);
    return {n, e, g.height};
  }
  return {g.lat_deg(), g.lon_deg(), g.height};
}

std::array<std::string, 3> column_texts(const core::Vec3& ecef, CoordView view) {
  // Without a position the raw vector is printed in every view, since degrees or grid values would
  // have no meaning.
  if (view == CoordView::Xyz || !has_position(ecef))
    return {fmt::format("{:.3f}", ecef.x()), fmt::format("{:.3f}", ecef.y()),
            fmt::format("{:.3f}", ecef.z())};
  const auto v = view_values(ecef, view, zone_of(ecef));
  if (view == CoordView::Itrf)
    return {fmt::format("{:.3f}", v[0]), fmt::format("{:.3f}", v[1]), fmt::format("{:.4f}", v[2])};
  // Eight decimals of a degree of latitude are about 1 mm on the ground.
  return {fmt::format("{:.8f}", v[0]), fmt::format("{:.8f}", v[1]), fmt::format("{:.4f}", v[2])};
}

// Changing one geographic or grid value can move X, Y and Z together, as the other two values of
// the view are held fixed. A column outside 1 to 3 returns the position unchanged. Without a
// position the other two start at 0: typing latitude 39 gives 39° N, 0° E at height 0, whose X is
// nearly 5 million metres and so counts as a position.
core::Vec3 apply_edit(const core::Vec3& ecef, CoordView view, int column, double value,
                      double zone) {
  if (column < 1 || column > 3) return ecef;
  const int i = column - 1;
  if (view == CoordView::Xyz) {
    core::Vec3 out = ecef;
    out[i] = value;
    return out;
  }
  auto v = view_values(ecef, view, zone);
  v[static_cast<std::size_t>(i)] = value;
  if (view == CoordView::Itrf) {
    // Needs the zone the values were computed with; the same easting in another zone is a
    // different place. The results are already in radians, unlike the degrees below.
    const auto [lat, lon] = core::tm3_to_geodetic(v[1], v[0], zone);
    return core::geodetic_to_ecef(lat, lon, v[2]);
  }
  return core::geodetic_to_ecef(v[0] * DEG, v[1] * DEG, v[2]);
}

std::string summary_text(const core::Vec3& ecef, CoordView view, const core::GeoidModel* geoid,
                         const SummaryWords& words, std::optional<double> zone_override) {
  if (!has_position(ecef)) return "—";
  if (view == CoordView::Xyz)
    return fmt::format("X = {:.3f}   Y = {:.3f}   Z = {:.3f}", ecef.x(), ecef.y(), ecef.z());
  const auto g = core::ecef_to_geodetic(ecef);
  if (view == CoordView::Itrf) {
    // An edit can move the longitude nearer to another meridian; the override keeps the summary in
    // the zone the edit began in.
    const double zone = zone_override ? *zone_override : zone_of(ecef);
    const auto [e, n] = core::geodetic_to_tm3(g.lat, g.lon, zone);
    return fmt::format("{}={:.3f}  {}={:.3f}  {}={:.0f}°", words.north, n, words.east, e,
                       words.zone, zone);
  }
  std::string text =
      view == CoordView::Dms
          ? core::deg_to_dms(g.lat_deg(), "lat") + "  " + core::deg_to_dms(g.lon_deg(), "lon")
          : fmt::format("{:.8f}°, {:.8f}°", g.lat_deg(), g.lon_deg());
  text += fmt::format("  |  h={:.3f}m", g.height);
  // The orthometric height is left out both without a model and when the model has no value for
  // this place.
  if (geoid)
    if (const auto h = geoid->orthometric(g.lat_deg(), g.lon_deg(), g.height))
      text += fmt::format("  H(TG20)={:.3f}m", *h);
  return text;
}

// Works in three steps: pattern, digits, conversion. "-12,5" becomes "-12.5", has digits on both
// sides of the point and gives -12.5; ".5" passes too and gives 0.5, while "12." is refused.
std::optional<double> parse_coord_text(std::string_view text) {
  std::string s(text);
  for (auto& c : s)
    if (c == ',') c = '.';
  if (!coord_text_pattern().match(QString::fromStdString(s)).hasMatch()) return std::nullopt;
  // The pattern accepts partial texts ("-", ".", "12."); only whole numbers count.
  bool digit_before = false, digit_after = false, point = false;
  for (char c : s) {
    if (c == '.')
      point = true;
    else if (c != '-')
      (point ? digit_after : digit_before) = true;
  }
  if (!digit_before && !digit_after) return std::nullopt;
  if (point && !digit_after) return std::nullopt;
  try {
    std::size_t used = 0;
    const double v = std::stod(s, &used);
    // "$" in the pattern also matches before a final line break, so the length check is what
    // refuses "12" followed by one. It also keeps a number from being taken from just the front of
    // a text.
    if (used != s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Compiled once and shared by the validator and the parser, so typing and parsing follow the same
// limits.
const QRegularExpression& coord_text_pattern() {
  static const QRegularExpression re(QStringLiteral("^-?\\d{0,10}([.,]\\d{0,9})?$"));
  return re;
}

CoordDelegate::CoordDelegate(CoordEditHost& host, QObject* parent)
    : QStyledItemDelegate(parent), host_(host) {}

QWidget* CoordDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                     const QModelIndex& index) const {
  auto* edit = new QLineEdit(parent);
  edit->setValidator(new QRegularExpressionValidator(coord_text_pattern(), edit));
  const int row = index.row();
  const int column = index.column();
  // The delegate keeps one flag for the editor that is open, so each new editor starts as not
  // committed. It is mutable because Qt's editor functions are const.
  committed_ = false;
  host_.edit_started(row);
  // textEdited: only the user's typing and pasting, not the text put in by setEditorData.
  connect(edit, &QLineEdit::textEdited, this,
          [this, row, column](const QString& text) { host_.edit_typed(row, column, text); });
  return edit;
}

void CoordDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* edit = static_cast<QLineEdit*>(editor);
  // Only when the editor opens: later model updates must not reset what the user is typing.
  if (edit->property("loaded").toBool()) return;
  edit->setText(index.data(Qt::EditRole).toString());
  edit->setProperty("loaded", true);
}

void CoordDelegate::setModelData(QWidget* editor, QAbstractItemModel*,
                                 const QModelIndex& index) const {
  // The host stores the value and rewrites the cells itself; the model is not written here.
  committed_ = true;
  host_.edit_committed(index.row(), index.column(), static_cast<QLineEdit*>(editor)->text());
}

void CoordDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const {
  // Escape closes the editor without setModelData: the preview goes back to the stored value.
  if (!committed_) host_.edit_abandoned(index.row());
  // Cleared for the next editor; the base class then disposes of the widget.
  committed_ = false;
  QStyledItemDelegate::destroyEditor(editor, index);
}

}  // namespace corvane::ui
