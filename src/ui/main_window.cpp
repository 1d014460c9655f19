/*
 * Takes the user from listed folders to a finished report. Each folder is scanned in a background
 * worker, and rebuild() merges the scans kept in `scans_` into `flights_`, `bases_` and `nav_`,
 * from which the panels are filled. A job is built from these lists and the panels' choices, runs
 * in its own worker, and reports back through signals that update the bar, the flight rows and the
 * result line. Row numbers are indexes into `flights_` and change with a rebuild, so what must
 * outlast one is keyed by path. `worker_` is set while a job runs and `pending_scans_` holds the
 * folders still being scanned; either one blocks a new start.
 */
#include "ui/main_window.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "core/crs.h"
#include "core/geoid.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "core/platform.h"
#include "lidar/lidar_set.h"
#include "mark/mrk.h"
#include "pipeline/build_job.h"
#include "pipeline/hardware.h"
#include "pipeline/progress.h"
#include "report/rinex_quality.h"
#include "rinex/nav.h"
#include "ui/dialog_hooks.h"
#include "ui/theme.h"
#include "ui/workers.h"

// Lets a scan result travel inside a QVariant from the worker to the window. The macro has to
// stand outside any namespace and before the first fromValue() or value() call for this type.
Q_DECLARE_METATYPE(std::shared_ptr<corvane::ingest::FlightFolder>)

namespace corvane::ui {

namespace fs = std::filesystem;

namespace {

auto wlog() {
  return core::logger("ui.window");
}

// Sorts its own copy, so the caller's order is kept. The list must not be empty, because the even
// branch reads the element before the middle. {4, 1, 2} gives 2, and {1, 2, 4, 10} gives 0.5 * (2
// + 4) = 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One wait cursor for any number of overlapping background tasks.
class BusyCursor {
 public:
  // Qt keeps override cursors on a stack, so every push needs its own pop; the wait cursor goes
  // away when the last task has popped.
  static void push() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  static void pop() {
    // With no override cursor left, a surplus pop does nothing.
    if (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  }
};

}  // namespace

// Tries the PNG before the ICO and returns a null icon when neither exists. The error_code form of
// exists() keeps an unreadable assets folder from throwing.
QIcon app_icon() {
  const fs::path assets = core::platform::assets_dir();
  for (const char* name : {"icon.png", "icon.ico"}) {
    const fs::path p = assets / name;
    std::error_code ec;
    if (fs::exists(p, ec)) return QIcon(QString::fromStdString(p.string()));
  }
  return QIcon();
}

// The typical place of a flight as latitude and longitude in degrees, taken from the first trigger
// file that holds any positions. The two medians are taken separately, so the pair need not be an
// actual trigger point, but a few stray positions hardly move it. Absent when no file yields a
// position.
std::optional<std::pair<double, double>> flight_reference(const ingest::Flight& flight) {
  for (const auto& mrk : flight.mrk_files) {
    std::vector<double> lats, lons;
    // A trigger file that cannot be read is logged and passed over, so a later one can still
    // supply the position.
    try {
      for (const auto& ev : mark::read_mrk(mrk, 0))
        if (ev.lat && ev.lon) {
          lats.push_back(*ev.lat);
          lons.push_back(*ev.lon);
        }
    } catch (const std::exception& e) {
      wlog()->warn("{}: {}", mrk.string(), e.what());
      continue;
    }
    // Both lists grow together, so testing one is enough to meet median()'s need for a non-empty
    // list.
    if (!lats.empty()) return std::make_pair(median(lats), median(lons));
  }
  return std::nullopt;
}

// Returns the rectangle of the contents, without the frame, shrunk so that contents and frame both
// fit. For 1360x860 wanted in a free area of 1366x728 at (0, 0), the room is 1350x688, left is 16
// / 2 = 8 and top is 0 / 2 + 32 = 32. In 1920x1040 the size stays as wanted, with left 280 and top
// 140 / 2 + 32 = 102.
QRect fitted_geometry(const QSize& wanted, const QRect& available) {
  // The frame the window system adds around the contents: a title bar and thin borders.
  constexpr int TITLE = 32, BORDER = 8;
  // The lower bound of 1 keeps the size positive when the free area is smaller than the frame
  // itself.
  const QSize room(std::max(1, available.width() - 2 * BORDER),
                   std::max(1, available.height() - TITLE - BORDER));
  const QSize size = wanted.boundedTo(room);
  // The framed window centred in the free area; the contents sit below its title bar.
  const int left = available.left() + (available.width() - size.width()) / 2;
  const int top =
      available.top() + (available.height() - size.height() - TITLE - BORDER) / 2 + TITLE;
  return QRect(QPoint(left, top), size);
}

// The order of the steps matters: the layout creates the panels that the options are loaded into,
// and the signals are connected only after the stored values are in place. Without
// `settings_file`, saving goes to the settings' own default place.
MainWindow::MainWindow(core::AppSettings& settings, i18n::Translator& translator,
                       std::optional<fs::path> settings_file, QWidget* parent)
    : QMainWindow(parent),
      Translated(translator),
      settings_(settings),
      settings_file_(std::move(settings_file)),
      opener_([](const fs::path& p) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(p.string())));
      }) {
  qRegisterMetaType<std::shared_ptr<ingest::FlightFolder>>();
  setWindowIcon(app_icon());
  // Shown maximised; when the user restores it, it opens inside the screen's free area.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    setGeometry(fitted_geometry(QSize(1360, 860), screen->availableGeometry()));
  else
    resize(1360, 860);
  // Without this Qt delivers no drag or drop events to the handlers below.
  setAcceptDrops(true);
  build_layout();
  status_ = new QLabel(this);
  // File names and messages may contain characters that look like markup; plain text shows them as
  // they are.
  status_->setTextFormat(Qt::PlainText);
  statusBar()->addWidget(status_, 1);
  load_options();
  // The coordinate view: the user's last choice, else the one that suits the language.
  bases_panel_->set_chosen_view(coord_view_from_code(settings_.coord_view));
  // Connected after the stored view has been set, so restoring it cannot write the settings back.
  connect(bases_panel_, &BasesPanel::view_chosen, this, [this](CoordView view) {
    settings_.coord_view = std::string(coord_view_code(view));
    save_settings();
  });

  connect(folders_, &FolderLayerPanel::folder_added, this, &MainWindow::on_folder_added);
  connect(folders_, &FolderLayerPanel::folder_removed, this, &MainWindow::on_folder_removed);
  connect(folders_->list(), &QListWidget::itemDoubleClicked, folders_,
          &FolderLayerPanel::remove_selected);
  connect(flights_panel_, &FlightsPanel::base_changed, this, &MainWindow::distance_check);
  connect(flights_panel_, &FlightsPanel::flight_toggled, this, &MainWindow::toggle_flight);
  connect(bases_panel_, &BasesPanel::coordinates_changed, this, &MainWindow::distance_check);
  connect(process_, &ProcessPanel::process_requested, this, &MainWindow::start_pipeline);
  connect(process_, &ProcessPanel::cancel_requested, this, &MainWindow::cancel_pipeline);
  connect(process_, &ProcessPanel::open_report_requested, this, &MainWindow::open_report);
  connect(process_, &ProcessPanel::rinex_analysis_requested, this, &MainWindow::rinex_analysis);
  connect(process_, &ProcessPanel::output_edited, this, &MainWindow::output_edited);
  connect(process_, &ProcessPanel::options_changed, this, &MainWindow::save_options);
  // Comes last because retranslate() uses the panels, the buttons and the status line made above.
  subscribe_retranslate();
}

