// The four panels of the main window and their small widgets. Each panel is a framed card that
// owns its widgets, renders its texts through the translator (again on every language switch)
// and talks to the window only through signals and a few queries. UI thread only.
//
// Flights and bases are keyed by their full normalised paths (two folders may each hold a
// "BASE.obs" at different places) and shown by name. Texts from files are shown as plain text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>

#include <nlohmann/json.hpp>

#include "core/frames.h"
#include "i18n/translator.h"
#include "ingest/grouping.h"
#include "pipeline/base_position.h"
#include "pipeline/build_job.h"
#include "ui/coord_editor.h"

namespace corvane::core {
class GeoidModel;
}

namespace corvane::ui {

// A path as the panels key it: absolute and lexically normal, as text.
std::string path_key(const std::filesystem::path& p);

// A tooltip that shows `text` literally: tooltips would otherwise take text that looks like
// markup (a file named "<b>x</b>") as rich text.
QString plain_tooltip(const QString& text);

// Re-renders a widget's texts on every language switch while the widget lives.
class Translated {
 public:
  explicit Translated(i18n::Translator& translator) : translator_(translator) {}
  virtual ~Translated();
  Translated(const Translated&) = delete;
  Translated& operator=(const Translated&) = delete;
  QString T(std::string_view key, const i18n::Params& params = {}) const {
    return QString::fromStdString(translator_.tr(key, params));
  }
  i18n::Translator& translator() const { return translator_; }

 protected:
  // Call at the end of the derived constructor: renders the texts once.
  void subscribe_retranslate();
  virtual void retranslate() = 0;

