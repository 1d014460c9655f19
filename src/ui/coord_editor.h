// Base coordinates in the four views of the bases table, and the cell editor that edits them.
//
// The stored value is always an ECEF position (WGS-84, metres); a view turns it into three
// column values and back, so a stored value never depends on the view it was typed in. TM3 grid
// values use the zone given by the caller, so an edit can keep the zone it started in.
//
// The editor only previews while the user types: the panel computes the preview from the value
// at edit start and stores nothing until the edit is committed (Enter, focus out); Escape leaves
// the stored value as it was. Pure functions are safe anywhere; the delegate is UI-thread only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <QRegularExpression>
#include <QStyledItemDelegate>

#include "core/frames.h"

namespace corvane::core {
class GeoidModel;
}

namespace corvane::ui {

enum class CoordView { Dms, Deg, Itrf, Xyz };

// Views in the order of the view choice, with their codes "dms", "deg", "itrf", "xyz".
inline constexpr std::array<CoordView, 4> COORD_VIEWS = {CoordView::Dms, CoordView::Deg,
                                                         CoordView::Itrf, CoordView::Xyz};
std::string_view coord_view_code(CoordView view);
// The view of a code; absent for any other text.
std::optional<CoordView> coord_view_from_code(std::string_view code);
// The view shown until the user picks one: TM3 grid values for Turkish, where surveyors read
// them off their controllers, geographic degrees for every other language.
CoordView default_coord_view(std::string_view language);

// A position only counts as one when X is more than 1 m from 0 (a zero vector means "none").
bool has_position(const core::Vec3& ecef);

// The TM3 zone meridian of a stored position: nearest to its longitude, 33 without a position.
double zone_of(const core::Vec3& ecef);

// The three column values of `ecef` in `view` (TM3 in `zone`): xyz X/Y/Z; itrf northing,
// easting, ellipsoidal height; dms/deg latitude, longitude (degrees), ellipsoidal height. Without
// a position every view shows X/Y/Z.
std::array<double, 3> view_values(const core::Vec3& ecef, CoordView view, double zone);

// The column texts: X/Y/Z and grid values with 3 decimals, heights with 4, degrees with 8.
std::array<std::string, 3> column_texts(const core::Vec3& ecef, CoordView view);

// `ecef` with column `column` (1..3) of `view` replaced by `value`, TM3 in `zone`.
core::Vec3 apply_edit(const core::Vec3& ecef, CoordView view, int column, double value,
                      double zone);

// The words of the TM3 summary in the interface's language: the northing and easting labels
// and the name of the zone's central meridian.
struct SummaryWords {
  std::string north;
  std::string east;
  std::string zone;
};

// The summary column text ("—" without a position); the geoid adds H(TG20) in dms/deg. The TM3
// view uses `zone` when given (an edit in progress), else the position's own zone.
std::string summary_text(const core::Vec3& ecef, CoordView view, const core::GeoidModel* geoid,
                         const SummaryWords& words, std::optional<double> zone = std::nullopt);

// A cell text as a number (a comma reads as a decimal point); absent for "", "-", "1.", ...
// that do not make a whole number.
std::optional<double> parse_coord_text(std::string_view text);

// What an editor accepts while typing: optional minus, up to 10 digits, optionally a point or a
// comma and up to 9 digits.
const QRegularExpression& coord_text_pattern();

// Hooks the bases table gives the editor.
class CoordEditHost {
 public:
  virtual ~CoordEditHost() = default;
  virtual void edit_started(int row) = 0;
  virtual void edit_typed(int row, int column, const QString& text) = 0;
  virtual void edit_committed(int row, int column, const QString& text) = 0;
  virtual void edit_abandoned(int row) = 0;
};

// The one-line editor of coordinate cells (columns 1 to 3).
class CoordDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  CoordDelegate(CoordEditHost& host, QObject* parent);

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model,
                    const QModelIndex& index) const override;
  void destroyEditor(QWidget* editor, const QModelIndex& index) const override;

 private:
  CoordEditHost& host_;
  mutable bool committed_ = false;
};

}  // namespace corvane::ui