MainWindow::~MainWindow() {
  // A job still running would report to a window that is gone: stop it and wait.
  if (worker_) shutdown_workers();
}

// Creates the header and the four panels. Every widget gets a parent, so Qt deletes them with the
// window and the member pointers own nothing.
void MainWindow::build_layout() {
  auto* central = new QWidget(this);
  auto* body = new QVBoxLayout(central);
  body->setContentsMargins(10, 4, 10, 10);

  auto* header = new QHBoxLayout();
  header->setContentsMargins(14, 10, 14, 4);
  logo_ = new QLabel(central);
  const QPixmap logo(QString::fromStdString((core::platform::assets_dir() / "icon.png").string()));
  // A missing or unreadable image gives a null pixmap; the label then stays empty.
  if (!logo.isNull())
    logo_->setPixmap(logo.scaled(40, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  title_ = new QLabel(QStringLiteral("Corvane"), central);
  title_->setObjectName(QStringLiteral("title"));
  settings_button_ = new QPushButton(QStringLiteral("⚙"), central);
  settings_button_->setObjectName(QStringLiteral("iconBtn"));
  settings_button_->setCursor(Qt::PointingHandCursor);
  about_button_ = new QPushButton(central);
  about_button_->setCursor(Qt::PointingHandCursor);
  header->addWidget(logo_);
  header->addWidget(title_);
  header->addStretch(1);
  header->addWidget(settings_button_);
  header->addWidget(about_button_);
  body->addLayout(header);
  connect(settings_button_, &QPushButton::clicked, this, &MainWindow::open_settings);
  connect(about_button_, &QPushButton::clicked, this,
          [this] { show_about(this, settings_, translator()); });

  splitter_ = new QSplitter(Qt::Horizontal, central);
  auto* left = new QWidget(splitter_);
  auto* left_box = new QVBoxLayout(left);
  left_box->setContentsMargins(0, 0, 0, 0);
  folders_ = new FolderLayerPanel(translator(), left);
  flights_panel_ = new FlightsPanel(translator(), left);
  // The stretch factors share spare height 2 to 3 between folders and flights: of 500 pixels,
  // about 200 and 300, as far as the panels' minimum heights allow.
  left_box->addWidget(folders_, 2);
  left_box->addWidget(flights_panel_, 3);
  auto* right = new QWidget(splitter_);
  auto* right_box = new QVBoxLayout(right);
  right_box->setContentsMargins(0, 0, 0, 0);
  bases_panel_ = new BasesPanel(translator(), right);
  process_ = new ProcessPanel(translator(), right);
  // The process panel takes the height its rows and result lines need (on a 768-pixel screen
  // they would otherwise overlap); the bases table takes what is left.
  right_box->addWidget(bases_panel_, 1);
  right_box->addWidget(process_, 0);
  process_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  splitter_->addWidget(left);
  splitter_->addWidget(right);
  // Wide enough on a 1366-pixel screen for the flights' whole names, their base and their state
  // beside the options and the stations, which need about 680 pixels (both measured in the
  // fit test).
  splitter_->setSizes({672, 688});
  body->addWidget(splitter_, 1);
  setCentralWidget(central);
}

void MainWindow::load_options() {
  // Before options_changed is connected: loading saves nothing.
  for (std::size_t i = 0; i < ProcessPanel::SYSTEMS.size(); ++i)
    process_->system_box(i)->setChecked(settings_.systems.find(ProcessPanel::SYSTEMS[i].letter) !=
                                        std::string::npos);
  // From here on each line has its counterpart in save_options(). An option added to only one of
  // the two would not survive a restart.
  process_->cull_box()->setChecked(settings_.quality_filter);
  // A named geoid wins over the flag; only an empty name with `apply_tg20` set selects "tg20".
  process_->set_geoid(settings_.geoid.empty() && settings_.apply_tg20 ? "tg20" : settings_.geoid);
  process_->preview_box()->setChecked(settings_.ortho_preview);
  process_->kml_box()->setChecked(settings_.kml);
  // Entry 0 of the choice means separate by flight, entry 1 means together.
  process_->layout_choice()->setCurrentIndex(settings_.separate_by_flight ? 0 : 1);
}

// A failed save is logged and otherwise ignored: the values stay in memory and the session goes on
// with them.
void MainWindow::save_settings() {
  try {
    if (settings_file_)
      settings_.save(*settings_file_);
    else
      settings_.save();
  } catch (const std::exception& e) {
    wlog()->warn("settings not saved: {}", e.what());
  }
}

// Copies all the options from the panel, whichever one changed. Runs at each change and again in
// build_job(), because the job builder reads `settings_` and not the panel.
void MainWindow::save_options() {
  settings_.systems = process_->systems();
  settings_.quality_filter = process_->quality_filter();
  settings_.geoid = process_->geoid();
  settings_.apply_tg20 = process_->apply_tg20();
  settings_.ortho_preview = process_->ortho_preview();
  settings_.kml = process_->kml_enabled();
  settings_.separate_by_flight = process_->separate_by_flight();
  save_settings();
}

void MainWindow::retranslate() {
  setWindowTitle(T("app.title"));
  title_->setText(QStringLiteral("Corvane"));
  about_button_->setText(T("app.about"));
  settings_button_->setToolTip(T("settings.title"));
  // One of three texts: ready when nothing is listed, the totals when all scans are in, and the
  // scanning text while a scan is still running.
  if (folders_->folders().empty() && pending_scans_.empty())
    status_->setText(T("app.ready"));
  else if (pending_scans_.empty())
    refresh_totals();
  else
    status_->setText(T("panel.scanning"));
  // The list under each folder contains the translated mark of an excluded flight, so it has to be
  // built again in the new language.
  if (!flights_.empty()) refresh_children();
  // The last job's rows and result line in the new language.
  if (last_result_ && !worker_) show_result(*last_result_);
  // A running job's rows take the new language at their flight's next report.
  rows_running_.clear();
  apply_run_button_state();
}

// ---- folders ----------------------------------------------------------------------------------

bool MainWindow::add_folder(const QString& path) {
  return folders_->add_folder(path);
}

// One local folder among the dragged items is enough to accept the drag; files dragged along with
// it are left out later, in dropEvent().
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  const auto* mime = event->mimeData();
  if (mime && mime->hasUrls())
    for (const auto& url : mime->urls())
      if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir()) {
        event->acceptProposedAction();
        return;
      }
  event->ignore();
}