 private:
  i18n::Translator& translator_;
  std::optional<i18n::Translator::SubscriptionId> subscription_;
};

// "ⓘ": the help text as tooltip, also shown on a click.
class InfoLabel : public QLabel {
  Q_OBJECT
 public:
  explicit InfoLabel(const QString& help = {}, QWidget* parent = nullptr);
  void set_help(const QString& help) { setToolTip(help); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

// The folders the user added, each with the flights found under it.
class FolderLayerPanel : public QFrame, public Translated {
  Q_OBJECT
 public:
  explicit FolderLayerPanel(i18n::Translator& translator, QWidget* parent = nullptr);

  // Adds a folder (normalised); false and the duplicate hint for a folder already listed.
  bool add_folder(const QString& path);
  void set_children(const std::map<std::string, std::vector<std::string>>& children);
  void remove_selected();
  std::vector<std::string> folders() const { return folders_; }

  QListWidget* list() const { return list_; }
  QPushButton* add_button() const { return add_; }
  QPushButton* remove_button() const { return remove_; }
  QLabel* hint() const { return hint_; }

 signals:
  void folder_added(const QString& path);
  void folder_removed(const QString& path);

 protected:
  void retranslate() override;

 private:
  void refresh();
  void update_remove_button();

  std::vector<std::string> folders_;
  std::map<std::string, std::vector<std::string>> children_;
  bool duplicate_shown_ = false;
  QLabel* title_;
  InfoLabel* info_;
  QPushButton* add_;
  QLabel* hint_;
  QListWidget* list_;
  QPushButton* remove_;
};

// The detected flights: include tick, photo count (and LiDAR badges), time span, base, warning,
// and the state the last job left each flight in.
class FlightsPanel : public QFrame, public Translated {
  Q_OBJECT
 public:
  static constexpr int COL_WARNING = 4;
  static constexpr int COL_STATE = 5;

  explicit FlightsPanel(i18n::Translator& translator, QWidget* parent = nullptr);

  void populate(const std::vector<ingest::Flight>& flights,
                const std::vector<ingest::ScannedFile>& bases,
                const std::set<std::string>& excluded);
  void refresh_colors();
  std::optional<ingest::ScannedFile> assigned_base(int row) const;
  std::vector<ingest::Flight> flights() const;
  std::vector<ingest::Flight> included_flights() const;
  void set_warning(int row, const std::optional<QString>& text);
  // The row's processing state (empty clears it), with its reasons as tooltip; `alert` paints it
  // in the warning colour.
  void set_state(int row, const QString& text, const QString& tooltip = {}, bool alert = false);
  void clear_states();
  // Enables or disables the table (interface lock); the base choices follow the rows.
  void set_locked(bool locked);

  QTableWidget* table() const { return table_; }
  QComboBox* base_choice(int row) const;

 signals:
  void base_changed();
  void flight_toggled(const QString& root, bool included);

 protected:
  void retranslate() override;

 private:
  void fill_row(int row);
  void paint_row(int row);
  void on_cell_changed(int row, int column);
  void set_headers();
  bool row_included(int row) const;

  std::vector<ingest::Flight> flights_;
  std::vector<ingest::ScannedFile> bases_;
  std::set<std::string> excluded_;
  bool loading_ = false;
  QLabel* title_;
  QTableWidget* table_;
};

// The base stations with editable coordinates in four views, the antenna height above the mark,
// and where each position comes from.
//
// A base whose coordinates and antenna height nobody entered is solved from its header position
// as written, and is marked as not surveyed with its distance to the file's own single-point
// average. Once the user enters either, the coordinates are the ground mark and the antenna
// reference point lies the antenna height above it, as in batch mode with --antenna-height.
class BasesPanel : public QFrame, public Translated, public CoordEditHost {
  Q_OBJECT
 public:
  static constexpr int COL_ANTENNA = 4;
  static constexpr int COL_SUMMARY = 5;

  struct Edit {
    core::Vec3 ecef = core::Vec3::Zero();
    double antenna_height = 0.0;  // m, vertical from the mark to the antenna reference point
    bool coords_entered = false;
    bool height_entered = false;
    bool user_set() const { return coords_entered || height_entered; }
  };
  // What a flight is solved with: the antenna position used, the antenna offsets (height, east,
  // north) reported with it, where it comes from, and the ground mark when the user gave one.
  using Setup = pipeline::BaseSetup;

  explicit BasesPanel(i18n::Translator& translator, QWidget* parent = nullptr,
                      std::shared_ptr<const core::GeoidModel> geoid = {});

  void populate(const std::vector<ingest::ScannedFile>& bases);
  // The edited ECEF marker (zero without an entry) and (height, east, north) antenna offsets.
  std::pair<core::Vec3, std::array<double, 3>> marker_and_antenna(
      const ingest::ScannedFile& base) const;
  Setup setup(const ingest::ScannedFile& base) const;
  CoordView view() const { return view_; }
  // The user's choice of view: kept across language switches and reported by view_chosen.
  void set_view(CoordView view);
  // Restores a remembered choice; absent lets the view follow the language.
  void set_chosen_view(std::optional<CoordView> view);
  // The base file's own single-point average (absent: none could be computed).
  void set_own_position(const std::string& key, std::optional<pipeline::OwnPosition> own);
  bool own_position_known(const std::string& key) const { return own_.count(key) > 0; }
  void clear_own_positions() {
    own_.clear();
    refresh();
  }

  QTableWidget* table() const { return table_; }
  QComboBox* view_choice() const { return view_choice_; }
  // Under the table: where each base's position comes from, in full.
  QLabel* origin_label() const { return origin_; }

  // The editor's hooks (public for the delegate).
  void edit_started(int row) override;
  void edit_typed(int row, int column, const QString& text) override;
  void edit_committed(int row, int column, const QString& text) override;
  void edit_abandoned(int row) override;

 signals:
  void coordinates_changed();
  void view_chosen(corvane::ui::CoordView view);

 protected:
  void retranslate() override;

 private:
  void refresh(std::optional<int> spared_row = std::nullopt);
  void set_summary(int row, const core::Vec3& ecef, std::optional<double> zone = std::nullopt);
  // Marks the row's name when its position is not a surveyed one; answers the row's line for
  // under the table and whether it is a warning.
  std::pair<QString, bool> set_origin(int row, const ingest::ScannedFile& base, const Edit& e);
  void set_cell(int row, int column, const QString& text, bool editable);
  SummaryWords summary_words() const;

  std::vector<ingest::ScannedFile> bases_;
  std::map<std::string, Edit> edits_;                                // by path_key of the base file
  std::map<std::string, std::optional<pipeline::OwnPosition>> own_;  // by path_key
  std::shared_ptr<const core::GeoidModel> geoid_;
  CoordView view_ = CoordView::Itrf;
  std::optional<CoordView> chosen_view_;
  // The value and zone at the start of the running edit, so typing never drifts across zones.
  std::optional<std::pair<core::Vec3, double>> edit_start_;
  QLabel* title_;
  QLabel* view_label_;
  QComboBox* view_choice_;
  InfoLabel* info_;
  QLabel* datum_;
  QLabel* edit_hint_;
  QTableWidget* table_;
  QLabel* origin_;
};

// The shares of fixed, float and single epochs.
class StatusBars : public QWidget, public Translated {
  Q_OBJECT
 public:
  explicit StatusBars(i18n::Translator& translator, QWidget* parent = nullptr);
  // counts: "fixed", "float", "single", "none" (missing entries count 0).
  void update_counts(const ppk::StatusCounts& counts);
  void reset();
  QProgressBar* bar(int i) const { return bars_[static_cast<std::size_t>(i)]; }

 protected:
  void retranslate() override;

 private:
  std::array<QLabel*, 3> labels_{};
  std::array<QProgressBar*, 3> bars_{};
};

// Options, output folder with disk hint, the run/cancel/report buttons, progress and result.
class ProcessPanel : public QFrame, public Translated {
  Q_OBJECT
 public:
  struct System {
    char letter;
    const char* key;
    bool checked;
  };
  // The systems the engine solves with (NavIC and SBAS it does not use).
  static constexpr std::array<System, 5> SYSTEMS = {{{'G', "sys.gps", true},
                                                     {'R', "sys.glonass", true},
                                                     {'E', "sys.galileo", true},
                                                     {'C', "sys.beidou", true},
                                                     {'J', "sys.qzss", false}}};

  explicit ProcessPanel(i18n::Translator& translator, QWidget* parent = nullptr);

  void set_running(bool running);
  void progress_started();
  std::string systems() const;
  bool separate_by_flight() const { return layout_choice_->currentIndex() == 0; }
  bool kml_enabled() const { return kml_->isChecked(); }
  bool ortho_preview() const { return preview_->isChecked(); }
  bool quality_filter() const { return cull_->isChecked(); }
  // The heights' geoid as the settings store it: "" (ellipsoidal), "tg20", "egm96" or a grid
  // file's path.
  std::string geoid() const;
  // Shows a stored choice; a grid file gets an entry of its own.
  void set_geoid(const std::string& geoid);
  bool apply_tg20() const { return geoid() == "tg20"; }
  void set_needed_bytes(std::uint64_t bytes);
  std::uint64_t needed_bytes() const { return needed_; }
  std::optional<std::uint64_t> output_free_bytes() const;
  // Sets the output field without emitting output edited.
  void set_output_text(const QString& text);
  // Interface lock: every option, the output field and browse, and the RINEX button.
  void set_options_locked(bool locked);
  void refresh_disk_hint();

  QLineEdit* output_field() const { return output_; }
  QPushButton* browse_button() const { return browse_; }
  QCheckBox* system_box(std::size_t i) const { return system_boxes_[i]; }
  QCheckBox* cull_box() const { return cull_; }
  QComboBox* geoid_choice() const { return geoid_; }
  // The grid file picker behind the choice's "grid file" entry (tests replace it); answers the
  // chosen path, empty when none.
  void set_grid_picker(std::function<QString()> picker) { grid_picker_ = std::move(picker); }
  QCheckBox* preview_box() const { return preview_; }
  QCheckBox* kml_box() const { return kml_; }
  QComboBox* layout_choice() const { return layout_choice_; }
  QPushButton* rinex_button() const { return rinex_; }
  QPushButton* run_button() const { return run_; }
  QPushButton* cancel_button() const { return cancel_; }
  QPushButton* report_button() const { return report_; }
  QProgressBar* progress_bar() const { return progress_; }
  QLabel* stage_label() const { return stage_; }
  StatusBars* status_bars() const { return bars_; }
  QLabel* result_label() const { return result_; }
  QLabel* disk_hint() const { return disk_hint_; }
  // The stage line's own text; empty shows the idle text.
  void set_stage_text(const QString& text);
  // The result line (lines joined by line breaks), in the warning colour when `alert`. The panel
  // then claims the height all its rows need, so nothing in it is squeezed on a short screen.
  void set_result(const QString& text, bool alert);

 signals:
  void process_requested();
  void cancel_requested();
  void open_report_requested();
  void rinex_analysis_requested();
  void output_edited();
  void options_changed();

 protected:
  void retranslate() override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void claim_height();

  std::uint64_t needed_ = 0;
  QString stage_text_;
  QLabel* output_label_;
  QLineEdit* output_;
  QPushButton* browse_;
  QLabel* systems_label_;
  std::array<QCheckBox*, SYSTEMS.size()> system_boxes_{};
  InfoLabel* systems_info_;
  void geoid_chosen(int index);
  void render_geoid_items();

  QCheckBox* cull_;
  QLabel* geoid_label_;
  QComboBox* geoid_;
  int geoid_index_ = 0;  // the entry shown before the current pick, for a refused one
  std::function<QString()> grid_picker_;
  QCheckBox* preview_;
  QCheckBox* kml_;
  InfoLabel* options_info_;
  QLabel* layout_label_;
  QComboBox* layout_choice_;
  InfoLabel* layout_info_;
  QLabel* disk_hint_;
  QPushButton* rinex_;
  QPushButton* run_;
  QPushButton* cancel_;
  QPushButton* report_;
  QProgressBar* progress_;
  QLabel* stage_;
  StatusBars* bars_;
  QScrollArea* result_scroll_;
  QLabel* result_;
};

}  // namespace corvane::ui
