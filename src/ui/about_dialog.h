// The about box with the manual update check, and the interactive update dialog it opens.
// UI thread only.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <QDialog>

#include "update/background.h"
#include "update/updater.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace corvane::ui {

class UpdateController;

// Readable size: "" for 0, else B/KB without decimals, MB/GB with one ("1.5 MB").
QString readable_size(std::int64_t bytes);

// Offers one update: the notes, download with progress, verification, and the installer start
// (blocked while a processing job runs).
class UpdateDialog : public QDialog {
  Q_OBJECT
 public:
  UpdateDialog(const update::UpdateInfo& answer, UpdateController& controller,
               QWidget* parent = nullptr);
  ~UpdateDialog() override;

  QLabel* status_label() const { return status_; }
  QProgressBar* progress_bar() const { return bar_; }
  QPushButton* install_button() const { return install_; }
  QPushButton* later_button() const { return later_; }
  // Starts the download (the install button's action).
  void start();

 private:
  struct Outcome {
    std::filesystem::path path;
    std::string error;
  };
  void on_progress(std::uint64_t done, std::uint64_t total);
  void on_finished(const Outcome& outcome);
  void show_status(const QString& text, const char* colour = nullptr);

  update::UpdateInfo answer_;
  UpdateController& controller_;
  QLabel* status_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* install_ = nullptr;
  QPushButton* later_ = nullptr;
  bool busy_ = false;
  update::BackgroundTask task_;
};

// The about box: icon, product texts, version, and the "check for updates" action with its
// status line. With no update server configured the check says so and sends nothing.
class AboutDialog : public QDialog {
  Q_OBJECT
 public:
  AboutDialog(UpdateController& controller, QWidget* parent = nullptr);
  ~AboutDialog() override;

  QPushButton* check_button() const { return check_; }
  QLabel* check_status() const { return status_; }
  // The manual check (the button's action).
  void check_now();

 signals:
  // The check found an update and opened the dialog (for tests).
  void update_dialog_opened(UpdateDialog* dialog);

 private:
  void on_answer(const update::UpdateInfo& info);

  UpdateController& controller_;
  QPushButton* check_ = nullptr;
  QLabel* status_ = nullptr;
  update::BackgroundTask task_;
};

// Shows the about box modally.
void show_about_dialog(UpdateController& controller, QWidget* parent);

}  // namespace corvane::ui