// Qt sends move events only after the enter event was accepted, so the contents need no second
// check.
void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
  event->acceptProposedAction();
}

// Adds every local folder of the drop and passes over plain files and remote addresses.
void MainWindow::dropEvent(QDropEvent* event) {
  const auto* mime = event->mimeData();
  if (!mime) return;
  for (const auto& url : mime->urls())
    if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir())
      folders_->add_folder(url.toLocalFile());
  event->acceptProposedAction();
}

// Starts the scan of one folder in a worker. The pending entry and the wait cursor set here are
// both released in scan_done(), which every outcome of the worker must reach; otherwise the run
// button would stay disabled and the cursor would stay busy.
void MainWindow::on_folder_added(const QString& path) {
  const std::string key = path.toStdString();
  status_->setText(T("panel.scanning"));
  // A folder added again brings its flights back ticked.
  std::erase_if(excluded_, [&](const std::string& root) {
    return core::path_within(fs::path(root), fs::path(key));
  });
  settings_.last_flight_folder = key;
  save_settings();
  // Entered before the worker starts, so the run button is already off when the scan begins.
  pending_scans_.insert(key);
  apply_run_button_state();
  BusyCursor::push();
  // The worker holds only its own copy of the path and touches no member of the window. The scan
  // is handed over through a shared pointer, so passing the QVariant along does not copy the lists
  // in it.
  auto* worker = new CallWorker([key] {
    return QVariant::fromValue(
        std::make_shared<ingest::FlightFolder>(ingest::scan_folder(fs::path(key))));
  });
  connect(worker, &CallWorker::finished, this, [this, key](const QVariant& v) {
    scan_done(key, v.value<std::shared_ptr<ingest::FlightFolder>>(), {});
  });
  connect(worker, &CallWorker::failed, this, [this, key](const QString&, const QString& message) {
    scan_done(key, nullptr, message);
  });
  start_in_thread(worker);
}

// The common end of a scan, successful or not; a failed one arrives with a null `scan` and a
// message.
void MainWindow::scan_done(const std::string& path, std::shared_ptr<ingest::FlightFolder> scan,
                           const QString& error) {
  BusyCursor::pop();
  pending_scans_.erase(path);
  const auto listed = folders_->folders();
  // The user may have removed the folder while it was being scanned. Storing the late result would
  // bring back an entry in `scans_` that no listed folder stands for.
  const bool still_listed = std::find(listed.begin(), listed.end(), path) != listed.end();
  if (!error.isEmpty()) {
    // The folder stays listed but contributes nothing.
    error_box(error);
  } else if (scan && still_listed) {
    for (const auto& [file, reason] : scan->unreadable)
      wlog()->warn("cannot read {}: {}", file.string(), reason);
    scans_[path] = std::move(*scan);
  }
  // While the window closes only the bookkeeping above is done: rebuild() could start another
  // worker through compute_own_positions().
  if (closing_) return;
  rebuild();
  apply_run_button_state();
  // Sent for every scan that ends, so scans of other folders may still be pending.
  emit scans_settled();
}

void MainWindow::on_folder_removed(const QString& path) {
  // build_job() hands over the photos of everything in `scans_`, so an entry left behind would
  // still feed the removed folder's photos into the next job.
  scans_.erase(path.toStdString());
  // Results of a job that read this folder no longer describe what is on screen.
  const fs::path folder(path.toStdString());
  if (std::any_of(job_flights_.begin(), job_flights_.end(),
                  [&](const auto& f) { return core::path_within(fs::path(f.first), folder); }))
    clear_result();
  rebuild();
}

// Puts the window back to its state before a job. Does nothing while one is running, since its
// rows and bar are in use; dropping `survey_` also withdraws a survey that is armed but not yet
// offered.
void MainWindow::clear_result() {
  if (worker_) return;
  last_result_.reset();
  job_flights_.clear();
  survey_.reset();
  process_->progress_bar()->setValue(0);
  process_->status_bars()->reset();
  process_->set_stage_text({});
  process_->set_result({}, false);
  process_->report_button()->setEnabled(false);
  flights_panel_->clear_states();
}

// Has a position averaged from each base's own observations and hands it to the bases panel for
// comparison. Only bases with neither an answer nor a pending request are worked on, so calling
// this after every rebuild starts no duplicate work.
void MainWindow::compute_own_positions() {
  // Another navigation set answers differently: averages made without it are redone.
  if (nav_.size() != own_nav_files_) {
    own_nav_files_ = nav_.size();
    bases_panel_->clear_own_positions();
  }
  std::vector<fs::path> todo;
  for (const auto& b : bases_) {
    const std::string key = path_key(b.path);
    if (bases_panel_->own_position_known(key) || own_pending_.count(key)) continue;
    todo.push_back(b.path);
  }
  if (todo.empty()) return;
  // Nothing can be computed without navigation files, so an absent answer is given at once. When
  // the first such file turns up the count differs from `own_nav_files_`, the answers are cleared
  // and the bases are tried again.
  if (nav_.empty()) {
    for (const auto& base : todo) bases_panel_->set_own_position(path_key(base), std::nullopt);
    return;
  }
  for (const auto& base : todo) own_pending_.insert(path_key(base));
  std::vector<fs::path> nav;
  for (const auto& n : nav_) nav.push_back(n.path);
  // Read from the panel here, on the UI thread; the worker gets copies and never touches a widget.
  const std::string systems = process_->systems();
  auto* worker = new CallWorker([todo, nav, systems] {
    // Read once and used for all bases. This stands outside the inner try, so an error here ends
    // the whole worker through its failed signal.
    const auto data = rinex::read_nav_files(nav);
    QVariantList out;
    for (const auto& base : todo) {
      // An entry that holds only "key" means no position for that base. The receiving side
      // recognises a result by the presence of "epochs".
      QVariantMap m;
      m[QStringLiteral("key")] = QString::fromStdString(path_key(base));
      try {
        if (const auto own = pipeline::own_position_average(base, data, systems)) {
          m[QStringLiteral("x")] = own->ecef.x();
          m[QStringLiteral("y")] = own->ecef.y();
          m[QStringLiteral("z")] = own->ecef.z();
          m[QStringLiteral("epochs")] = own->epochs;
        }
      } catch (const std::exception& e) {
        // The solve reads the file again and reports it; here only the check is left out.
        wlog()->warn("{}: no single-point check of the base position: {}", base.string(), e.what());
      }
      out.push_back(m);
    }
    return QVariant(out);
  });
  connect(worker, &CallWorker::finished, this, [this](const QVariant& v) {
    for (const auto& item : v.toList()) {
      const auto m = item.toMap();
      const std::string key = m.value(QStringLiteral("key")).toString().toStdString();
      if (!own_pending_.erase(key)) continue;  // forgotten meanwhile
      std::optional<pipeline::OwnPosition> own;
      if (m.contains(QStringLiteral("epochs")))
        own = pipeline::OwnPosition{core::Vec3(m.value(QStringLiteral("x")).toDouble(),
                                               m.value(QStringLiteral("y")).toDouble(),
                                               m.value(QStringLiteral("z")).toDouble()),
                                    m.value(QStringLiteral("epochs")).toInt()};
      bases_panel_->set_own_position(key, own);
    }
  });
  connect(worker, &CallWorker::failed, this, [this, todo](const QString&, const QString& message) {
    wlog()->warn("no single-point check of the base positions: {}", message.toStdString());
    // Every base still pending gets an absent answer; otherwise its key would stay in
    // `own_pending_` and later calls would skip it for good.
    for (const auto& base : todo)
      if (own_pending_.erase(path_key(base))) bases_panel_->set_own_position(path_key(base), {});
  });
  start_in_thread(worker);
}

std::vector<fs::path> MainWindow::folder_paths() const {
  std::vector<fs::path> out;
  for (const auto& f : folders_->folders()) out.emplace_back(f);
  return out;
}

// Derives everything shown from the stored scans, and runs whenever a scan ends or a folder is
// removed. The lists are replaced first and the panels filled next; the distance check then needs
// the panels' assigned bases and the reference positions, and the totals need the ticked flights.
void MainWindow::rebuild() {
  std::vector<ingest::FlightFolder> ordered;
  // Follows the order of the folder list, not that of the map. A folder whose scan is still
  // running or has failed has no entry and adds nothing. The scans are copied, so `scans_` stays
  // whole for the next rebuild.
  for (const auto& f : folders_->folders())
    if (auto it = scans_.find(f); it != scans_.end()) ordered.push_back(it->second);
  auto grouping = ingest::group_flights(ordered);
  for (const auto& line : grouping.ignored) wlog()->info("{}", line);
  flights_ = std::move(grouping.flights);
  bases_ = std::move(grouping.bases);
  nav_ = std::move(grouping.nav_files);
  for (auto& fl : flights_) ingest::pair_flight_to_base(fl, bases_);
  flights_panel_->populate(flights_, bases_, excluded_);
  bases_panel_->populate(bases_);
  compute_own_positions();
  refresh_children();
  // Worked out once per rebuild because it reads trigger files, while the distance check runs
  // again at every change of base or coordinates. A flight without positions has no entry and gets
  // no distance warning.
  flight_refs_.clear();
  for (const auto& fl : flights_)
    if (auto ref = flight_reference(fl)) flight_refs_[path_key(fl.root)] = *ref;
  distance_check();
  refresh_totals();
  apply_auto_output();
}

// Puts each flight under the first listed folder that contains it, so with one listed folder
// inside another the earlier in the list gets it. A flight inside none of them is left out.
void MainWindow::refresh_children() {
  std::map<std::string, std::vector<std::string>> children;
  const auto folders = folders_->folders();
  for (const auto& fl : flights_) {
    // Whole path components: "/S/F1" does not hold "/S/F10".
    const auto owner = std::find_if(folders.begin(), folders.end(), [&](const std::string& f) {
      return core::path_within(fl.root, fs::path(f));
    });
    if (owner == folders.end()) continue;
    std::string name = fl.name;
    if (excluded_.count(path_key(fl.root)))
      name += " (" + translator().tr("panel.flight_excluded") + ")";
    children[*owner].push_back(name);
  }
  folders_->set_children(children);
}

// `root` has to be spelled as path_key() spells it, because the exclusions are looked up by that
// key. An unticked flight stays in `flights_`, and rebuild() passes the exclusions to the panel,
// so the choice outlasts a new scan.
void MainWindow::toggle_flight(const QString& root, bool included) {
  if (included)
    excluded_.erase(root.toStdString());
  else
    excluded_.insert(root.toStdString());
  refresh_children();
  refresh_totals();
}

// Bytes of the photos and lidar sets, used as the estimate of the disk space a job needs. A photo
// whose size cannot be read counts as 0.
std::uint64_t MainWindow::input_size(const std::vector<ingest::Flight>& flights) const {
  std::uint64_t total = 0;
  for (const auto& fl : flights) {
    for (const auto& p : fl.photos) {
      std::error_code ec;
      const auto size = fs::file_size(p, ec);
      if (!ec) total += size;
    }
    for (const auto& set : fl.lidar_sets) total += set.size_bytes();
  }
  return total;
}

void MainWindow::refresh_totals() {
  const auto included = flights_panel_->included_flights();
  process_->set_needed_bytes(input_size(included));
  status_->setText(T("panel.flights_detected", {{"count", included.size()}}) +
                   QStringLiteral(" · ") + T("app.ready"));
}

// Keeps the output folder in step with the inputs until the user types one. When no default can be
// found the field keeps its text.
void MainWindow::apply_auto_output() {
  if (output_manual_) return;
  if (const auto dir = pipeline::default_job_output_dir(folder_paths(), flights_))
    process_->set_output_text(QString::fromStdString(dir->string()));
}

void MainWindow::output_edited() {
  // Emptying the field, or leaving only blanks in it, hands the choice back to the automatic
  // folder.
  output_manual_ = !process_->output_field()->text().trimmed().isEmpty();
  if (!output_manual_) apply_auto_output();
}

// Warns on each flight whose reference position is more than 20 km from the marker of its assigned
// base.
void MainWindow::distance_check() {
  for (int row = 0; row < static_cast<int>(flights_.size()); ++row) {
    // Starts absent for every row and is always passed on, so a warning that no longer holds is
    // removed.
    std::optional<QString> warning;
    const auto base = flights_panel_->assigned_base(row);
    const auto ref = flight_refs_.find(path_key(flights_[static_cast<std::size_t>(row)].root));
    if (base && ref != flight_refs_.end()) {
      const core::Vec3 marker = bases_panel_->marker_and_antenna(*base).first;
      // A vector this close to the earth's centre is the zero vector, meaning the base has no
      // coordinates yet.
      if (marker.norm() > 1.0) {
        constexpr double d = 3.14159265358979323846 / 180.0;
        // The height is taken as 0, which hardly changes the distance: a marker 1000 m up and 20
        // km away measures about sqrt(20² + 1²) = 20.025 km.
        const core::Vec3 point =
            core::geodetic_to_ecef(ref->second.first * d, ref->second.second * d, 0.0);
        const double dist = (point - marker).norm();
        if (dist > 20000.0) warning = T("val.base_too_far", {{"km", dist / 1000.0}});
      }
    }
    flights_panel_->set_warning(row, warning);
  }
}

// ---- the job ----------------------------------------------------------------------------------

void MainWindow::set_locked(bool locked) {
  folders_->setEnabled(!locked);
  flights_panel_->set_locked(locked);
  bases_panel_->setEnabled(!locked);
  // Only the options are locked, not the panel as a whole, since the cancel request comes from
  // this same panel.
  process_->set_options_locked(locked);
}

// Must be called after every change of `worker_` or `pending_scans_`, because nothing else brings
// the button up to date.
void MainWindow::apply_run_button_state() {
  process_->run_button()->setEnabled(!worker_ && pending_scans_.empty());
  process_->run_button()->setToolTip(T("tip.process"));
}

void MainWindow::start_pipeline() {
  if (worker_ || !pending_scans_.empty()) return;
  // The panels are locked while `worker_` is still null. As the event pass below leaves user input
  // out, no second click can start another job in between.
  process_->set_running(true);
  flights_panel_->clear_states();
  set_locked(true);
  // Paint the busy state before the preparation, which reads headers and sizes.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  // A refused job undoes the locking; build_job() has already told the user why.
  if (!prepare_and_start()) {
    process_->set_running(false);
    set_locked(false);
    apply_run_button_state();
  }
}

bool MainWindow::prepare_and_start() {
  auto job = build_job();
  if (!job) return false;
  // The job carries its antenna table, loaded with the job.
  auto* worker = new PipelineWorker(std::move(*job), translator(), fs::path());
  connect(worker, &PipelineWorker::progressed, this, &MainWindow::pipeline_progress);
  connect(worker, &PipelineWorker::finished, this, &MainWindow::pipeline_done);
  connect(worker, &PipelineWorker::failed, this, &MainWindow::pipeline_failed);
  // Set, together with the row maps below, before the worker starts, because reports that arrive
  // without `worker_` are ignored.
  worker_ = worker;
  job_stop_ = worker->stop_flag();
  job_rows_.clear();
  rows_running_.clear();
  // Progress reports name a flight but give no row, so the job's flight names are mapped to rows
  // here. Flights outside the job get neither a state nor an entry.
  for (const auto& [root, name] : job_flights_)
    for (int row = 0; row < static_cast<int>(flights_.size()); ++row)
      if (path_key(flights_[static_cast<std::size_t>(row)].root) == root) {
        flights_panel_->set_state(row, T("panel.state_waiting"));
        job_rows_[name] = row;
      }
  start_in_thread(worker);
  job_state_changed(this, settings_, translator(), true);
  return true;
}

// Checks the inputs in turn: output folder, flights with their bases, disk space, then the
// builder's own tests. Each refusal shows one message and returns nothing. `job_flights_` is
// replaced only once the builder has succeeded.
std::optional<pipeline::MultiJob> MainWindow::build_job() {
  const auto included = flights_panel_->included_flights();

  // Output folder: an unusable one is replaced by the default beside the inputs.
  QString out_text = process_->output_field()->text().trimmed();
  // Starts as unusable with no name, so an empty field takes the default folder silently; the
  // warning below needs the name of a folder that was refused.
  core::OutputDirVerdict verdict{false, "folder", ""};
  if (!out_text.isEmpty()) verdict = core::check_output_dir(fs::path(out_text.toStdString()));
  if (!verdict.usable) {
    if (const auto def = pipeline::default_job_output_dir(folder_paths(), flights_)) {
      output_manual_ = false;
      out_text = QString::fromStdString(def->string());
      process_->set_output_text(out_text);
      if (!verdict.name.empty()) {
        const QString where = verdict.kind == "drive"
                                  ? T("out.where_drive", {{"drive", verdict.name}})
                                  : T("out.where_folder", {{"path", verdict.name}});
        warn(T("out.unavailable", {{"where", where.toStdString()}, {"path", def->string()}}));
      }
    } else if (out_text.isEmpty() && !included.empty()) {
      // Held back when no flight is ticked, so that the message about the selection further down
      // appears instead.
      warn(T("val.output_none"));
      return std::nullopt;
    }
  }

  pipeline::JobRequest request;
  request.folders = folder_paths();
  request.found = flights_;
  // The photos of all scans are passed on, including those that belong to flights the user left
  // out.
  for (const auto& [key, scan] : scans_)
    request.scanned_photos.insert(request.scanned_photos.end(), scan.photos.begin(),
                                  scan.photos.end());
  for (const auto& n : nav_) request.nav_files.push_back(n.path);
  request.output_dir = fs::path(out_text.toStdString());
  std::vector<std::string> roots;
  for (const auto& fl : included) {
    // A flight without a base, or with neither a rover file nor raw rover data, is left out
    // without a message; only when none remains does the job stop.
    if (!fl.base || (!fl.rover && fl.raw_rover.empty())) continue;
    const auto setup = bases_panel_->setup(*fl.base);
    // A length below 1 m stands for coordinates not entered. One such base refuses the whole job,
    // not just its own flight. The mark is optional and tested only when present.
    if (setup.antenna_ecef.norm() < 1.0 || (setup.mark_ecef && setup.mark_ecef->norm() < 1.0)) {
      warn(QString::fromStdString(fl.name) + QStringLiteral(": ") + T("val.no_base"));
      return std::nullopt;
    }
    request.flights.push_back({fl, *fl.base, setup});
    roots.push_back(path_key(fl.root));
  }
  if (request.flights.empty()) {
    warn(included.empty() ? T("val.no_flight_selected") : T("val.no_rover"));
    return std::nullopt;
  }

  // Asks for 5 % more than the size of the inputs: 40 GB of photos need 42 GB free, so 41 GB is
  // refused. The test is skipped when the free space is unknown or the inputs have no size.
  const std::uint64_t need = input_size(included);
  if (const auto free = process_->output_free_bytes();
      free && need > 0 && static_cast<double>(*free) < static_cast<double>(need) * 1.05) {
    warn(T("val.disk_full", {{"free", fmt::format("{:.1f}", static_cast<double>(*free) / 1e9)},
                             {"need", fmt::format("{:.2f}", static_cast<double>(need) / 1e9)}}));
    return std::nullopt;
  }
  save_options();

  // The boxes' choices (just saved into the settings, so they agree with a batch run).
  auto& choices = request.choices;
  choices.systems = process_->systems();
  choices.quality_filter = process_->quality_filter();
  choices.ortho_preview = process_->ortho_preview();
  choices.kml = process_->kml_enabled();
  choices.separate_by_flight = process_->separate_by_flight();
  // The heights' geoid (none, TG20, EGM96, a grid file) comes from the settings just saved, as
  // in a batch run: the builder loads it and refuses one that cannot be had.

  pipeline::MultiJob job;
  try {
    job = pipeline::build_job(request, settings_);
  } catch (const pipeline::JobRefused& e) {
    warn(QString::fromStdString(e.text(translator())));
    return std::nullopt;
  }
  job_flights_.clear();
  // `roots` was filled in step with the requested flights, so this pairing needs the builder to
  // keep their number and order. The name is taken from the finished job because progress reports
  // and results refer to flights by it.
  for (std::size_t i = 0; i < job.flights.size(); ++i)
    job_flights_.emplace_back(roots[i], job.flights[i].name);
  return job;
}

// Only raises the flag. The job counts as running until its worker reports its end, and `worker_`
// stays set until then.
void MainWindow::cancel_pipeline() {
  if (worker_ && job_stop_) *job_stop_ = true;
}

void MainWindow::pipeline_progress(double fraction, const nlohmann::json& info) {
  // A report queued before the job's end arrives after it: the end's texts stay.
  if (worker_) show_progress(fraction, info);
}

// Turns one report into the stage text, the bar and the state of the flight's row. `rows_running_`
// remembers the rows already marked, so a row is set at the flight's first report and not at each
// of them.
void MainWindow::show_progress(double fraction, const nlohmann::json& info) {
  using pipeline::Stage;
  const auto stage = pipeline::stage_of(info);
  const std::string step = info.value("step", std::string());
  // Reading the tables comes before the counted work, so these stages change only the text and
  // leave the bar alone.
  if (stage == Stage::Antex || stage == Stage::Nav) {
    process_->set_stage_text(T("panel.reading"));
    return;
  }
  process_->progress_started();
  // The bar runs from 0 to 1000, so a fraction of 0.4567 becomes 457.
  process_->progress_bar()->setValue(static_cast<int>(std::nearbyint(1000.0 * fraction)));
  // A count that is missing or is not a number reads as 0 instead of throwing.
  auto number = [&](const char* key) -> std::int64_t {
    return info.contains(key) && info[key].is_number() ? info[key].get<std::int64_t>() : 0;
  };
  const std::string flight = info.value("flight", std::string());
  const QString for_flight =
      flight.empty() ? QString() : QStringLiteral(" — ") + QString::fromStdString(flight);
  // Every stage names itself, so the line never shows a stage that has ended.
  QString text;
  switch (stage.value_or(Stage::Done)) {
    case Stage::Antex:
    case Stage::Nav:
    case Stage::Rtcm:
      break;
    case Stage::Ppk: {
      process_->status_bars()->update_counts(
          pipeline::counts_of(info).value_or(ppk::StatusCounts{}));
      // The catalogue text carries a count after its ellipsis, which has no place on this line. It
      // is cut there and the flight's name is added: a text like "PPK… 0 epochs" would become "PPK
      // — F1". A text without an ellipsis is kept whole.
      const QString ppk = T("panel.progress_ppk", {{"done", 0}});
      const int cut = ppk.indexOf(QStringLiteral("…"));
      text =
          (cut >= 0 ? ppk.left(cut) : ppk) + QStringLiteral(" — ") + QString::fromStdString(flight);
      break;
    }
    case Stage::Screen:
    case Stage::Tag:
      text = T(stage == Stage::Screen ? "panel.progress_screen" : "panel.progress_tag",
               {{"done", number("done")}, {"total", number("total")}}) +
             for_flight;
      break;
    case Stage::Lidar:
      text = T("panel.progress_lidar", {{"flight", flight}});
      break;
    case Stage::Finish:
      text = T("panel.progress_finish", {{"flight", flight}});
      break;
    case Stage::Report:
      text = step == "env"       ? T("panel.progress_env")
             : step == "preview" ? T("panel.progress_preview",
                                     {{"done", number("done")}, {"total", number("total")}})
                                 : T("panel.progress_report");
      break;
    case Stage::Telemetry:
      text = T("panel.progress_record");
      break;
    case Stage::Kml:
      text = T("panel.progress_kml");
      break;
    case Stage::Done:
      // A name that is no stage says nothing; the end of the job says it is finished.
      if (stage) text = T("panel.progress_finished");
      break;
  }
  // A stage without a text of its own leaves the previous line standing.
  if (!text.isEmpty()) process_->set_stage_text(text);
  // The row of the flight being worked on says so until the job's end gives its final state.
  if (!flight.empty() && worker_)
    if (const auto it = job_rows_.find(flight);
        it != job_rows_.end() && rows_running_.insert(it->second).second)
      flights_panel_->set_state(it->second, T("panel.state_running"));
}

void MainWindow::pipeline_done(const pipeline::MultiResult& result) {
  last_result_ = result;
  process_->set_running(false);
  set_locked(false);
  // Cleared before the run button is refreshed, which tests it, and before the result is shown, so
  // that a late progress report cannot overwrite the final texts.
  worker_ = nullptr;
  job_state_changed(this, settings_, translator(), false);
  apply_run_button_state();
  process_->progress_bar()->setValue(1000);
  process_->status_bars()->update_counts(result.counts);
  show_result(result);
  process_->report_button()->setEnabled(result.report_html.has_value());
  // Sent before the closing test, so listeners learn of the end even when the window is about to
  // go.
  emit job_ended();
  if (closing_) return;
  // Optional outputs that failed and deliverables that are missing: shown, not only logged.
  QStringList lines;
  if (result.output_dir_changed)
    lines << T("out.fresh_folder", {{"path", result.output_dir.string()}});
  for (const auto& w : result.warnings) lines << QString::fromStdString(w);
  for (const auto& f : result.failures) lines << QString::fromStdString(f);
  if (!lines.isEmpty()) warn(lines.join(QLatin1Char('\n')));
  // A cancelled job may still have a report: the button opens it, but it does not open by itself
  // and no survey follows.
  if (result.report_html && !result.cancelled) {
    opener_(*result.report_html);
    arm_survey(result);
  }
}

// Fills the flight rows, the stage text and the result line from the result alone. It changes
// nothing beyond the panels, so retranslate() can call it again for the last job after a change of
// language.
void MainWindow::show_result(const pipeline::MultiResult& result) {
  std::size_t tagged = 0, culled = 0, skipped = 0;
  std::vector<std::pair<photos::SkipReason, std::size_t>> reasons;  // in order of first appearance
  if (result.tags) {
    tagged = result.tags->tagged.size();
    culled = result.tags->culled.size();
    skipped = result.tags->skipped.size();
    for (const auto& [photo, code] : result.tags->skipped) {
      auto it = std::find_if(reasons.begin(), reasons.end(),
                             [&](const auto& r) { return r.first == code; });
      if (it == reasons.end())
        reasons.emplace_back(code, 1);
      else
        ++it->second;
    }
  }

  // Each flight row: what the job made of it.
  bool unsolved = false;
  QStringList coarse;
  const auto flights = flights_panel_->flights();
  for (int row = 0; row < static_cast<int>(flights.size()); ++row) {
    const std::string root = path_key(flights[static_cast<std::size_t>(row)].root);
    // Rows are matched to the job by the flight's root, and from there to the results by the job's
    // name for the flight.
    const auto in_job = std::find_if(job_flights_.begin(), job_flights_.end(),
                                     [&](const auto& f) { return f.first == root; });
    if (in_job == job_flights_.end()) {
      // An unticked flight gets an empty state; a ticked one that was not in the job is shown as
      // not run.
      flights_panel_->set_state(row, excluded_.count(root) ? QString() : T("panel.state_not_run"));
      continue;
    }
    const auto fr = std::find_if(result.flights.begin(), result.flights.end(),
                                 [&](const auto& f) { return f.name == in_job->second; });
    // In the job but without a result: expected after a cancel, a failure otherwise.
    if (fr == result.flights.end()) {
      flights_panel_->set_state(
          row, result.cancelled ? T("panel.state_cancelled") : T("panel.state_failed"), {},
          !result.cancelled);
      unsolved = unsolved || !result.cancelled;
      continue;
    }
    if (fr->solutions.empty()) unsolved = true;
    QStringList why;
    // Failure lines begin with the flight's name and a colon. Comparing with the colon included
    // keeps "F1" from claiming the lines of "F10".
    const auto prefix = fr->name + ":";
    for (const auto& f : result.failures)
      if (f.rfind(prefix, 0) == 0) why << QString::fromStdString(f);
    if (fr->photos_coarse > 0)
      coarse << T("panel.coarse_photos", {{"flight", fr->name}, {"count", fr->photos_coarse}});
    // Without photos the solution alone decides the state; failure lines still put a solved flight
    // in the warning colour.
    if (fr->photos_total == 0) {
      flights_panel_->set_state(
          row, fr->solutions.empty() ? T("panel.state_failed") : T("panel.state_solved"),
          why.join(QLatin1Char('\n')), fr->solutions.empty() || !why.isEmpty());
      continue;
    }
    // Has to be worked out before the lines below are added, because it takes an empty `why` to
    // mean no failures. With 198 of 200 photos tagged the flight counts as partial.
    const bool whole = fr->photos_tagged == fr->photos_total && fr->photos_coarse == 0 &&
                       why.isEmpty() && !fr->solutions.empty();
    // The last entry of `coarse` is this flight's own, added above under the same condition.
    if (fr->photos_coarse > 0) why << coarse.back();
    why.prepend(
        T("panel.state_photos", {{"tagged", fr->photos_tagged}, {"total", fr->photos_total}}));
    flights_panel_->set_state(row,
                              T(whole ? "panel.state_done" : "panel.state_partial",
                                {{"tagged", fr->photos_tagged}, {"total", fr->photos_total}}),
                              why.join(QLatin1Char('\n')), !whole);
  }

  // The result line: a plain success only when nothing is missing; otherwise the shortfall and
  // its reasons, in the warning colour.
  std::size_t total = 0;
  for (const auto& f : result.flights) total += f.photos_total;
  // Culled photos do not make a job incomplete; skipped ones do, as do failures, unsolved flights
  // and coarse positions.
  const bool incomplete = !result.failures.empty() || skipped > 0 || unsolved || !coarse.isEmpty();
  QStringList lines;
  QString stage;
  // Cancelled takes precedence over incomplete, and the list of reasons below is then left out,
  // since a stopped job is expected to lack outputs.
  if (result.cancelled) {
    lines << T("panel.done_cancelled",
               {{"tagged", tagged}, {"culled", culled}, {"skipped", skipped}});
    stage = T("panel.progress_cancelled");
  } else if (incomplete) {
    lines << T("panel.done_incomplete",
               {{"tagged", tagged}, {"total", total}, {"culled", culled}, {"skipped", skipped}});
    stage = T("panel.progress_incomplete");
  } else {
    lines << T("panel.done", {{"tagged", tagged}, {"culled", culled}, {"skipped", skipped}});
    stage = T("panel.progress_finished");
  }
  if (!result.cancelled) {
    for (const auto& [code, n] : reasons)
      lines << QStringLiteral("• ") +
                   T("panel.untagged_reason",
                     {{"count", n}, {"reason", translator().tr(photos::skip_reason_key(code))}});
    for (const auto& c : coarse) lines << QStringLiteral("• ") + c;
    // The missing deliverables one by one are in the flight rows' tooltips and the warning box.
    if (!result.failures.empty())
      lines << QStringLiteral("• ") +
                   T("panel.missing_outputs", {{"count", result.failures.size()}});
  }
  process_->set_stage_text(stage);
  process_->set_result(lines.join(QLatin1Char('\n')), result.cancelled || incomplete);
}

// The end of a job that threw: the same unlocking as in pipeline_done(), but there is no result to
// show, so the rows are cleared.
void MainWindow::pipeline_failed(const QString& message) {
  process_->set_running(false);
  set_locked(false);
  worker_ = nullptr;
  job_state_changed(this, settings_, translator(), false);
  apply_run_button_state();
  flights_panel_->clear_states();
  // The stage line has room for one line only and takes the message's first; the box shows the
  // whole text.
  process_->set_stage_text(
      T("err.processing", {{"error", message.section(QLatin1Char('\n'), 0, 0).toStdString()}}));
  emit job_ended();
  if (!closing_) error_box(message);
}

void MainWindow::open_report() {
  if (last_result_ && last_result_->report_html) opener_(*last_result_->report_html);
}

void MainWindow::warn(const QString& text) {
  wlog()->warn("{}", text.toStdString());
  // Not blocking: the window keeps painting and a running job keeps reporting.
  auto* box = new QMessageBox(QMessageBox::Warning, T("gen.warning"), text, QMessageBox::Ok, this);
  box->setTextFormat(Qt::PlainText);
  // open() returns at once and no pointer to the box is kept, so the box must delete itself when
  // closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void MainWindow::error_box(const QString& message) {
  wlog()->error("{}", message.toStdString());
  auto* box = new QMessageBox(QMessageBox::Critical, T("err.title"),
                              T("err.processing", {{"error", message.toStdString()}}),
                              QMessageBox::Ok, this);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// ---- other actions ----------------------------------------------------------------------------

void MainWindow::rinex_analysis() {
  const QString file = QFileDialog::getOpenFileName(
      this, T("panel.rinex_pick"), QString::fromStdString(settings_.last_flight_folder),
      QStringLiteral("RINEX (*.obs *.rnx *.*O *.*o *.crx);;") + T("panel.filter_all") +
          QStringLiteral(" (*.*)"));
  if (file.isEmpty()) return;
  status_->setText(T("panel.rinex_running"));
  BusyCursor::push();
  // Off while the analysis runs, so that a second one cannot be started from the panel beside it.
  process_->rinex_button()->setEnabled(false);
  const fs::path obs(file.toStdString());
  const std::string systems = process_->systems();
  // Only a reference goes to the worker, so the translator has to outlive it.
  const i18n::Translator& tr = translator();
  // Works on the chosen file alone: its navigation files are looked for from its own path, not
  // taken from the folders listed in the window.
  auto* worker = new CallWorker([obs, systems, &tr] {
    const auto q = report::analyze_rinex(obs, report::rinex_nav_candidates(obs), systems);
    const auto written = report::build_rinex_report(q, report::rinex_report_path(obs), tr);
    return QVariant(QString::fromStdString(written.string()));
  });
  connect(worker, &CallWorker::finished, this, [this](const QVariant& v) {
    BusyCursor::pop();
    // A job may have been started during the analysis; the button then stays off.
    process_->rinex_button()->setEnabled(!worker_);
    status_->setText(T("app.ready"));
    opener_(fs::path(v.toString().toStdString()));
  });
  connect(worker, &CallWorker::failed, this, [this](const QString&, const QString& message) {
    BusyCursor::pop();
    process_->rinex_button()->setEnabled(!worker_);
    error_box(message);
  });
  start_in_thread(worker);
}

void MainWindow::open_settings() {
  show_settings(this, settings_, translator());
  // The dialog may have switched the theme, and the colours already given to the flight rows do
  // not follow by themselves.
  flights_panel_->refresh_colors();
}

void MainWindow::start_onboarding() {
  if (settings_.onboarding_done) return;
  ask_first_run_language(this, settings_, translator());
  // Set whatever the user answered, so the question is asked only once.
  settings_.onboarding_done = true;
  save_settings();
}

// Keeps the finished job until the user returns from reading the report. A newer job replaces one
// whose survey was not yet offered.
void MainWindow::arm_survey(const pipeline::MultiResult& result) {
  survey_ = SurveyState{result, std::chrono::steady_clock::now(), false};
  // Connected once for the window's lifetime; a further connection would run the slot several
  // times for each change of state.
  if (!state_connected_) {
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            &MainWindow::on_application_state);
    state_connected_ = true;
  }
}

// Offers the survey when the user comes back to the application more than 20 seconds after the job
// ended. A return after 12 seconds leaves it armed, and leaving again and returning after 45
// seconds offers it.
void MainWindow::on_application_state(Qt::ApplicationState state) {
  if (!survey_) return;
  if (state != Qt::ApplicationActive) {
    survey_->inactive = true;
    return;
  }
  const auto since = std::chrono::steady_clock::now() - survey_->armed_at;
  if (!survey_->inactive || since <= std::chrono::seconds(20)) return;
  // Taken out and disarmed before the delay, so further changes of state cannot offer the same job
  // twice.
  const pipeline::MultiResult result = std::move(survey_->result);
  survey_.reset();
  QTimer::singleShot(700, this, [this, result] {
    double sum = 0;
    for (auto s : ppk::ALL_STATUSES) sum += static_cast<double>(result.counts[s]);
    // With no epochs at all the division gives shares of 0 instead of failing.
    if (sum == 0) sum = 1;
    auto share = [&](ppk::SolutionStatus s) {
      // Rounded to three decimals: 850 of 1234 epochs give 0.689.
      return std::round(static_cast<double>(result.counts[s]) / sum * 1000.0) / 1000.0;
    };
    const update::JobRatios ratios{static_cast<int>(result.flights.size()), share(ppk::FIXED),
                                   share(ppk::FLOAT), share(ppk::SINGLE)};
    // The report is present here because pipeline_done() arms the survey only for a result that
    // has one.
    offer_survey(this, settings_, translator(), ratios, *result.report_html);
  });
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (worker_) {
    // Quitting during a job: stop it at its next checkpoint and wait, so no file is cut short.
    closing_ = true;
    status_->setText(T("panel.cancel") + QStringLiteral("…"));
    BusyCursor::push();
    // `closing_` is already set, so a job or scan whose end is delivered from now on opens no
    // report and starts no rebuild.
    shutdown_workers();
    BusyCursor::pop();
  }
  QMainWindow::closeEvent(event);
}

}  // namespace corvane::ui
